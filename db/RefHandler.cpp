/*
 * Keeps the record of which field refers to which object in step with database changes, and
 * cascades when a referenced object is removed. The set, add and remove entries bring paths into
 * UUID form and walk old and new data along the schema down to addRef and removeRef, which file
 * pairs in the transaction. checkDeletedObject looks a removed object up among pending and
 * committed pairs, and removeCascade then changes the database, which leads back into this code.
 * handleCommit checks the pending pairs and merges them into mCommitted. Reading runs the other
 * way: changeRefs turns stored UUID references into primary-key form.
 */
#include "db/RefHandler.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DataSetCompare.h"
#include "db/Field.h"
#include "db/SchemaClass.h"

#include <cstring>
#include <strings.h>
#include <utility>

namespace {

bool isNull(const DataSet& ds) { return ds == DataSet::NullDataSet; }

// The parts hold no empty component for the leading slash: callers that rebuild a path put "/" or
// "#" in front of the joined parts themselves.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/");
    return parts;
}

// Joins the first count parts only; count must not exceed parts.size(), since the end iterator is
// computed from it unchecked.
std::string join(const std::vector<std::string>& parts, size_t count, const char* sep) {
    return StringUtils::untokenize(parts.begin(), parts.begin() + static_cast<long>(count), sep);
}

// "/config/hosts/U" gives "/config/hosts". A path of one component has no parent and throws, which
// also ends the climb in removeUpPath.
std::string parentOf(const std::string& path) {
    std::vector<std::string> parts = split(path);
    if (parts.size() < 2) throw DBException("Invalid path");
    return "/" + join(parts, parts.size() - 1, "/");
}

// Answers an empty string for a path without components, where parentOf would throw.
std::string lastOf(const std::string& path) {
    std::vector<std::string> parts = split(path);
    return parts.empty() ? std::string() : parts.back();
}

// "#config#hosts#U" becomes "/config/hosts/U", the form that schema lookups and reads by path
// take.
std::string refToPath(const std::string& ref) { return StringUtils::replaceChar(ref, '#', '/'); }

// The member of an obj, or the null data set.
DataSet member(const DataSet& obj, const std::string& name) {
    // A value that is not an object answers null as well, so handleSetClass can ask the old and
    // the new side alike without testing either first.
    if (isNull(obj) || !obj.isType(DataSet::OBJ)) return DataSet::NullDataSet;
    return obj.getAttributeNoThrow(name);
}

void traceRef(const char* what, const std::string& path, const std::string& ref) {
    if (gDLevel & DBG_DB)
        DlogFunc(DLOG_DEBUG, "%s\n\tpath: %s\n\tref: %s\n", what, path.c_str(), ref.c_str());
}

// The pairs of one key, copied so that the caller may change the map.
std::vector<std::pair<std::string, std::string>> pairsOf(const StrMultimap& map,
                                                         const std::string& key) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) pairs.emplace_back(*it);
    return pairs;
}

}  // namespace

RefHandler::RefHandler(DB* db) : mDB(db), mRebuilding(false) {}

// Picks the class that the object itself names, resolved from the declared one, so that a walk
// uses the fields the object really has. Null data, data that is no object and a class name that
// does not resolve all fall back to the declared class.
SchemaClass* RefHandler::classOf(SchemaClass* declared, const DataSet& data) {
    if (!declared || isNull(data) || !data.isType(DataSet::OBJ)) return declared;
    try {
        return declared->getRealSchemaClass(data.getClass());
    } catch (const DBException&) {
        return declared;
    }
}

// ------------------------------------------------------------------ Paths

