/*
 * Composes the text of each schema error and passes it to DBException with a type code and the
 * details as separate arguments, in the order name, value, type.
 */
#include "db/SchemaExceptions.h"

MandatoryElementMissingEx::MandatoryElementMissingEx(const std::string& element,
                                                     const std::string& where)
    : DBException("Manadatory element " + element + " is missing in " + where,
                  DBEX_MANDATORY_ELEMENT_MISSING, element, "", "") {}

MandatoryAttributeMissingEx::MandatoryAttributeMissingEx(const std::string& attribute,
                                                         const std::string& element)
    : DBException("Manadatory attribute " + attribute + " is missing in " + element,
                  DBEX_MANDATORY_ATTRIBUTE_MISSING, attribute, "", "") {}

// For the kind "enum" and the id "color" the text is "No enum with id color"; enumOrdinal catches
// this type to return -1.
NoSuchElementEx::NoSuchElementEx(const std::string& kind, const std::string& id)
    : DBException("No " + kind + " with id " + id, DBEX_NO_SUCH_ELEMENT, kind, id, "") {}

DuplicateSchemaElementEx::DuplicateSchemaElementEx(const std::string& kind, const std::string& id)
    : DBException("Duplicate " + kind + " elements with the same id: " + id,
                  DBEX_DUPLICATE_SCHEMA_ELEMENT, kind, id, "") {}

// The class name goes into the type position, while name and value stay empty.
AbstractClassEx::AbstractClassEx(const std::string& className)
    : DBException("Missing object of type " + className, DBEX_ABSTRACT_CLASS, "", "", className) {}
