#pragma once
// A named command of a schema class, with the type of its parameter.
// Owned by its class (an inherited method is a copy that keeps its
// declaring class as owner); immutable after loading.
#include "db/Type.h"

#include <memory>
#include <string>

class TiXmlElement;

class Method {
public:
    Method(Schema* schema, SchemaClass* owner, const std::string& name, TiXmlElement* element);
    Method(const Method& other);
    Method& operator=(const Method&) = delete;

    // Throws when the parameter is missing or fails its type.
    void validate(DataSet* param);

    SchemaClass* owner;
    std::unique_ptr<Type> param;
    bool readonly;
    std::string name;
};
