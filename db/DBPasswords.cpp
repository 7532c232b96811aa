// Masking of sensitive values in what clients read, and restoring them in
// what clients write back. The walk follows the schema type of the data, not
// UUIDs, so list elements of every kind are covered; wherever the schema
// cannot type a value the read masks it and the write refuses a mask it
// cannot match to a stored value.
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/CommandParamMask.h"
#include "db/DB.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/SchemaClass.h"

#include <strings.h>

namespace {

const char* const kMask = "***DONTCHANGE***";

bool isNull(const DataSet& ds) { return ds == DataSet::NullDataSet; }

// DataSet is a handle, so although data comes by value, setValue changes the caller's tree.
// Objects and lists keep their shape; only the text of the scalars inside them is replaced.
void maskAll(DataSet data) {
    if (isNull(data)) return;
    if (data.isType(DataSet::VAL)) {
        data.setValue(kMask);
        return;
    }
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) maskAll(*it);
}

// A class named in the data wins over the declared one, so that members are looked up in the class
// the object itself names; without a name the declared class stands. data must be an object, since
// getClass throws for other kinds, and callers have to be ready for a DBException from the lookup.
SchemaClass* realClass(const Type& type, const DataSet& data) {
    SchemaClass* declared = type.getClass();
    const char* name = data.getClass();
    return name && *name ? declared->getRealSchemaClass(name) : declared;
}

void maskClass(SchemaClass* cls, DataSet data);

void maskByType(const Type& type, bool sensitive, DataSet data) {
    if (isNull(data)) return;
    if (data.isType(DataSet::VAL)) {
        // A scalar where the schema declares a class does not fit its type, so it is masked like a
        // sensitive one.
        if (sensitive || type.isClass) data.setValue(kMask);
        return;
    }
    if (data.isType(DataSet::LIST)) {
        if (!type.isArray) {
            maskAll(data);
            return;
        }
        // Elements are walked with the list's own type and sensitive flag, so a sensitive list of
        // scalars has each element masked.
        for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it)
            maskByType(type, sensitive, *it);
        return;
    }
    if (!type.isClass) {
        maskAll(data);
        return;
    }
    SchemaClass* cls = nullptr;
    try {
        cls = realClass(type, data);
    } catch (const DBException&) {
        maskAll(data);
        return;
    }
    maskClass(cls, data);
}

void maskClass(SchemaClass* cls, DataSet data) {
    if (isNull(data)) return;
    // filterPasswords hands defaults data straight to this method, so the kind has to be checked
    // here and not only in maskByType.
    if (!data.isType(DataSet::OBJ)) {
        maskAll(data);
        return;
    }
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) {
        auto found = cls->fields.find(it.getId() ? it.getId() : "");
        if (found == cls->fields.end())
            maskAll(*it);
        else
            maskByType(found->second.field->getType(), found->second.field->sensitive, *it);
    }
}

// The defaults engine answers /defaults/<Class> with that class's default
// object, whatever follows; null when path is no such read.
SchemaClass* defaultsClass(Schema* schema, const std::string& path) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/");
    // The first word is compared without regard to case. For the parts "defaults", "User", "name"
    // the class User is looked up and "name" is ignored.
    if (parts.size() < 2 || strcasecmp(parts[0].c_str(), "defaults") != 0) return nullptr;
    try {
        return schema->getClass(parts[1]);
    } catch (const DBException&) {
        return nullptr;
    }
}

void refuseMask(const std::string& path) {
    throw DBException(("The masked value at " + path + " has no stored value to keep").c_str());
}

// Every member that is not sensitive is the same in both objects.
bool sameApartFromSecrets(const Type& type, const DataSet& element, const DataSet& candidate) {
    if (isNull(candidate) || !element.isType(DataSet::OBJ) || !candidate.isType(DataSet::OBJ))
        return false;
    SchemaClass* cls = realClass(type, element);
    // The loop below visits only the members of element, so a surplus member in candidate shows up
    // only in this count.
    if (element.numAtrributes() != candidate.numAtrributes()) return false;
    for (DataSet::Iterator it = element.begin(); !it.atEnd(); ++it) {
        const std::string name = it.getId() ? it.getId() : "";
        auto found = cls->fields.find(name);
        if (found != cls->fields.end() && found->second.field->sensitive) continue;
        if (!candidate.isExist(name.c_str())) return false;
        DataSet mine = *it;
        DataSet theirs = candidate.getAttribute(name.c_str());
        if (isNull(mine) != isNull(theirs)) return false;
        if (!isNull(mine) && DataSet::toXML(mine) != DataSet::toXML(theirs)) return false;
    }
    return true;
}

