#pragma once
// The type of a schema field, enumeration or command parameter: a
// primitive validator, a schema class or an enumeration, optionally an
// array ("[]") with key constraints. The texts point into the loaded schema
// document, which must outlive the schema. Immutable after loading.
#include "db/DataSet.h"
#include "db/TypeInterface.h"

class Schema;
class SchemaClass;

class Type {
public:
    // Resolves text among the primitive names, then the classes, then the
    // enumerations; throws the loader's errors.
    Type(Schema* schema, const char* type, const char* primaryKey, const char* unique,
         bool caseSensitive, bool nouuid);

    // The class of a class type (or, given a name, the subclass of that
    // name); throws for other types.
    SchemaClass* getClass(const char* name = nullptr) const;
    // A new empty list, a new object of the class, or the null data set.
    DataSet getDefault() const;
    // element: value is one element of an array rather than the whole list.
    bool validate(DataSet& value, bool element, void* range, TypeInterface::ErrorHandling mode,
                  DataSet& current, std::vector<std::string>* messages) const;

    bool isArray;
    const char* primaryKey;
    const char* unique;
    const char* typeName;
    bool caseSensitive;
    bool nouuid;
    TypeInterface* impl;
    bool isClass;
    bool hasRefs;

private:
    bool validateList(DataSet& list, void* range, TypeInterface::ErrorHandling mode,
                      DataSet& current, std::vector<std::string>* messages) const;
};