std::string RefHandler::uuidPath(const std::string& path, DBTransaction* tx,
                                 const std::string& uuid) {
    std::vector<std::string> parts = split(path);
    // Paths of one or two components, such as "/config", are answered as they stand, without a
    // read.
    if (parts.size() <= 2) return path;
    // The result serves as the index of the first component that names a list element. Zero, a
    // negative value or an index past the end means there is nothing to replace.
    const int pos = mDB->hasArrayInPath(path);
    if (pos <= 0 || static_cast<size_t>(pos) >= parts.size()) return path;
    const size_t elementPos = static_cast<size_t>(pos);
    DataSet data;
    try {
        // Reads the path up to and including that first element; deeper components are then
        // resolved inside the returned data. With pos 2, "/config/hosts/a/ports/b" is read as
        // "/config/hosts/a".
        data = mDB->get("/" + join(parts, elementPos + 1, "/"), tx, false, false);
    } catch (const std::exception&) {
        return path;
    }
    if (isNull(data)) return path;
    const size_t last = parts.size() - 1;
    bool lastIsElement = elementPos == last;
    bool walked = true;
    if (elementPos != last) {
        // The component is replaced here only when the path goes on below the element. Where it is
        // the last one, the caller's uuid replaces it further down.
        if (data.hasUUID()) parts[elementPos] = data.getUUIDstr();
        DataSet cur = data;
        // Stops short of the last component: the caller's uuid names that one, and it need not be
        // found in the data.
        for (size_t i = elementPos + 1; i < last; ++i) {
            // Taken before cur moves on: whether parts[i] names a list element depends on the
            // container it is looked up in, not on what is found there.
            const bool fromList = cur.isType(DataSet::LIST);
            cur = cur.getPathNoThrow(parts[i]);
            // A step that is not found ends the walk. Components already replaced keep their
            // UUIDs, and the remaining ones, the last included, stay as written.
            if (isNull(cur)) {
                walked = false;
                break;
            }
            if (fromList && cur.hasUUID()) parts[i] = cur.getUUIDstr();
        }
        lastIsElement = walked && cur.isType(DataSet::LIST);
    }
    // Only an element of a list takes the caller's uuid, and an empty uuid fails the test and
    // leaves the component alone. With elements U1 and U2, "/config/hosts/a/ports/b" ends as
    // "/config/hosts/U1/ports/U2".
    if (walked && lastIsElement && uuidString::isUUID(uuid.c_str())) parts[last] = uuid;
    return "/" + join(parts, parts.size(), "/");
}

// ------------------------------------------------------------- Reference texts

std::string RefHandler::validateRefString(const std::string& text, const std::string& path,
                                          DBTransaction* tx) {
    // The last "#" separates the target's own name from the path of its list. In
    // "#config#hosts#web" it sits at 13, so the first 14 characters are kept and "web" gives way
    // to the UUID. Text without a "#", the empty text included, or with nothing after the last one
    // is refused.
    const size_t hash = text.rfind('#');
    if (hash == std::string::npos || hash + 1 == text.size())
        throw DBException(("Invalid Ref value: " + text + " at path: " + path).c_str());
    // A text that already ends in a UUID is answered without reading the target. Whether that
    // target exists is settled by checkAddedPair at commit.
    if (uuidString::isUUID(text.c_str() + hash + 1)) return text;
    DataSet target = mDB->get(text, tx, false, false);
    if (isNull(target) || !target.hasUUID())
        throw DBException(("Invalid Ref value (uuid missing): " + text + " at path: " + path).c_str());
    return text.substr(0, hash + 1) + target.getUUIDstr();
}

// Null and anything but a `val` pass without complaint. When validateRefString throws, the value
// keeps its old text, because setValue comes last.
void RefHandler::validateRef(const std::string& path, DataSet value, DBTransaction* tx) {
    if (isNull(value) || !value.isType(DataSet::VAL)) return;
    const std::string text = value.value("");
    const std::string stored = validateRefString(text, path, tx);
    if (stored != text) value.setValue(stored);
}

// Files the pair as pending in the transaction; mCommitted does not change before handleCommit.
// Without a transaction there is nowhere to file it, and the call does nothing, not even the
// check.
void RefHandler::addRef(const std::string& path, DataSet value, DBTransaction* tx) {
    if (!tx || isNull(value)) return;
    try {
        validateRef(path, value, tx);
    } catch (const DBException& e) {
        // During the start-up rebuild one bad reference must not stop the others, so it is logged
        // and left out. At other times the exception goes on to the caller and the change fails.
        if (!mRebuilding) throw;
        DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s\n", e.getFullText().c_str());
        return;
    }
    // Read only after validateRef has rewritten the value. The primary-key text read earlier would
    // file the pair under a key that checkDeletedObject, which looks up by UUID, does not find.
    const std::string ref = value.value("");
    traceRef("addRef", path, ref);
    // A pair taken out and put back within one transaction must leave removedRefs. handleCommit
    // erases the removals after inserting the additions, so a pair left in both lists would be
    // lost from mCommitted.
    tx->removedRefs.erase(ref, path);
    tx->addedRefs.insert(ref, path);
}

void RefHandler::removeRef(const std::string& path, DataSet value, DBTransaction* tx) {
    if (!tx || isNull(value)) return;
    // An old value is normalised on a copy only: its target may be gone.
    std::string ref = value.value("");
    // ref is assigned only when validateRefString returns, so after a throw it still holds the
    // text as read and the pair is forgotten under that text.
    try {
        ref = validateRefString(ref, path, tx);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_DEBUG, "removeRef %s: kept as written: %s\n", path.c_str(), e.what());
    }
    traceRef("removeRef", path, ref);
    forgetPair(ref, path, tx);
}

