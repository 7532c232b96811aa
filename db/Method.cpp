/*
 * Holds a schema method's optional parameter type and checks a call's argument against it.
 */
#include "db/Method.h"

#include "db/Schema.h"

#include <tinyxml.h>

Method::Method(Schema* schema, SchemaClass* owner, const std::string& name, TiXmlElement* element)
    : owner(owner), readonly(Schema::getBoolAttr(element, "readonly", false)), name(name) {
    if (const char* text = Schema::getAttr(element, "param", nullptr))
        param.reset(new Type(schema, text, nullptr, nullptr, false, false));
}

// The copy gets its own parameter type but points to the same owner class.
Method::Method(const Method& other)
    : owner(other.owner),
      param(other.param ? new Type(*other.param) : nullptr),
      readonly(other.readonly),
      name(other.name) {}

void Method::validate(DataSet* value) {
    // A method declared without a param attribute accepts any argument unchecked, including null.
    if (!param) return;
    if (!value || *value == DataSet::NullDataSet)
        throw DBException(("Method " + name + " expects a parameter").c_str());
    DataSet none;
    param->validate(*value, false, nullptr, TypeInterface::STRICT, none, nullptr);
}
