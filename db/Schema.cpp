/*
 * Turns the parsed schema document into two maps, of enumerations and of classes, and answers
 * look-ups in them. The constructor goes through the root's children in document order and hands
 * each SchemaEnum or SchemaClass the Schema pointer, through which a class finds its base. The
 * static attribute readers serve the loading code here and in those two types. The free functions
 * at the end convert enumeration values through the instance that setInstance published; without
 * one they throw or return their "not found" result.
 */
#include "db/Schema.h"

#include "common/StringUtils.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/SchemaExceptions.h"

#include <tinyxml.h>

#include <climits>
#include <cstring>

std::atomic<Schema*> Schema::sInstance{nullptr};

Schema::Schema(TiXmlElement* root) {
    if (!root || strcmp(root->Value(), "schema") != 0)
        throw MandatoryElementMissingEx("schema", "root");
    try {
        for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
            // The id is read before the kind is looked at, so a child of any kind without one
            // stops the load.
            const char* id = getAttr(e, "id");
            if (strcmp(e->Value(), "enum") == 0) {
                // Enumerations and classes share one set of ids: this check covers the other kind,
                // the emplace below the same kind. Both ignore case, so "Mode" and "mode" collide.
                if (classes.count(id)) throw DuplicateSchemaElementEx("enum", id);
                SchemaEnum* built = new SchemaEnum(this, id, e);
                if (!enums.emplace(id, built).second) {
                    // The map did not take the pointer, so clear() would miss it.
                    delete built;
                    throw DuplicateSchemaElementEx("enum", id);
                }
            } else if (strcmp(e->Value(), "class") == 0) {
                if (enums.count(id)) throw DuplicateSchemaElementEx("class", id);
                // Stored only once it is built, so a class can extend only classes that stand
                // before it in the document.
                SchemaClass* built = new SchemaClass(this, id, e);
                if (!classes.emplace(id, built).second) {
                    delete built;
                    throw DuplicateSchemaElementEx("class", id);
                }
            }
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so what was built so far must be
        // freed here.
        clear();
        throw;
    }
}

Schema::~Schema() { clear(); }

void Schema::clear() {
    for (auto& entry : classes) delete entry.second;
    for (auto& entry : enums) delete entry.second;
    classes.clear();
    enums.clear();
}

SchemaClass* Schema::getClass(const std::string& id) {
    auto found = classes.find(id);
    if (found == classes.end()) throw NoSuchElementEx("class", id);
    return found->second;
}

SchemaEnum* Schema::getEnum(const std::string& id) {
    auto found = enums.find(id);
    if (found == enums.end()) throw NoSuchElementEx("enum", id);
    return found->second;
}

const char* Schema::getAttr(TiXmlElement* e, const char* name) {
    const char* value = e->Attribute(name);
    if (!value) throw MandatoryAttributeMissingEx(name, e->Value());
    return value;
}

const char* Schema::getAttr(TiXmlElement* e, const char* name, const char* dflt) {
    const char* value = e->Attribute(name);
    return value ? value : dflt;
}

int Schema::getIntAttr(TiXmlElement* e, const char* name) {
    int n = 0;
    if (!StringUtils::s2i(getAttr(e, name), n)) throw InvalidAttributeEx(name);
    return n;
}

int Schema::getIntAttr(TiXmlElement* e, const char* name, int dflt) {
    // The default stands in only for a missing attribute; one that is present but unreadable still
    // throws.
    return e->Attribute(name) ? getIntAttr(e, name) : dflt;
}

long long Schema::getInt64Attr(TiXmlElement* e, const char* name) {
    long long n = 0;
    if (!StringUtils::s2i64(getAttr(e, name), n)) throw InvalidAttributeEx(name);
    return n;
}

long long Schema::getInt64Attr(TiXmlElement* e, const char* name, long long dflt) {
    return e->Attribute(name) ? getInt64Attr(e, name) : dflt;
}

bool Schema::getBoolAttr(TiXmlElement* e, const char* name) {
    bool b = false;
    if (!StringUtils::s2b(getAttr(e, name), b)) throw InvalidAttributeEx(name);
    return b;
}

bool Schema::getBoolAttr(TiXmlElement* e, const char* name, bool dflt) {
    return e->Attribute(name) ? getBoolAttr(e, name) : dflt;
}

// Stores the pointer only: a schema set earlier is not deleted, and the new one must stay alive
// while it is published.
void Schema::setInstance(Schema* schema) { sInstance = schema; }

Schema* Schema::instance() { return sInstance; }

// ------------------------------------------------------ Enumeration forms

int enumOrdinalThrows(const std::string& enumName, const std::string& value) {
    Schema* schema = Schema::instance();
    if (!schema) throw NoSuchElementEx("enum", enumName);
    return schema->getEnum(enumName)->intVal(value);
}

int enumOrdinal(const std::string& enumName, const std::string& value) {
    try {
        return enumOrdinalThrows(enumName, value);
    } catch (const NoSuchElementEx&) {
        // Reached without a schema or without an enumeration of that name; an unknown option
        // already comes back as -1 from intVal.
        return -1;
    }
}

const char* enumId(const std::string& enumName, const std::string& value) {
    Schema* schema = Schema::instance();
    if (!schema) return nullptr;
    // Searches the map directly because getEnum would throw for an unknown name.
    auto found = schema->enums.find(enumName);
    return found == schema->enums.end() ? nullptr : found->second->idVal(value);
}

bool enumString(const std::string& enumName, int ordinal, std::string& out) {
    Schema* schema = Schema::instance();
    if (!schema) return false;
    auto found = schema->enums.find(enumName);
    return found != schema->enums.end() && found->second->stringVal(ordinal, out);
}

std::string enumString(const std::string& enumName, int ordinal) {
    std::string out;
    if (!enumString(enumName, ordinal, out))
        throw DBException("BUG - can't find ordinal" + StringUtils::i2s(ordinal) + " in enum " +
                              enumName,
                          DBEX_TYPE_MISMATCH, "", StringUtils::i2s(ordinal), enumName);
    return out;
}