// The mirror of addRef: the pair leaves one list as it enters the other, so the last action on it
// decides at commit. A pair that was never committed leaves a removal with nothing to erase, which
// does no harm.
void RefHandler::forgetPair(const std::string& ref, const std::string& referringPath,
                            DBTransaction* tx) {
    tx->addedRefs.erase(ref, referringPath);
    tx->removedRefs.insert(ref, referringPath);
}

// ------------------------------------------------------------------ Walking

void RefHandler::iterateClass(SchemaClass* cls, const std::string& path, DataSet data,
                              DBTransaction* tx, Action action) {
    // Applies action to the references below data. Each recursion extends the path by a field name
    // or an element's UUID, so the paths handed to action are in UUID form if path is. hasRefs
    // cuts off classes without references early.
    if (!cls || !cls->hasRefs || isNull(data) || !data.isType(DataSet::OBJ)) return;
    for (auto& entry : cls->fields) {
        Field* field = entry.second.field;
        const Type& type = field->getType();
        if (!type.hasRefs) continue;
        const std::string fieldPath = path + "/" + entry.first;
        DataSet value;
        try {
            value = data.getAttributeNoThrow(entry.first);
        } catch (const DBException&) {
            // A field that cannot be read is passed over; the rest of the object is still walked.
            continue;
        }
        if (isNull(value)) continue;
        if (type.isClass && type.isArray) {
            if (!value.isType(DataSet::LIST)) continue;
            for (DataSet::Iterator it = value.begin(); !it.atEnd(); ++it) {
                DataSet element = *it;
                // An element without a UUID has no lasting path that a pair could be filed under,
                // so it is skipped with all it contains.
                if (isNull(element) || !element.hasUUID()) continue;
                const std::string elementPath = fieldPath + "/" + element.getUUIDstr();
                iterateClass(classOf(type.getClass(), element), elementPath, element, tx, action);
                // Elements nested in a removed object go with it, so whatever refers to them has
                // to react too. The object the walk started from is left to the caller, which runs
                // checkDeletedObject on it itself.
                if (action == &RefHandler::removeRef) checkDeletedObject(elementPath, element, tx);
            }
        } else if (type.isClass) {
            iterateClass(classOf(type.getClass(), value), fieldPath, value, tx, action);
        } else if (type.isArray) {
            if (!value.isType(DataSet::LIST)) continue;
            // All elements of a `ref[]` are filed under the path of the field, without an index,
            // since an index would shift whenever an earlier element is removed.
            for (DataSet::Iterator it = value.begin(); !it.atEnd(); ++it)
                (this->*action)(fieldPath, *it, tx);
        } else {
            (this->*action)(fieldPath, value, tx);
        }
    }
}

// ------------------------------------------------------------------ Set

void RefHandler::verifyRefs(const std::string& path, DataSet newData, DataSet oldData,
                            DBTransaction* tx) {
    bool isElement = false;
    Field* field = mDB->getFieldFromPath(path, isElement);
    const Type& type = field->getType();
    // Overwriting a list element keeps its UUID, because the stored references name it by that
    // UUID and would otherwise lose their target. This needs a list with a primary key, an old
    // element and a new object.
    if (isElement && type.isArray && type.primaryKey && *type.primaryKey && !isNull(oldData) &&
        oldData.hasUUID() && !isNull(newData) && newData.isType(DataSet::OBJ)) {
        try {
            const std::string last = lastOf(path);
            const std::string oldUUID = oldData.getUUIDstr();
            // The path must address the same element: by the old UUID, or by the primary key the
            // new object carries. Writing an object keyed "db" to "/config/hosts/web" meets
            // neither, and the object keeps its own UUID.
            if (last == oldUUID || last == newData.getAttribute(type.primaryKey).value(""))
                newData.changeUUID(oldUUID.c_str());
        } catch (const DBException& e) {
            DlogFunc(DLOG_DEBUG, "RefHandler %s: the identity stays new: %s\n", path.c_str(), e.what());
        }
    }
    // Taken after the step above, so that the path ends in the UUID the element has kept.
    const std::string uuid =
        !isNull(newData) && newData.hasUUID() ? std::string(newData.getUUIDstr()) : std::string();
    handleSet(uuidPath(path, tx, uuid), newData, tx, type, isElement, oldData);
}

