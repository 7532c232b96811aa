/*
 * Builds a schema field from its XML element and checks values against it. The constructor settles
 * type, flags and bounds before it passes the default through the same validate that later values
 * go through. validate decides about absent values itself and leaves present ones to the type.
 */
#include "db/Field.h"

#include "db/DataSetSerializer.h"
#include "db/Schema.h"
#include "db/SensitiveScope.h"

#include <tinyxml.h>

#include <climits>
#include <cstring>

// cascade falls back to mandatory and sensitive reads type.typeName, so both sources must stay
// declared before them in the class.
Field::Field(Schema* schema, TiXmlElement* element)
    : type(schema, Schema::getAttr(element, "type"), Schema::getAttr(element, "primaryKey", nullptr),
           Schema::getAttr(element, "unique", nullptr),
           Schema::getBoolAttr(element, "caseSensitive", false),
           Schema::getBoolAttr(element, "nouuid", false)),
      mandatory(Schema::getBoolAttr(element, "mandatory", true)),
      cascade(Schema::getBoolAttr(element, "cascade", mandatory)),
      inherited(false),
      sensitive(Schema::getBoolAttr(element, "sensitive", false) ||
                strcmp(type.typeName, "password") == 0 ||
                strcmp(type.typeName, "machine_password") == 0) {
    long long min = Schema::getInt64Attr(element, "min", LLONG_MIN);
    long long max = Schema::getInt64Attr(element, "max", LLONG_MAX);
    // With only min="1" given, the range runs from 1 to LLONG_MAX; with neither bound, range stays
    // null.
    if (min != LLONG_MIN || max != LLONG_MAX) range.reset(new TypeInterface::Range(min, max));
    TiXmlElement* def = element->FirstChildElement("default");
    if (!def) return;
    TiXmlElement* first = def->FirstChildElement();
    // A <default> without a child element is refused, not treated as having no default.
    if (!first) throw NullValueAccessEx();
    defaultValue.reset(new DataSet(first->Clone()->ToElement()));
    DataSet::Validator structure;
    defaultValue->serialize(&structure);
    DataSet none;
    validate(*defaultValue, false, TypeInterface::STRICT, none, nullptr);
}

Field::Field(const Field& other)
    : type(other.type),
      mandatory(other.mandatory),
      range(other.range ? new TypeInterface::Range(*other.range) : nullptr),
      cascade(other.cascade),
      inherited(other.inherited),
      sensitive(other.sensitive),
      defaultValue(other.defaultValue ? new DataSet(*other.defaultValue) : nullptr) {}

void Field::merge(Field* other) {
    inherited = false;
    if (other->defaultValue) defaultValue.reset(new DataSet(*other->defaultValue));
}

bool Field::validate(DataSet& value, bool element, TypeInterface::ErrorHandling mode,
                     DataSet& current, std::vector<std::string>* messages) {
    if (value != DataSet::NullDataSet) {
        SensitiveScope secret(sensitive);
        return type.validate(value, element, range.get(), mode, current, messages);
    }
    // An absent value passes, with false, when the field is optional or the mode is FILL_MISSING;
    // otherwise it throws.
    if (mode == TypeInterface::FILL_MISSING || !mandatory) return false;
    throw DBException("Required field is missing");
}
