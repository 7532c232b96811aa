/*
 * Loads the options of an enumeration in document order and converts between value text, ordinal
 * and id. Option texts are checked against the declared type while loading, and validate() applies
 * the same check to data before it looks for the option. The conversions search by value text and
 * ignore case, apart from stringVal, which goes by ordinal.
 */
#include "db/SchemaEnum.h"

#include "common/StringUtils.h"
#include "db/SchemaExceptions.h"
#include "db/SensitiveScope.h"

#include <tinyxml.h>

#include <cstring>

SchemaEnum::SchemaEnum(Schema* schema, const std::string& name, TiXmlElement* element)
    : name(name),
      type(schema, Schema::getAttr(element, "type"), nullptr, nullptr, false, false),
      strict(true),
      intValued(false) {
    // Stands outside the try, like the reading of "type" above, so these errors come without the
    // "Invalid schema enum" wrapping.
    if (type.isArray) throw TypeMismatchEx("list", "val");
    try {
        intValued = strcmp(type.typeName, "int") == 0;
        strict = Schema::getBoolAttr(element, "strict", true);
        int ordinal = 0;
        for (TiXmlElement* o = element->FirstChildElement("option"); o;
             o = o->NextSiblingElement("option"))
            parseOption(schema, o, ordinal++);
        for (TiXmlElement* m = element->FirstChildElement("meta"); m;
             m = m->NextSiblingElement("meta"))
            parseMeta(schema, m, Schema::getAttr(m, "id"));
    } catch (const DBException& e) {
        throw DBException("Invalid schema enum " + name, e);
    }
}

void SchemaEnum::parseOption(Schema*, TiXmlElement* element, int ordinal) {
    try {
        const TiXmlNode* first = element->FirstChild();
        // Only the first child node counts, so an option that starts with a comment or an element
        // is rejected even if text follows.
        const char* text = first && first->ToText() ? first->Value() : nullptr;
        if (!text || !*text) throw MandatoryElementMissingEx("Value", "option");
        DataSet value(text);
        DataSet none;
        type.validate(value, false, nullptr, STRICT, none, nullptr);
        const char* id = Schema::getAttr(element, "id");
        // Keys ignore case, so "low" and "LOW" are duplicates. As a duplicate ends the load, the
        // ordinals run without gaps from 0 to size - 1.
        if (!options.emplace(text, optionsMapVal{ordinal, id}).second)
            throw DuplicateSchemaElementEx("option", text);
    } catch (const DBException& e) {
        throw DBException("Invalid option in Enum: " + name, e);
    }
}

void SchemaEnum::parseMeta(Schema*, TiXmlElement* element, const char* id) {
    try {
        const char* text = element->GetText();
        if (!meta.emplace(id, text ? text : "").second) throw DuplicateSchemaElementEx("meta", id);
    } catch (const DBException& e) {
        throw DBException(std::string("Invalid meta ") + id, e);
    }
}

// Ignores the mode and reports no change: a bad value throws, and what to put in its place is left
// to the caller.
bool SchemaEnum::validate(DataSet& value, void*, ErrorHandling, DataSet&,
                          std::vector<std::string>*) {
    if (value == DataSet::NullDataSet) return false;
    DataSet none;
    type.validate(value, false, nullptr, STRICT, none, nullptr);
    if (strict && !options.count(value.value()))
        throw DBException(("Value " + SensitiveScope::shown(value.value()) +
                           " is not a valid option for Enum: " + name)
                              .c_str());
    return false;
}

bool SchemaEnum::stringVal(int ordinal, std::string& out) {
    if (ordinal < 0 || ordinal >= static_cast<int>(options.size())) return false;
    // The map is sorted by text, not by ordinal, hence the scan: with "low" as 0 and "high" as 1,
    // stringVal(1) meets "high" first.
    for (const auto& option : options) {
        if (option.second.ordinal == ordinal) {
            out = option.first;
            return true;
        }
    }
    return false;
}

int SchemaEnum::intVal(const std::string& value) {
    auto found = options.find(value);
    if (found == options.end()) return -1;
    // In an int enumeration with the options 10 and 20, "20" gives 20 here, though its ordinal is
    // 1.
    if (!intValued) return found->second.ordinal;
    int n = 0;
    return StringUtils::s2i(value, n) ? n : -1;
}

const char* SchemaEnum::idVal(const std::string& value) {
    auto found = options.find(value);
    return found == options.end() ? nullptr : found->second.id;
}

std::string SchemaEnum::getMeta(const std::string& id, const char* dflt) const {
    auto found = meta.find(id);
    if (found != meta.end()) return found->second;
    // A null dflt asks for an exception when the id is absent.
    if (dflt) return dflt;
    throw NoSuchElementEx("meta", id);
}