// Chooses the handler by the schema type. An array type stands for the whole list or for one
// member, and isElement tells which: "/config/hosts" goes to handleSetClassArray,
// "/config/hosts/U" to handleSetClass.
void RefHandler::handleSet(const std::string& path, DataSet newData, DBTransaction* tx,
                           const Type& type, bool isElement, DataSet oldData) {
    if (!type.isClass)
        handleSetScalar(path, newData, tx, type, isElement, oldData);
    else if (type.isArray && !isElement)
        handleSetClassArray(path, newData, tx, type.getClass(), oldData);
    else
        handleSetClass(path, newData, tx, classOf(type.getClass(), newData), oldData,
                       classOf(type.getClass(), oldData));
}

void RefHandler::handleSetScalar(const std::string& path, DataSet newData, DBTransaction* tx,
                                 const Type& type, bool isElement, DataSet oldData) {
    if (!type.hasRefs) return;
    if (!type.isArray || isElement) {
        // One element of a `ref[]` is filed under its list: "/config/rules/U/peers/2" is recorded
        // as "/config/rules/U/peers", the same path that iterateClass uses.
        const std::string referring = type.isArray ? parentOf(path) : path;
        // Comes before the comparison: old data holds the UUID form, and a new value in
        // primary-key form would look changed although it names the same target.
        if (!isNull(newData)) validateRef(referring, newData, tx);
        const bool same = isNull(newData) ? isNull(oldData)
                                          : !isNull(oldData) && equal(newData, oldData, false, true);
        if (same) return;
        if (!isNull(oldData) && oldData.isType(DataSet::VAL)) removeRef(referring, oldData, tx);
        if (!isNull(newData)) addRef(referring, newData, tx);
        return;
    }
    // The whole new list is brought into stored form first, so compareScalarLists compares like
    // with like and a bad element throws before a pair of this list is filed.
    if (!isNull(newData))
        for (DataSet::Iterator it = newData.begin(); !it.atEnd(); ++it) validateRef(path, *it, tx);
    if (isNull(newData) && isNull(oldData)) return;
    if (isNull(oldData)) {
        for (DataSet::Iterator it = newData.begin(); !it.atEnd(); ++it) addRef(path, *it, tx);
        return;
    }
    if (isNull(newData)) {
        for (DataSet::Iterator it = oldData.begin(); !it.atEnd(); ++it) removeRef(path, *it, tx);
        return;
    }
    DataSet added(DataSet::LIST), removed(DataSet::LIST);
    compareScalarLists(oldData, newData, added, removed);
    // Removals go first. Should the same pair turn up on both sides, the later addRef takes it out
    // of removedRefs again and the reference stays recorded.
    for (DataSet::Iterator it = removed.begin(); !it.atEnd(); ++it) removeRef(path, *it, tx);
    for (DataSet::Iterator it = added.begin(); !it.atEnd(); ++it) addRef(path, *it, tx);
}

void RefHandler::handleSetClass(const std::string& path, DataSet newData, DBTransaction* tx,
                                SchemaClass* newClass, DataSet oldData, SchemaClass* oldClass) {
    if (newClass != oldClass) {
        if (newClass && newClass->hasRefs && !isNull(newData))
            iterateClass(newClass, path, newData, tx, &RefHandler::addRef);
        iterateClass(oldClass, path, oldData, tx, &RefHandler::removeRef);
        return;
    }
    if (!newClass || !newClass->hasRefs) return;
    if (isNull(newData) && isNull(oldData)) return;
    if (isNull(oldData)) {
        iterateClass(newClass, path, newData, tx, &RefHandler::addRef);
        return;
    }
    if (isNull(newData)) {
        iterateClass(oldClass, path, oldData, tx, &RefHandler::removeRef);
        return;
    }
    // Both objects exist and share a class, so they are compared field by field and unchanged
    // references leave no trace in the transaction. A field missing on one side arrives at its
    // handler as null.
    for (auto& entry : newClass->fields) {
        const Type& type = entry.second.field->getType();
        if (!type.hasRefs) continue;
        const std::string fieldPath = path + "/" + entry.first;
        DataSet newValue = member(newData, entry.first);
        DataSet oldValue = member(oldData, entry.first);
        if (!type.isClass)
            handleSetScalar(fieldPath, newValue, tx, type, false, oldValue);
        else if (type.isArray)
            handleSetClassArray(fieldPath, newValue, tx, type.getClass(), oldValue);
        else
            handleSetClass(fieldPath, newValue, tx, classOf(type.getClass(), newValue), oldValue,
                           classOf(type.getClass(), oldValue));
    }
}

