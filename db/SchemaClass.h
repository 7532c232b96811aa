#pragma once
// A class of the configuration schema: its fields (own and inherited),
// commands and meta values, the defaults built from them, and the
// validation of objects against it. Owned by the Schema; immutable after
// loading, so any thread may validate with it.
#include "db/DataSet.h"
#include "db/Schema.h"
#include "db/TypeInterface.h"

#include <map>
#include <string>

class Field;
class Method;

class SchemaClass : public TypeInterface {
public:
    struct FieldsMapVal {
        int order;
        Field* field;  // owned
    };
    typedef std::map<std::string, FieldsMapVal> FieldsMap;  // byte-wise, case-sensitive
    typedef std::map<std::string, Method*, case_insensitive_less> MethodsMap;
    typedef std::map<std::string, std::string, case_insensitive_less> MetaMap;

    SchemaClass(Schema* schema, const std::string& name, TiXmlElement* element);
    ~SchemaClass() override;
    SchemaClass(const SchemaClass&) = delete;
    SchemaClass& operator=(const SchemaClass&) = delete;

    bool validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current,
                  std::vector<std::string>* messages) override;
    // Checks the parameter of a command of this class.
    void validate(const char* method, DataSet* param);

    DataSet construct();
    // The default of one field; defaults/generated cache this class's
    // default object for one validation run.
    DataSet generateDefaults(DataSet& defaults, bool& generated, FieldsMap::iterator it);
    // True when other is a (direct or indirect) base of this class.
    bool isExtends(const SchemaClass* other) const;
    Field* getField(const std::string& id);
    Method* getMethod(const std::string& id);
    std::string getMeta(const std::string& id, const char* dflt) const;
    SchemaClass* getRealSchemaClass(const char* name);

    std::string name;
    bool hasRefs;
    bool abstract;
    SchemaClass* base;
    FieldsMap fields;
    MethodsMap methods;
    MetaMap meta;
    Schema* schema;

private:
    void copyFields(int& counter);
    void copyMethods();
    void parseField(Schema* schema, TiXmlElement* element, const char* id, int order);
    void parseMethod(Schema* schema, TiXmlElement* element, const char* id);
    void parseMeta(Schema* schema, TiXmlElement* element, const char* id);
    void clear();
};
