#pragma once
// The configuration schema: the classes and enumerations of schema.xml,
// built once from the parsed document (which must outlive the schema, since
// types refer to its texts) and read-only afterwards, so any thread may
// read it without a lock.
#include "common/StringUtils.h"

#include <atomic>
#include <map>
#include <string>

class TiXmlElement;
class SchemaClass;
class SchemaEnum;

class Schema {
public:
    // Throws the first loading error; nothing of the schema remains then.
    explicit Schema(TiXmlElement* root);
    virtual ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    SchemaClass* getClass(const std::string& id);
    virtual SchemaEnum* getEnum(const std::string& id);

    // Attribute readers of the loader.
    static const char* getAttr(TiXmlElement* e, const char* name);
    static const char* getAttr(TiXmlElement* e, const char* name, const char* dflt);
    static int getIntAttr(TiXmlElement* e, const char* name);
    static int getIntAttr(TiXmlElement* e, const char* name, int dflt);
    static long long getInt64Attr(TiXmlElement* e, const char* name);
    static long long getInt64Attr(TiXmlElement* e, const char* name, long long dflt);
    static bool getBoolAttr(TiXmlElement* e, const char* name);
    static bool getBoolAttr(TiXmlElement* e, const char* name, bool dflt);

    // The schema of the running database, which the enumeration functions
    // below use. The database sets it once it has loaded its schema.
    static void setInstance(Schema* schema);
    static Schema* instance();

    std::map<std::string, SchemaClass*, case_insensitive_less> classes;
    std::map<std::string, SchemaEnum*, case_insensitive_less> enums;

private:
    void clear();

    static std::atomic<Schema*> sInstance;
};

// Conversions between the forms of an enumeration option (value text,
// ordinal, id), through Schema::instance().
int enumOrdinal(const std::string& enumName, const std::string& value);
int enumOrdinalThrows(const std::string& enumName, const std::string& value);
const char* enumId(const std::string& enumName, const std::string& value);
bool enumString(const std::string& enumName, int ordinal, std::string& out);
std::string enumString(const std::string& enumName, int ordinal);