void RefHandler::handleSetClassArray(const std::string& path, DataSet newList, DBTransaction* tx,
                                     SchemaClass* elementClass, DataSet oldList) {
    if (!elementClass || !elementClass->hasRefs) return;
    // A value that is not a list counts as absent, since the walk below relies on list iteration.
    const bool newNull = isNull(newList) || !newList.isType(DataSet::LIST);
    const bool oldNull = isNull(oldList) || !oldList.isType(DataSet::LIST);
    auto walk = [&](DataSet list, Action action, bool deleted) {
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            DataSet element = *it;
            if (isNull(element) || !element.hasUUID()) continue;
            const std::string elementPath = path + "/" + element.getUUIDstr();
            iterateClass(classOf(elementClass, element), elementPath, element, tx, action);
            // iterateClass covers what lies inside the element; the element itself is checked
            // here, after its own references have been recorded as removed.
            if (deleted) checkDeletedObject(elementPath, element, tx);
        }
    };
    // Rewrites the references inside the new elements to the stored form before compareLists sees
    // them, so that a mere difference in spelling does not count as a change.
    if (!newNull) walk(newList, &RefHandler::validateRef, false);
    if (newNull && oldNull) return;
    if (oldNull) {
        walk(newList, &RefHandler::addRef, false);
        return;
    }
    if (newNull) {
        walk(oldList, &RefHandler::removeRef, true);
        return;
    }
    DataSet added(DataSet::LIST), removed(DataSet::LIST), changedOld(DataSet::LIST),
        changedNew(DataSet::LIST);
    compareLists(oldList, newList, added, removed, changedOld, changedNew, true, true);
    walk(removed, &RefHandler::removeRef, true);
    walk(added, &RefHandler::addRef, false);
    // The two lists run in step: the n-th entries are the old and the new state of one element,
    // which handleSetClass then compares by field.
    DataSet::Iterator n = changedNew.begin();
    for (DataSet::Iterator o = changedOld.begin(); !o.atEnd() && !n.atEnd(); ++o, ++n) {
        DataSet oldElement = *o;
        DataSet newElement = *n;
        if (!oldElement.hasUUID()) continue;
        handleSetClass(path + "/" + oldElement.getUUIDstr(), newElement, tx,
                       classOf(elementClass, newElement), oldElement,
                       classOf(elementClass, oldElement));
    }
}

// ------------------------------------------------------------- Add, remove

void RefHandler::verifyRefAdd(const std::string& listPath, DataSet newElement, DBTransaction* tx,
                              std::string& elementPath) {
    elementPath = mDB->updatePath(elementPath, newElement);
    // The path ends at the list and not at an element, so no uuid is passed; only elements further
    // up are replaced.
    const std::string listUUIDPath = uuidPath(listPath, tx, "");
    bool isElement = false;
    const Type& type = mDB->getFieldFromPath(listPath, isElement)->getType();
    // Joins the list's UUID path with the element's last component. That component is still the
    // primary key and is exchanged for the UUID in handleAdd.
    handleAdd(listUUIDPath, newElement, tx, type, listUUIDPath + "/" + lastOf(elementPath));
}

void RefHandler::handleAdd(const std::string& listPath, DataSet newElement, DBTransaction* tx,
                           const Type& type, std::string elementPath) {
    if (isNull(newElement) || !type.hasRefs) return;
    if (!type.isClass) {
        addRef(listPath, newElement, tx);
        return;
    }
    // elementPath is this method's own copy, so exchanging its last component does not reach the
    // caller. "/config/hosts/web" becomes "/config/hosts/U".
    if (newElement.hasUUID()) StringUtils::changeLastElem(elementPath, '/', newElement.getUUIDstr());
    iterateClass(classOf(type.getClass(), newElement), elementPath, newElement, tx,
                 &RefHandler::addRef);
}

void RefHandler::verifyRefRemove(const std::string& elementPath, const std::string& listPath,
                                 DataSet removedElement, DBTransaction* tx) {
    // The UUID comes from the removed data handed in, since uuidPath does not look up the last
    // component by itself.
    const std::string uuid = !isNull(removedElement) && removedElement.hasUUID()
                                 ? std::string(removedElement.getUUIDstr())
                                 : std::string();
    const std::string elementUUIDPath = uuidPath(elementPath, tx, uuid);
    const std::string listUUIDPath = uuidPath(listPath, tx, "");
    bool isElement = false;
    const Type& type = mDB->getFieldFromPath(listPath, isElement)->getType();
    handleRemove(listUUIDPath, removedElement, tx, type, elementUUIDPath);
}

