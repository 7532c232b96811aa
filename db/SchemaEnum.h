#pragma once
// An enumeration of the configuration schema: its options, each with a
// value (what data sets hold), an ordinal and an id. Owned by the Schema;
// immutable after loading.
#include "db/Schema.h"
#include "db/Type.h"
#include "db/TypeInterface.h"

#include <map>
#include <string>

class SchemaEnum : public TypeInterface {
public:
    struct optionsMapVal {
        int ordinal;
        const char* id;  // text of the schema document
    };
    typedef std::map<std::string, optionsMapVal, case_insensitive_less> OptionsMap;
    typedef std::map<std::string, std::string, case_insensitive_less> MetaMap;

    SchemaEnum(Schema* schema, const std::string& name, TiXmlElement* element);

    bool validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current,
                  std::vector<std::string>* messages) override;
    // The value of the option with that ordinal.
    virtual bool stringVal(int ordinal, std::string& out);
    // -1 for no such option; the number itself for an int enumeration.
    int intVal(const std::string& value);
    const char* idVal(const std::string& value);
    std::string getMeta(const std::string& id, const char* dflt) const;

    std::string name;
    Type type;
    bool strict;
    OptionsMap options;
    MetaMap meta;
    bool intValued;

private:
    void parseOption(Schema* schema, TiXmlElement* element, int ordinal);
    void parseMeta(Schema* schema, TiXmlElement* element, const char* id);
};
