/*
 * Each constructor turns its arguments into a readable message plus separate fields (name, val,
 * type and a type code), so that handlers can use the fields without parsing text. The subclasses
 * add no state; they choose the wording, the code and which argument lands in which field. None of
 * the constructors here fills the row: it stays empty until setRow is called.
 */
#include "db/DBException.h"

DBException::DBException(const char* msg)
    : Exception(msg), mExType(DBEX_GENERAL) {}

DBException::DBException(const std::string& desc, DBExTypes code, const std::string& name,
                         const std::string& val, const std::string& type)
    : Exception(desc), mName(name), mVal(val), mType(type), mExType(code) {}

// Wrapping puts msg in front of an inner error and keeps its code and fields, so a handler can
// still branch on the original type. The inner row is not taken over.
DBException::DBException(const std::string& msg, const DBException& inner)
    : Exception(msg, inner), mName(inner.mName), mVal(inner.mVal), mType(inner.mType),
      mExType(inner.mExType) {}

// Assignment is defaulted and does copy the row, so assigning and copy-constructing give different
// results.
DBException::DBException(const DBException& other)
    : Exception(other.mMessage), mName(other.mName), mVal(other.mVal), mType(other.mType),
      mExType(other.mExType) {}

NullValueAccessEx::NullValueAccessEx()
    : DBException("Null value access", DBEX_NULL_VALUE_ACCESS, "", "", "") {}

NoSuchAttributeEx::NoSuchAttributeEx(const std::string& name)
    : DBException("No such attribute " + name, DBEX_NO_SUCH_ATTRIBUTE, name, "", "") {}

InvalidAttributeEx::InvalidAttributeEx(const std::string& name)
    : DBException("Invalid attribute " + name, DBEX_INVALID_ATTRIBUTE, name, "", "") {}

// The key field goes into name and the value looked for into val.
NoSuchKeyEx::NoSuchKeyEx(const std::string& keyField, const std::string& keyValue)
    : DBException("No object exists with the " + keyField + " " + keyValue, DBEX_NO_SUCH_KEY,
                  keyField, keyValue, "") {}

// With index 5 and bound 3 the text reads "index [5] bound [3]" and name becomes "5"; the bound is
// found in the text alone.
IndexOutOfBoundEx::IndexOutOfBoundEx(int index, int bound)
    : DBException("Index out of bound - index [" + std::to_string(index) + "] bound [" +
                      std::to_string(bound) + "]",
                  DBEX_INDEX_OUT_OF_BOUND, std::to_string(index), "", "") {}

// The type field holds the expected type in all three constructors; the actual type appears just
// in the message.
TypeMismatchEx::TypeMismatchEx(const std::string& actual, const std::string& expected)
    : DBException("Type mismatch - actual [" + actual + "] expected [" + expected + "]",
                  DBEX_TYPE_MISMATCH, "", "", expected) {}

TypeMismatchEx::TypeMismatchEx(const std::string& expected)
    : DBException("Invalid input - a " + expected + " was expected", DBEX_TYPE_MISMATCH, "", "",
                  expected) {}

// Here name carries the path of the reference.
TypeMismatchEx::TypeMismatchEx(const std::string& path, const std::string& actual,
                               const std::string& expected)
    : DBException("Type mismatch in " + path + " - actual [" + actual + "] expected [" +
                      expected + "]",
                  DBEX_TYPE_MISMATCH, path, "", expected) {}

DuplicateElementEx::DuplicateElementEx(const std::string& field, const std::string& value)
    : DBException("An object already exists with the same " + field + " (" + value + ")",
                  DBEX_DUPLICATE_ELEMENT, field, value, "") {}