void RefHandler::handleRemove(const std::string& listPath, DataSet removedElement,
                              DBTransaction* tx, const Type& type, const std::string& elementPath) {
    if (isNull(removedElement)) return;
    // Objects are handled whether or not the type has references: one that refers to nothing can
    // still be the target of others.
    if (type.isClass) {
        // The object's own references are forgotten before the cascade starts. If it refers to
        // itself, checkDeletedObject then finds that pair in removedRefs and does not try to
        // change an object that is being removed.
        iterateClass(classOf(type.getClass(), removedElement), elementPath, removedElement, tx,
                     &RefHandler::removeRef);
        checkDeletedObject(elementPath, removedElement, tx);
    } else if (type.hasRefs) {
        removeRef(listPath, removedElement, tx);
    }
}

// ------------------------------------------------------------------ Cascade

void RefHandler::checkDeletedObject(const std::string& path, DataSet object, DBTransaction* tx) {
    if (!tx || path.empty() || isNull(object) || !object.hasUUID()) return;
    std::vector<std::string> parts = split(path);
    if (parts.empty()) return;
    // Builds the key in the form stored references have: "/config/hosts/web" with UUID U gives
    // "#config#hosts#U". The last component is exchanged because the path may still carry the
    // primary key.
    parts.back() = object.getUUIDstr();
    const std::string key = "#" + join(parts, parts.size(), "#");
    // Works on a copy, as the cascade writes to the same lists through the database. The pair is
    // erased first, so that handleCommit does not later check a reference whose target is gone.
    for (const auto& pair : pairsOf(tx->addedRefs, key)) {
        tx->addedRefs.erase(pair.first, pair.second);
        removeCascade(pair.second, key, tx);
    }
    // The test against removedRefs is made anew for each pair, since an earlier cascade may have
    // dealt with it. It also ends circles: if A and B refer to each other and cascade, removing A
    // records its reference to B as removed, B is removed in turn, and the lookup for B then skips
    // A.
    for (const auto& pair : pairsOf(mCommitted, key))
        if (tx->removedRefs.find(pair.first, pair.second) == tx->removedRefs.end())
            removeCascade(pair.second, key, tx);
}

void RefHandler::removeCascade(const std::string& referringPath, const std::string& ref,
                               DBTransaction* tx) {
    try {
        bool isElement = false;
        Field* field = nullptr;
        try {
            field = mDB->getFieldFromPath(referringPath, isElement);
        } catch (const DBException&) {
            // The schema has no field for this path. The data read is dropped; the call matters
            // for its exception, which keeps removeUpPath from running and is reported by the
            // handler at the end.
            mDB->get(referringPath, tx, false, false);
            removeUpPath(referringPath, tx);
            return;
        }
        const Type& type = field->getType();
        if (type.isClass || !type.hasRefs)
            throw TypeMismatchEx(type.typeName ? type.typeName : "", type.isArray ? "ref[]" : "ref");
        if (type.isArray) {
            // Value lists carry no key index: the element is found by its text.
            DataSet refs = mDB->get(referringPath, tx, false, false);
            // index counts along with the iterator because remove addresses the element by
            // position. If the text matches the second entry, "/1" is appended to the field's
            // path. The list is not touched again after the removal, which would shift the
            // positions.
            int index = 0;
            for (DataSet::Iterator it = refs.begin(); !it.atEnd(); ++it, ++index) {
                if (strcasecmp((*it).value(""), ref.c_str()) != 0) continue;
                DlogFunc(DLOG_DEBUG, "Delete cascading %s/%s\n", referringPath.c_str(), ref.c_str());
                mDB->remove(referringPath + "/" + StringUtils::i2s(index), tx);
                return;
            }
            return;
        }
        // With cascade set, the object that holds the field goes along with the target. As a list
        // element it is removed; as a plain field it is set to null, unless it is mandatory, which
        // refuses the whole removal.
        if (field->cascade) {
            const std::string parent = parentOf(referringPath);
            bool parentIsElement = false;
            Field* parentField = mDB->getFieldFromPath(parent, parentIsElement);
            if (parentIsElement && parentField->getType().isArray) {
                DlogFunc(DLOG_DEBUG, "Delete cascading %s\n", parent.c_str());
                mDB->remove(parent, tx);
            } else if (parentField->mandatory) {
                throw DBException("Delete of parent field not allowed");
            } else {
                DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)\n", parent.c_str());
                // Recorded before the write, because set leads back into this handler and can
                // start further cascades; those skip pairs already in removedRefs.
                forgetPair(ref, referringPath, tx);
                mDB->set(parent, DataSet::NullDataSet, tx, false, false);
            }
            return;
        }
        // Without cascade only the reference itself is emptied and its holder stays. A mandatory
        // field cannot be emptied, so the exception stops the removal of the target.
        if (field->mandatory) throw DBException("Cannot delete mandatory field");
        DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)\n", referringPath.c_str());
        forgetPair(ref, referringPath, tx);
        mDB->set(referringPath, DataSet::NullDataSet, tx, false, false);
    } catch (const DBException& e) {
        // Puts the referring path in front, so the caller learns which field stood in the way and
        // not only that the removal failed.
        throw DBException(("Delete cascade from " + referringPath + ": " + e.getMessage() +
                           " Reboot may resolve this.")
                              .c_str());
    }
}

