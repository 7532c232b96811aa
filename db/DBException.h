#pragma once
// Exceptions of the data sets and the configuration database. The type codes
// travel in error reports to clients and must never be renumbered.
#include "common/Exception.h"

#include <string>

class DataSet;

enum DBExTypes : int {
    DBEX_GENERAL = 0,
    DBEX_NO_SUCH_ATTRIBUTE = 1,
    DBEX_INVALID_ATTRIBUTE = 2,
    DBEX_TYPE_MISMATCH = 3,
    DBEX_NULL_VALUE_ACCESS = 4,
    DBEX_INDEX_OUT_OF_BOUND = 5,
    DBEX_DUPLICATE_ELEMENT = 6,
    DBEX_MANDATORY_ELEMENT_MISSING = 7,
    DBEX_MANDATORY_ATTRIBUTE_MISSING = 8,
    DBEX_NO_SUCH_ELEMENT = 9,
    DBEX_INVALID_VALUE = 10,
    DBEX_DUPLICATE_SCHEMA_ELEMENT = 11,
    DBEX_ABSTRACT_CLASS = 12,
    DBEX_NO_SUCH_KEY = 13,
};

class DBException : public Exception {
public:
    explicit DBException(const char* msg);
    DBException(const std::string& desc, DBExTypes code, const std::string& name,
                const std::string& val, const std::string& type);
    DBException(const std::string& msg, const DBException& inner);
    // Rebuilt from an error report (see toDataSet); a report without desc
    // throws as reading a missing member does.
    explicit DBException(const DataSet& report);
    // A copy keeps only the message: the chained text and the row are dropped,
    // which is what clients of copied reports have always seen.
    DBException(const DBException& other);
    DBException& operator=(const DBException& other) = default;

    const std::string& getRow() const { return mRow; }
    const std::string& getName() const { return mName; }
    const std::string& getVal() const { return mVal; }
    const std::string& getType() const { return mType; }
    DBExTypes getExType() const { return mExType; }
    void setRow(const std::string& row) { mRow = row; }
    // The error report: an obj with desc (the full text) and exType, plus
    // name, val, type and row when not empty (defined in DBExceptions.cpp).
    DataSet toDataSet() const;

protected:
    std::string mRow;
    std::string mName;
    std::string mVal;
    std::string mType;
    DBExTypes mExType;
};

class NullValueAccessEx : public DBException {
public:
    NullValueAccessEx();
};

class NoSuchAttributeEx : public DBException {
public:
    explicit NoSuchAttributeEx(const std::string& name);
};

class InvalidAttributeEx : public DBException {
public:
    explicit InvalidAttributeEx(const std::string& name);
};

class NoSuchKeyEx : public DBException {
public:
    NoSuchKeyEx(const std::string& keyField, const std::string& keyValue);
};

class IndexOutOfBoundEx : public DBException {
public:
    IndexOutOfBoundEx(int index, int bound);
};

class TypeMismatchEx : public DBException {
public:
    TypeMismatchEx(const std::string& actual, const std::string& expected);
    explicit TypeMismatchEx(const std::string& expected);
    // A reference whose target at path is not an object element.
    TypeMismatchEx(const std::string& path, const std::string& actual,
                   const std::string& expected);
};

class DuplicateElementEx : public DBException {
public:
    DuplicateElementEx(const std::string& field, const std::string& value);
};
