#pragma once
// One field of a schema class: its type, whether a value is mandatory, its
// bounds, its default and whether its value is a secret. Owned by its
// class; immutable after loading.
#include "db/DataSet.h"
#include "db/Type.h"

#include <memory>

class TiXmlElement;

class Field {
public:
    Field(Schema* schema, TiXmlElement* element);
    // Copies the bounds; shares the default value's tree.
    Field(const Field& other);
    Field& operator=(const Field&) = delete;

    // A redeclaration of an inherited field: it becomes an own field and
    // takes over other's default when other has one.
    void merge(Field* other);
    bool validate(DataSet& value, bool element, TypeInterface::ErrorHandling mode,
                  DataSet& current, std::vector<std::string>* messages);
    const Type& getType() const { return type; }

    Type type;
    bool mandatory;
    std::unique_ptr<TypeInterface::Range> range;
    bool cascade;
    bool inherited;
    bool sensitive;
    std::unique_ptr<DataSet> defaultValue;
};