// The stored counterpart of one list element: by UUID, else by primary key,
// else (lists without either) the element at the same position when all
// that is not secret is unchanged.
DataSet storedElement(const Type& type, const DataSet& element, int position,
                      const DataSet& stored) {
    if (isNull(stored) || !stored.isType(DataSet::LIST)) return DataSet::NullDataSet;
    try {
        // An element with a UUID is matched by nothing else: if the stored list lacks that UUID,
        // key and position are not tried.
        if (element.hasUUID()) return stored.getByUUID(element.getUUIDstr());
        if (type.primaryKey && *type.primaryKey && element.isType(DataSet::OBJ))
            return stored.findByPrimaryKey(element.getAttribute(type.primaryKey).value(""));
        // For position 2 the stored list needs at least three elements, otherwise get would throw.
        if (!type.isClass || !stored.listLenGreaterThan(position)) return DataSet::NullDataSet;
        DataSet candidate = stored.get(position);
        if (sameApartFromSecrets(type, element, candidate)) return candidate;
    } catch (const DBException& e) {
        DlogFunc(DLOG_DEBUG, "DBPasswords: no stored match: %s\n", e.what());
    }
    return DataSet::NullDataSet;
}

// Walks the new data and the stored value side by side and puts stored text back where the client
// sent the mask. A null type means the schema gives no help: a mask met there counts as sensitive
// and needs a stored scalar, or refuseMask throws.
void restoreByType(const std::string& path, const Type* type, bool sensitive, DataSet data,
                   const DataSet& stored) {
    if (isNull(data)) return;
    if (data.isType(DataSet::VAL)) {
        // Text other than the mask is the client's own new value and stays. In a plain scalar
        // field that is not sensitive the mask is ordinary text as well, because maskByType would
        // not have put it there.
        if (std::string(data.value("")) != kMask || (type && !sensitive && !type->isClass)) return;
        if (isNull(stored) || !stored.isType(DataSet::VAL)) refuseMask(path);
        data.setValue(stored.value(""));
        return;
    }
    if (data.isType(DataSet::LIST)) {
        int position = 0;
        for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it, ++position) {
            DataSet element = *it;
            // Elements of a list the schema does not type get no counterpart, so a mask inside one
            // is refused.
            DataSet counterpart = type && type->isArray
                                      ? storedElement(*type, element, position, stored)
                                      : DataSet::NullDataSet;
            restoreByType(path, type && type->isArray ? type : nullptr, sensitive, element,
                          counterpart);
        }
        return;
    }
    SchemaClass* cls = nullptr;
    if (type && type->isClass) {
        try {
            cls = realClass(*type, data);
        } catch (const DBException&) {
            cls = nullptr;
        }
    }
    const bool storedObj = !isNull(stored) && stored.isType(DataSet::OBJ);
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) {
        const std::string name = it.getId() ? it.getId() : "";
        DataSet counterpart = storedObj ? stored.getAttributeNoThrow(name) : DataSet::NullDataSet;
        auto found = cls ? cls->fields.find(name) : SchemaClass::FieldsMap::iterator();
        if (cls && found != cls->fields.end())
            restoreByType(path + "/" + name, &found->second.field->getType(),
                          found->second.field->sensitive, *it, counterpart);
        else
            restoreByType(path + "/" + name, nullptr, true, *it, counterpart);
    }
}

}  // namespace

void DB::filterPasswords(const std::string& path, DataSet& data) {
    // Tried first, because a defaults path is typed by its class name and not by the field lookup
    // below.
    if (SchemaClass* cls = defaultsClass(mSchema.get(), path)) {
        maskClass(cls, data);
        return;
    }
    bool isElement = false;
    Field* field = nullptr;
    try {
        field = getFieldFromPath(path, isElement);
    } catch (const DBException& e) {
        if (gDLevel & DBG_DB)
            DlogFunc(DLOG_DEBUG, "%s:%d - %s\n", "filterPasswords", __LINE__,
                     e.getFullText().c_str());
        maskAll(data);
        return;
    }
    maskByType(field->getType(), field->sensitive, data);
}

void DB::verifyPasswords(const std::string& path, DataSet& data) {
    bool isElement = false;
    Field* field = nullptr;
    try {
        field = getFieldFromPath(path, isElement);
    } catch (const DBException& e) {
        if (gDLevel & DBG_DB)
            DlogFunc(DLOG_DEBUG, "%s:%d - %s\n", "verifyPasswords", __LINE__,
                     e.getFullText().c_str());
    }
    DataSet stored;
    try {
        stored = get(path, nullptr, false, false);
    } catch (const std::exception&) {
        // A path with nothing stored is no error in itself: data without masks passes, and
        // restoreByType throws only on meeting a mask.
        stored = DataSet::NullDataSet;
    }
    const Type* type = field ? &field->getType() : nullptr;
    restoreByType(path, type, field ? field->sensitive : true, data, stored);
}

SchemaClass* classAtPath(DB& db, const std::string& path) {
    bool isElement = false;
    Field* field = db.getFieldFromPath(path, isElement);
    const Type& type = field->getType();
    // Null for a scalar field and for a list as a whole; a single list element does yield its
    // class.
    if (!type.isClass || (type.isArray && !isElement)) return nullptr;
    return type.getClass();
}

void filterCommandParams(DB& db, const std::string& path, const std::string& command, DataSet& params) {
    const Type* paramType = nullptr;
    try {
        SchemaClass* cls = classAtPath(db, path);
        if (cls) paramType = cls->getMethod(command)->param.get();
    } catch (const DBException&) {
        paramType = nullptr;
    }
    // The false means the parameter object is not itself sensitive; flags on its fields still mask
    // them. Without a type, each scalar is masked.
    if (paramType)
        maskByType(*paramType, false, params);
    else
        maskAll(params);
}