// Climbs from path to the nearest ancestor that may go: a list element is removed, an optional
// field set to null, a mandatory field passes the task to its own parent. For "/config/a/b/c" with
// b mandatory and a optional, "/config/a" becomes null.
void RefHandler::removeUpPath(const std::string& path, DBTransaction* tx) {
    const std::string parent = parentOf(path);
    bool isElement = false;
    Field* field = mDB->getFieldFromPath(parent, isElement);
    if (isElement && field->getType().isArray) {
        DlogFunc(DLOG_DEBUG, "Delete cascading %s\n", parent.c_str());
        mDB->remove(parent, tx);
    } else if (field->mandatory) {
        removeUpPath(parent, tx);
    } else {
        DlogFunc(DLOG_DEBUG, "Delete cascading %s (setting it to NULL)\n", parent.c_str());
        mDB->set(parent, DataSet::NullDataSet, tx, false, false);
    }
}

// ------------------------------------------------------------------ Commit

void RefHandler::checkAddedPair(const std::string& ref, const std::string& referringPath,
                                DBTransaction* tx) {
    const std::string path = refToPath(ref);
    bool isElement = false;
    Field* field = nullptr;
    try {
        field = mDB->getFieldFromPath(path, isElement);
    } catch (const DBException&) {
        field = nullptr;
    }
    // A reference must name one element of a list of objects. The list itself, a single object
    // field and a scalar are refused, as is a path unknown to the schema.
    if (!field || !field->getType().isClass || !field->getType().isArray || !isElement)
        throw DBException(
            ("invalid reference value: " + path + "pointed by: " + referringPath).c_str());
    // The schema check proves only the shape of the path. The read through tx shows whether there
    // is an object with a UUID at its end.
    DataSet target = mDB->get(path, tx, false, false);
    if (!target.hasUUID()) throw TypeMismatchEx(path, target.getType(), "obj");
}

void RefHandler::handleCommit(DBTransaction* tx) {
    // Checked pairs are collected here first, so a throw halfway leaves mCommitted as it was.
    // During the rebuild a bad pair is merely missing from this collection.
    StrMultimap accepted;
    for (const auto& pair : tx->addedRefs) {
        try {
            checkAddedPair(pair.first, pair.second, tx);
            accepted.insert(pair.first, pair.second);
        } catch (const DBException& e) {
            if (!mRebuilding) throw;
            DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s\n",
                     e.getFullText().c_str());
        }
    }
    // Merging starts only after all checks are done. The transaction's own lists are read and not
    // cleared.
    for (const auto& pair : accepted) mCommitted.insert(pair.first, pair.second);
    for (const auto& pair : tx->removedRefs) mCommitted.erase(pair.first, pair.second);
}

// ------------------------------------------------------------------ Start-up

void RefHandler::initRefHandler(DBTransaction* tx) {
    // Clears the flag on leaving the method by whatever way, including an exception that the
    // handler below does not catch. A flag left set would make later bad references be skipped
    // instead of refused.
    struct Rebuilding {
        explicit Rebuilding(bool& flag) : mFlag(flag) { mFlag = true; }
        ~Rebuilding() { mFlag = false; }
        bool& mFlag;
    } rebuilding(mRebuilding);
    try {
        DataSet config = mDB->get("/config", tx, false, false);
        // With null as the old data, the references found in the configuration count as added, and
        // handleCommit checks and merges them like those of an ordinary transaction.
        verifyRefs("/config", config, DataSet::NullDataSet, tx);
        handleCommit(tx);
    } catch (const DBException& e) {
        DlogFunc(DLOG_ERROR, "Problems in verifying Refs on startup: %s\n", e.getFullText().c_str());
    }
}

