/*
 * Resolves a schema type text to its validator and checks values with it, single ones directly and
 * lists row by row. The constructor settles the kind once; getClass, getDefault and validate then
 * branch on isClass and isArray. For a list, validateList first provides the index the key
 * constraints ask for, then walks the elements, and the mode decides whether a bad element fails
 * the call or is removed. Bundled errors are gathered across rows and thrown after the walk.
 */
#include "db/Type.h"

#include "common/StringUtils.h"
#include "db/DBExceptions.h"
#include "db/DBLog.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/SchemaExceptions.h"
#include "db/TypesMap.h"

#include <tinyxml.h>

#include <cstring>

Type::Type(Schema* schema, const char* type, const char* primaryKey, const char* unique,
           bool caseSensitive, bool nouuid)
    : isArray(StringUtils::endsWith(type, "[]")),
      primaryKey(primaryKey),
      unique(unique),
      typeName(type),
      caseSensitive(caseSensitive),
      nouuid(nouuid),
      impl(nullptr),
      isClass(false),
      hasRefs(false) {
    // Cuts off the two characters of an array suffix: "str[]" has length 5, so baseName is the
    // first 3, "str".
    std::string baseName(type, strlen(type) - (isArray ? 2 : 0));
    impl = TypesMap::instance()->find(baseName);
    if (impl) {
        hasRefs = baseName == "ref";
    } else {
        // getClass reports an unknown name by throwing, so this exception is the normal way on to
        // the enumerations.
        try {
            SchemaClass* cls = schema->getClass(baseName);
            impl = cls;
            isClass = true;
            hasRefs = cls->hasRefs;
        } catch (const NoSuchElementEx&) {
            impl = schema->getEnum(baseName);
        }
    }
    if (primaryKey) {
        if (!isArray) throw DBException("Primary key can be defined only on arrays");
        // A null unique means no such constraint; a text that is present but empty is refused.
        if (unique && !*unique) throw DBException("Unique field must contain field name");
        // Only class elements have fields to look up, so a primitive array may have the empty text
        // as its key.
        if (isClass) {
            if (!*primaryKey) throw DBException("Primary key must contain field name");
            SchemaClass* cls = static_cast<SchemaClass*>(impl);
            try {
                // Called for the exception an unknown field raises; the result is not needed.
                cls->getField(primaryKey);
                if (unique) cls->getField(unique);
            } catch (const DBException& e) {
                throw DBException("Invalid primary key or unique constraint", e);
            }
        }
    } else if (unique) {
        throw DBException("Unique constraint with no primary key");
    }
}

SchemaClass* Type::getClass(const char* name) const {
    // The cast below is valid only because isClass is set solely when impl came from
    // Schema::getClass.
    if (!isClass) throw DBException("A primitive type was referenced when a class was expected");
    SchemaClass* cls = static_cast<SchemaClass*>(impl);
    return name ? cls->getRealSchemaClass(name) : cls;
}

DataSet Type::getDefault() const {
    if (isArray) return DataSet(DataSet::LIST);
    if (isClass) return static_cast<SchemaClass*>(impl)->construct();
    return DataSet();
}

bool Type::validate(DataSet& value, bool element, void* range, TypeInterface::ErrorHandling mode,
                    DataSet& current, std::vector<std::string>* messages) const {
    // In FILL_MISSING mode primitives and enumerations are not checked at all; only class types
    // reach their validator.
    const bool checkValues = !(mode == TypeInterface::FILL_MISSING && !isClass);
    if (!isArray) return checkValues ? impl->validate(value, range, mode, current, messages) : false;
    if (!element) return validateList(value, range, mode, current, messages);
    bool changed = isClass && !nouuid && value.generateUUID();
    if (checkValues && impl->validate(value, range, mode, current, messages)) changed = true;
    return changed;
}

bool Type::validateList(DataSet& list, void* range, TypeInterface::ErrorHandling mode,
                        DataSet& current, std::vector<std::string>* messages) const {
    if (!list.isArray()) throw TypeMismatchEx(list.getType(), "list");
    bool changed = false;
    bool enter = false;
    const char* listKey = list.getPrimaryKey();
    // A list already keyed by the same field keeps its index. Otherwise a keyed type, or a class
    // list with no index yet, gets a new one, and enter makes the loop below record each element
    // in it.
    if (primaryKey && !(listKey && strcmp(listKey, primaryKey) == 0)) {
        list.createIndex(primaryKey, unique, caseSensitive);
        enter = true;
    } else if (!primaryKey && !list.hasIndexes() && isClass) {
        list.createIndex(nullptr, nullptr, false);
        enter = true;
    }
    // The type has no key but the list still carries one; dropping it counts as a change.
    if (!primaryKey && list.element()->Attribute("key")) {
        list.resetPrimaryKey();
        changed = true;
    }
    const bool checkValues = !(mode == TypeInterface::FILL_MISSING && !isClass);
    DataSet errors;
    bool removed = false;
    // Counts original positions, going up after a removal too: if row 1 of three is removed, an
    // error in the last element is still reported as row 2.
    int row = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++row) {
        DataSet element = *it;
        try {
            if (isClass && !nouuid && element.generateUUID()) changed = true;
            if (enter) list.updateIndex(&element, nullptr);
            if (checkValues && impl->validate(element, range, mode, current, messages))
                changed = true;
            // Advancing comes last, so when a step above throws, the iterator still stands on the
            // failing element and the handlers skip or remove exactly that one.
            ++it;
        } catch (const DBExceptions& ex) {
            if (errors == DataSet::NullDataSet) errors = DataSet(DataSet::LIST);
            DataSet inner = ex.toDataSet();
            for (DataSet::Iterator e = inner.begin(); !e.atEnd(); ++e) {
                DataSet report = *e;
                report.setAttribute("row", DataSet(row));
                errors.add(report, -1, true);
            }
            ++it;
        } catch (const DBException& ex) {
            // These two modes give up at the first such error; the other two drop the element and
            // report it to messages or the log.
            if (mode == TypeInterface::STRICT || mode == TypeInterface::FILL_MISSING)
                throw DBException(ex);
            if (messages)
                messages->push_back(std::string("Removed ") + typeName + " element - " +
                                    ex.getFullText());
            else
                DBLogRemoveArrayElement(typeName, ex.getFullText(), "");
            // The returned iterator is where the walk goes on, so there is no increment on this
            // path.
            it = list.removeElem(it);
            changed = removed = true;
        }
    }
    // A removed duplicate may have taken its twin's entries along.
    if (removed && enter) {
        list.createIndex(nullptr, nullptr, primaryKey ? caseSensitive : false);
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            DataSet element = *it;
            list.updateIndex(&element, nullptr);
        }
    }
    if (errors != DataSet::NullDataSet) throw DBExceptions(errors);
    return changed;
}