// ------------------------------------------------------------------ Reading

void RefHandler::changeRefs(const std::string& path, DataSet& data, DBTransaction* tx) {
    if (isNull(data)) return;
    bool isElement = false;
    Field* field = nullptr;
    try {
        field = mDB->getFieldFromPath(path, isElement);
    } catch (const DBException&) {
        // Reads the schema cannot type (defaults) hold no references.
        return;
    }
    changeRefsType(field->getType(), isElement, data, tx);
}

void RefHandler::changeRefsType(const Type& type, bool isElement, DataSet data,
                                DBTransaction* tx) {
    if (isNull(data) || !type.hasRefs) return;
    if (!type.isClass) {
        // Goes by the shape of the data and not by isElement: a `ref[]` read whole is a list,
        // while one of its elements or a plain `ref` is a `val`.
        if (data.isType(DataSet::VAL)) {
            changeSingleRef(data, tx);
        } else if (data.isType(DataSet::LIST)) {
            for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) changeSingleRef(*it, tx);
        }
        return;
    }
    if (type.isArray && !isElement && data.isType(DataSet::LIST)) {
        for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it)
            changeRefsClass(classOf(type.getClass(), *it), *it, tx);
        return;
    }
    changeRefsClass(classOf(type.getClass(), data), data, tx);
}

void RefHandler::changeRefsClass(SchemaClass* cls, DataSet data, DBTransaction* tx) {
    if (!cls || !cls->hasRefs || isNull(data) || !data.isType(DataSet::OBJ)) return;
    for (auto& entry : cls->fields) {
        const Type& type = entry.second.field->getType();
        if (!type.hasRefs) continue;
        DataSet value = member(data, entry.first);
        // isElement is false because a field's value is the whole field, so an array field is
        // taken as a list.
        if (!isNull(value)) changeRefsType(type, false, value, tx);
    }
}

void RefHandler::changeSingleRef(DataSet value, DBTransaction* tx) {
    if (isNull(value) || !value.isType(DataSet::VAL)) return;
    // "#config#hosts#U" is read as "/config/hosts/U"; updatePath puts in the target's key, giving
    // "/config/hosts/web", and the value becomes "#config#hosts#web". If the target cannot be
    // read, setValue is not reached and the reader gets the UUID form.
    try {
        const std::string path = refToPath(value.value(""));
        DataSet target = mDB->get(path, tx, false, false);
        value.setValue(StringUtils::replaceChar(mDB->updatePath(path, target), '/', '#'));
    } catch (const DBException& e) {
        DlogFunc(DLOG_DEBUG, "changeSingleRef: %s\n", e.getFullText().c_str());
    }
}

// ------------------------------------------------------------------ Referrers

void RefHandler::getRefList(std::vector<std::string>& out, const std::string& path,
                            DBTransaction* tx, const std::string& prefix) {
    // The object is read for its UUID, since the path may name it by primary key while the pairs
    // are keyed by UUID.
    DataSet object = mDB->get(path, tx, false, false);
    const std::string uuid =
        !isNull(object) && object.hasUUID() ? std::string(object.getUUIDstr()) : std::string();
    getRefList(uuidPath(path, tx, uuid), out, tx, prefix);
}

void RefHandler::getRefList(const std::string& uuidPath, std::vector<std::string>& out,
                            DBTransaction* tx, const std::string& prefix) {
    const std::string key = StringUtils::replaceChar(uuidPath, '/', '#');
    // Gives the referrers as the transaction sees them: committed ones, less its removals, plus
    // its additions. With p1 and p2 committed, p1 removed and p3 added, out is p2, p3. Without a
    // transaction the committed ones are the answer.
    out.clear();
    for (const auto& pair : pairsOf(mCommitted, key))
        if (StringUtils::startsWith(pair.second, prefix)) out.push_back(pair.second);
    if (!tx) return;
    for (const auto& pair : pairsOf(tx->removedRefs, key)) {
        if (!StringUtils::startsWith(pair.second, prefix)) continue;
        for (auto it = out.begin(); it != out.end(); ++it)
            if (*it == pair.second) {
                out.erase(it);
                break;
            }
    }
    for (const auto& pair : pairsOf(tx->addedRefs, key))
        if (StringUtils::startsWith(pair.second, prefix)) out.push_back(pair.second);
}
