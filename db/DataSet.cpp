/*
 * Implements a tree of objects, lists and scalars on top of TinyXML elements. A DataSet is only a
 * handle: a shared pointer to the root, which keeps the tree alive, and a pointer to the current
 * element, null for the null value. Reads walk paths and return handles into the same tree; writes
 * copy the given value into it. List edits go through insertCopy, destroyChild and updateIndex,
 * which keep the child counts and the key, unique and UUID indexes that DataSetTree holds beside
 * the elements in step with them. New list edits have to use them as well.
 */
#include "db/DataSet.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "common/uuidString.h"
#include "db/DataSetTree.h"
#include "db/Filter.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

const char* const DataSet::CLASS_ATTRIBUTE = "class";
const char* const DataSet::UUID_ATTRIBUTE = "uuid";
const DataSet DataSet::NullDataSet;

namespace {

// Indexed by Type, so the order has to follow the values from OBJ to VAL; element2type turns a
// position here back into a Type.
const char* const kElementNames[] = {"obj", "list", "val"};
const char* const kAtt = "att";
const char* const kId = "id";
const char* const kKey = "key";
const char* const kUnique = "unique";

bool named(const TiXmlElement* e, const char* name) { return e && strcmp(e->Value(), name) == 0; }

// A handle never rests on an `att`: it designates the member's value.
TiXmlElement* skipAtt(TiXmlElement* e) { return named(e, kAtt) ? e->FirstChildElement() : e; }

// The text of a `val`; the empty text when it has no text node.
const char* textOf(const TiXmlElement* val) {
    const TiXmlNode* n = val->FirstChild();
    return n && n->ToText() ? n->Value() : "";
}

TiXmlElement* newElement(const char* name) { return new TiXmlElement(name); }

// The text node is made even for empty text, because setValue later refuses a `val` without one.
TiXmlElement* newVal(const std::string& text) {
    TiXmlElement* e = newElement("val");
    e->LinkEndChild(new TiXmlText(text));
    return e;
}

int countChildren(const TiXmlElement* e) {
    int n = 0;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) ++n;
    return n;
}

bool dbTrace() { return (gDLevel & DBG_DB) != 0; }

}  // namespace

// ---------------------------------------------------------------- Iterator

DataSet::Iterator::Iterator(boost::shared_ptr<TiXmlElement> root, TiXmlElement* cur)
    : mRoot(std::move(root)), mCur(cur), mId(cur ? cur->Attribute(kId) : nullptr) {}

DataSet::Iterator& DataSet::Iterator::operator++() {
    if (mCur) {
        mCur = mCur->NextSiblingElement();
        mId = mCur ? mCur->Attribute(kId) : nullptr;
    }
    return *this;
}

DataSet::Iterator DataSet::Iterator::operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
}

// For an object this yields the member's value, not its `att`, since the handle constructor skips
// that element; a member without a value gives a null handle.
DataSet DataSet::Iterator::operator*() const { return DataSet(mRoot, mCur); }

// ------------------------------------------------------------ Construction

DataSet::DataSet(Type t, const char* typeData, const char* uuid, bool caseSensitiveKeys) {
    if (t == VAL && typeData)
        throw DBException("Specifying type data is legal for objects and lists only");
    const char* name = type2element(t);
    if (!name) throw TypeMismatchEx(StringUtils::i2s(t), "");
    mCur = newElement(name);
    mRoot = DataSetTree::adopt(mCur);
    if (t == OBJ && typeData) {
        mCur->SetAttribute(CLASS_ATTRIBUTE, typeData);
        if (uuid) mCur->SetAttribute(UUID_ATTRIBUTE, uuidString(uuid).stringVal());
    } else if (t == LIST) {
        // A list without a key is indexed too, so that its elements can be found by UUID.
        DataSetTree::of(mRoot)->attachIndex(mCur, typeData ? caseSensitiveKeys : false);
        if (typeData) mCur->SetAttribute(kKey, typeData);
    }
}

DataSet::DataSet(const char* text) {
    if (!text) return;
    mCur = newVal(text);
    mRoot = DataSetTree::adopt(mCur);
}

DataSet::DataSet(int n) : DataSet(StringUtils::i2s(n).c_str()) {}
DataSet::DataSet(long long n) : DataSet(StringUtils::i642s(n).c_str()) {}
DataSet::DataSet(bool b) : DataSet(StringUtils::b2s(b).c_str()) {}
DataSet::DataSet(double d) : DataSet(StringUtils::d2s(d).c_str()) {}
DataSet::DataSet(const tDateTime& t) : DataSet(t.strVal(true).c_str()) {}

// Takes over a parentless element as the root of a new tree. When e is an `att`, it remains the
// root while the handle moves on to its value, which is null for an empty `att`.
DataSet::DataSet(TiXmlElement* e) {
    ZV_ASSERT(e != nullptr && e->Parent() == nullptr);
    mRoot = DataSetTree::adopt(e);
    mCur = skipAtt(e);
}

DataSet::DataSet(boost::shared_ptr<TiXmlElement> root, TiXmlElement* e)
    : mRoot(std::move(root)), mCur(skipAtt(e)) {
    // Indexes live in the side table of roots made by DataSetTree::adopt.
    ZV_ASSERT(!mRoot || DataSetTree::of(mRoot) != nullptr);
}

// ---------------------------------------------------------------- Helpers

void DataSet::requireNotNull() const {
    if (!mCur) throw NullValueAccessEx();
}

void DataSet::requireKind(Type t) const {
    requireNotNull();
    if (!isType(t)) throw TypeMismatchEx(getType(), type2element(t));
}

DataSetIndexes* DataSet::indexes() const {
    if (!mCur) return nullptr;
    DataSetTree* tree = DataSetTree::of(mRoot);
    return tree ? tree->indexOf(mCur) : nullptr;
}

// Answers the key only when the list has indexes. Callers lean on this: after a non-null answer,
// step and getByPrimaryKey use indexes() without a null test.
const char* DataSet::keyField() const {
    return indexes() ? mCur->Attribute(kKey) : nullptr;
}

// Copies value under parent, ahead of before or at the end when that is null. The indexes of
// parent are left alone, so a caller changing a list has to call updateIndex afterwards.
TiXmlElement* DataSet::insertCopy(TiXmlElement* parent, TiXmlElement* before,
                                  const DataSet& value) {
    const TiXmlNode* lastBefore = parent->LastChild();
    TiXmlNode* inserted = before ? parent->InsertBeforeChild(before, *value.mCur)
                                 : parent->InsertEndChild(*value.mCur);
    if (!inserted || !inserted->ToElement()) throw DBException("Failed to insert an element");
    TiXmlElement* copy = inserted->ToElement();
    DataSetTree* tree = DataSetTree::of(mRoot);
    if (tree) {
        tree->childCountChanged(parent, lastBefore, +1);
        // TinyXML copies elements and attributes only; what DataSetTree keeps beside them has to
        // be carried over separately.
        tree->copyExtras(DataSetTree::of(value.mRoot), value.mCur, copy);
    }
    return copy;
}

void DataSet::destroyChild(TiXmlElement* parent, TiXmlElement* child) {
    DataSetTree* tree = DataSetTree::of(mRoot);
    // Has to come before RemoveChild, which frees the child; handles and iterators on it are dead
    // from then on.
    if (tree) tree->forget(child);
    const TiXmlNode* lastBefore = parent->LastChild();
    bool removed = parent->RemoveChild(child);
    ZV_ASSERT(removed);
    if (tree && removed) tree->childCountChanged(parent, lastBefore, -1);
}

// Clones the old element first, because updateIndex needs its key texts after it is gone. The copy
// goes in before the old child is destroyed, so value may lie inside the child it replaces, and it
// takes the same position in the list.
TiXmlElement* DataSet::replaceChild(TiXmlElement* child, const DataSet& value) {
    DataSet old = handle(child).clone();
    TiXmlElement* copy = insertCopy(mCur, child, value);
    destroyChild(mCur, child);
    DataSet added = handle(copy);
    updateIndex(&added, &old);
    return copy;
}

// Returns a clone in a tree of its own, which outlives the removed element and also serves
// updateIndex as the record of which entries to drop.
DataSet DataSet::removeChild(TiXmlElement* child) {
    DataSet copy = handle(child).clone();
    destroyChild(mCur, child);
    updateIndex(nullptr, &copy);
    return copy;
}

// Besides setting a new UUID, enters it in the index of the list the element already sits in. An
// element that had a UUID is left alone and gives false.
bool DataSet::generateUUIDIndexed() {
    if (!generateUUID()) return false;
    TiXmlNode* parent = mCur->Parent();
    if (parent && parent->ToElement()) {
        DataSetIndexes* idx = handle(parent->ToElement()).indexes();
        if (idx) idx->uuidIndex.emplace(getUUIDstr(), mCur);
    }
    return true;
}

// ------------------------------------------------------------------- Kinds

bool DataSet::isType(Type t) const {
    requireNotNull();
    return t >= OBJ && t <= VAL && named(mCur, kElementNames[t]);
}

const char* DataSet::getType() const {
    requireNotNull();
    return mCur->Value();
}

const char* DataSet::getClass() const {
    requireKind(OBJ);
    return mCur->Attribute(CLASS_ATTRIBUTE);
}

const char* DataSet::type2element(Type t) {
    return t >= OBJ && t <= VAL ? kElementNames[t] : nullptr;
}

DataSet::Type DataSet::element2type(const char* name) {
    for (int t = OBJ; t <= VAL; ++t)
        if (name && strcmp(name, kElementNames[t]) == 0) return static_cast<Type>(t);
    throw TypeMismatchEx(name ? name : "", "");
}

bool DataSet::element_is_type(const char* name, Type t) {
    const char* expected = type2element(t);
    return name && expected && strcmp(name, expected) == 0;
}

bool DataSet::isArray() const { return mCur && named(mCur, "list"); }

bool DataSet::isArrayElement() const {
    if (!mCur) return false;
    const TiXmlNode* parent = mCur->Parent();
    return parent && parent->ToElement() && named(parent->ToElement(), "list");
}

bool DataSet::isEmptyList() const {
    requireKind(LIST);
    return mCur->FirstChildElement() == nullptr;
}

// Walks from the first child, so the cost grows with i. A negative index skips the walk and throws
// like one past the end; index 3 in a list of three throws.
TiXmlElement* DataSet::getChildByIdx(TiXmlElement* parent, int i) {
    int n = 0;
    TiXmlElement* c = parent->FirstChildElement();
    if (i >= 0) {
        for (; c && n < i; c = c->NextSiblingElement()) ++n;
        if (c) return c;
    }
    throw IndexOutOfBoundEx(i, countChildren(parent));
}

namespace {
int countByIterator(DataSet ds) {
    int n = 0;
    for (DataSet::Iterator it = ds.begin(); !it.atEnd(); ++it) ++n;
    return n;
}
}  // namespace

DataSet::LenFunc DataSet::getLenFunc() { return countByIterator; }

void DataSet::printXML() const {
    if (!mCur) return;
    mCur->Print(stdout, 0);
    fputc('\n', stdout);
}

// ------------------------------------------------------------------ Values

const char* DataSet::value() const {
    requireKind(VAL);
    return textOf(mCur);
}

// The default stands in for a null handle only; an object or list still throws.
const char* DataSet::value(const char* def) const { return mCur ? value() : def; }

// The number and bool getters without a default throw on text that does not convert, whereas the
// overloads taking a default return it for a null handle, a wrong kind, a missing text node or
// unconvertible text.
int DataSet::intValue() const {
    int n = 0;
    if (!StringUtils::s2i(value(), n)) throw TypeMismatchEx("number");
    return n;
}

long long DataSet::int64Value() const {
    long long n = 0;
    if (!StringUtils::s2i64(value(), n)) throw TypeMismatchEx("number");
    return n;
}

bool DataSet::boolValue() const {
    bool b = false;
    if (!StringUtils::s2b(value(), b)) throw TypeMismatchEx("string", "bool");
    return b;
}

double DataSet::doubleValue() const {
    double d = 0;
    if (!StringUtils::s2d(value(), d)) throw TypeMismatchEx("number");
    return d;
}

int DataSet::intValue(int def) const {
    if (!mCur || !named(mCur, "val") || !mCur->FirstChild()) return def;
    int n = def;
    return StringUtils::s2i(textOf(mCur), n) ? n : def;
}

long long DataSet::intValue(long long def) const {
    if (!mCur || !named(mCur, "val") || !mCur->FirstChild()) return def;
    long long n = def;
    return StringUtils::s2i64(textOf(mCur), n) ? n : def;
}

bool DataSet::boolValue(bool def) const {
    if (!mCur || !named(mCur, "val") || !mCur->FirstChild()) return def;
    bool b = def;
    return StringUtils::s2b(textOf(mCur), b) ? b : def;
}

void DataSet::setValue(const std::string& text) {
    requireKind(VAL);
    TiXmlNode* textNode = mCur->FirstChild();
    if (!textNode || !textNode->ToText()) throw NullValueAccessEx();
    DataSet copy, element, list;
    // Asked before the text changes, because copy has to capture the element with its old key;
    // updateIndex then erases the old entry and adds the new one.
    bool keyMoves = primaryKeyNeedsUpdate(copy, element, list, nullptr);
    textNode->SetValue(text);
    if (keyMoves && list != NullDataSet) list.updateIndex(&element, &copy);
}

// For an object the iterator runs over the `att` elements, whose id is the member name; for a list
// it runs over the elements themselves.
DataSet::Iterator DataSet::begin() const {
    requireNotNull();
    if (isType(VAL)) throw DBException("Can't iterate over scalar value");
    return Iterator(mRoot, mCur->FirstChildElement());
}

// -------------------------------------------------------- Lists and index

int DataSet::add(DataSet value, int index, bool noUUID) {
    requireNotNull();
    if (value == NullDataSet) throw NullValueAccessEx();
    requireKind(LIST);
    // The value is copied into the list; the caller's handle keeps pointing at its own tree.
    // Unless noUUID is set, an object without a UUID gets one written into that original too,
    // before the copy is made.
    if (noUUID)
        mCur->SetAttribute("noUUID", "1");
    else if (value.isType(OBJ))
        value.generateUUIDIndexed();
    TiXmlElement* copy;
    int position;
    // Index 0 on an empty list means append, since getChildByIdx would throw there. Appending to a
    // list of three returns 3; inserting at 1 puts the copy ahead of the old element 1 and returns
    // 1.
    if (index < 0 || (index == 0 && !mCur->FirstChildElement())) {
        DataSetTree* tree = DataSetTree::of(mRoot);
        position = tree ? tree->childCount(mCur) : countChildren(mCur);
        copy = insertCopy(mCur, nullptr, value);
    } else {
        copy = insertCopy(mCur, getChildByIdx(mCur, index), value);
        position = index;
    }
    DataSet added = handle(copy);
    updateIndex(&added, nullptr);
    return position;
}

// Elements are copied one at a time through add, so other keeps its own, and a duplicate key makes
// add throw.
void DataSet::mergeLists(DataSet& other) {
    requireNotNull();
    if (other == NullDataSet) throw NullValueAccessEx();
    requireKind(LIST);
    for (Iterator it = other.begin(); !it.atEnd(); ++it) add(*it, -1, false);
}

void DataSet::createIndex(const char* key, const char* unique, bool caseSensitiveKeys) {
    requireKind(LIST);
    DataSetTree* tree = DataSetTree::of(mRoot);
    if (!tree) return;
    if (key) mCur->SetAttribute(kKey, key);
    if (unique) mCur->SetAttribute(kUnique, unique);
    tree->attachIndex(mCur, caseSensitiveKeys);
}

// typeData is the class of an object but the primary key of a list; null removes it. With reindex
// the present elements are entered one by one, and two with the same key make updateIndex throw.
void DataSet::setTypeData(const char* typeData, bool reindex) {
    requireNotNull();
    if (isType(OBJ)) {
        if (typeData) mCur->SetAttribute(CLASS_ATTRIBUTE, typeData);
        else mCur->RemoveAttribute(CLASS_ATTRIBUTE);
        return;
    }
    if (!isType(LIST)) throw TypeMismatchEx(getType(), "obj or list");
    if (typeData) mCur->SetAttribute(kKey, typeData);
    else mCur->RemoveAttribute(kKey);
    DataSetTree* tree = DataSetTree::of(mRoot);
    if (!tree) return;
    tree->attachIndex(mCur, false);
    if (!reindex) return;
    for (TiXmlElement* c = mCur->FirstChildElement(); c; c = c->NextSiblingElement()) {
        DataSet added = handle(c);
        updateIndex(&added, nullptr);
    }
}

void DataSet::updateIndex(DataSet* added, DataSet* removed, bool) {
    DataSetIndexes* idx = indexes();
    if (!idx) return;
    const char* key = mCur->Attribute(kKey);
    const char* unique = mCur->Attribute(kUnique);

    // Removal comes first so that an element can be replaced by one with the same key: with "a"
    // for "a" the old entry is gone before emplace, which would otherwise report a duplicate.
    // removed has to be a clone, as replaceChild and removeChild have freed the real element by
    // now.
    if (removed && *removed != NullDataSet) {
        if (key) {
            // An empty key attribute means the elements are scalars and their own text is the key.
            DataSet old = *key ? removed->getPathNoThrow(key) : *removed;
            if (old != NullDataSet && old.isType(VAL)) idx->keyIndex.erase(old.value());
        }
        if (const char* uuid = removed->getUUIDstr()) idx->uuidIndex.erase(uuid);
        if (unique) {
            DataSet old = removed->getPathNoThrow(unique);
            if (old != NullDataSet && old.isType(VAL)) idx->uniqueIndex.erase(old.value());
        }
    }
    if (!added || *added == NullDataSet) return;
    if (key) {
        // An element without its key is refused, while one without the unique field is simply not
        // entered in that index.
        DataSet keyHandle = *key ? added->get(key) : *added;
        if (keyHandle == NullDataSet) throw NoSuchAttributeEx("Primary Key");
        std::string keyText = keyHandle.value();
        if (!idx->keyIndex.emplace(keyText, added->mCur).second) {
            DlogFunc(DLOG_DEBUG, "updateIndex: duplicate primary key\n");
            DlogFunc(DLOG_DEBUG, "pkey: %s\n", key);
            DlogFunc(DLOG_DEBUG, "value: %s\n", keyText.c_str());
            TiXmlElement* first = mCur->FirstChildElement();
            if (first && first->Attribute(CLASS_ATTRIBUTE))
                DlogFunc(DLOG_DEBUG, "class: %s\n", first->Attribute(CLASS_ATTRIBUTE));
            if (dbTrace()) {
                for (const auto& entry : idx->keyIndex)
                    fprintf(stderr, "%s\t%p\n", entry.first.c_str(),
                            static_cast<void*>(entry.second));
                printXML();
            }
            throw DuplicateElementEx(key, keyText);
        }
    }
    if (unique) {
        DataSet u = added->getPathNoThrow(unique);
        if (u != NullDataSet && u.isType(VAL)) {
            std::string uniqueText = u.value();
            if (!idx->uniqueIndex.emplace(uniqueText, added->mCur).second) {
                DlogFunc(DLOG_DEBUG, "updateIndex: duplicate unique field %s value %s\n", unique,
                         uniqueText.c_str());
                if (dbTrace()) printXML();
                throw DuplicateElementEx(unique, uniqueText);
            }
        }
    }
    if (const char* uuid = added->getUUIDstr()) {
        if (!idx->uuidIndex.emplace(uuid, added->mCur).second)
            throw DBException((std::string("Duplicate UUID ") + uuid).c_str());
    }
}

const char* DataSet::getPrimaryKey() const { return keyField(); }

const char* DataSet::getUniqueField() const {
    return indexes() ? mCur->Attribute(kUnique) : nullptr;
}

bool DataSet::hasIndexes() const { return indexes() != nullptr; }

// The index itself stays attached, so UUID lookup keeps working while keyField now answers null
// and steps into the list count as UUIDs or positions.
void DataSet::resetPrimaryKey() {
    requireNotNull();
    mCur->RemoveAttribute(kKey);
}

// Tells whether member is the key field of the list this object directly sits in. copy and list
// are filled only on true, with copy taken before the caller's change so the old key can be
// dropped.
bool DataSet::isAttributePrimaryKey(DataSet& copy, DataSet& list, const char* member) const {
    if (!mCur || !member || !named(mCur, "obj")) return false;
    TiXmlNode* parent = mCur->Parent();
    if (!parent || !parent->ToElement()) return false;
    DataSet parentList = handle(parent->ToElement());
    const char* key = parentList.isArray() ? parentList.keyField() : nullptr;
    if (!key || strcmp(key, member) != 0) return false;
    copy = clone();
    list = parentList;
    return true;
}

// Finds the keyed list whose index depends on this handle, in three forms: an object whose named
// member is about to change, a scalar that is itself a list element, and a scalar held by an
// object's member. element then is what the index entry points at.
bool DataSet::primaryKeyNeedsUpdate(DataSet& copy, DataSet& element, DataSet& list,
                                    const char* member) const {
    if (!mCur) return false;
    if (member && isAttributePrimaryKey(copy, list, member)) {
        element = *this;
        return true;
    }
    if (!named(mCur, "val")) return false;
    TiXmlNode* parentNode = mCur->Parent();
    TiXmlElement* parent = parentNode ? parentNode->ToElement() : nullptr;
    if (!parent) return false;
    if (named(parent, "list")) {
        if (!handle(parent).keyField()) return false;
        copy = DataSet(textOf(mCur));
        element = *this;
        list = handle(parent);
        return true;
    }
    const char* memberName = named(parent, kAtt) ? parent->Attribute(kId) : nullptr;
    TiXmlNode* objNode = parent->Parent();
    if (!memberName || !objNode || !objNode->ToElement()) return false;
    DataSet obj = handle(objNode->ToElement());
    if (!obj.isAttributePrimaryKey(copy, list, memberName)) return false;
    element = obj;
    return true;
}

// ------------------------------------------------------------------- UUIDs

bool DataSet::generateUUID() {
    requireNotNull();
    if (mCur->Attribute(UUID_ATTRIBUTE)) return false;
    mCur->SetAttribute(UUID_ATTRIBUTE, uuidString().stringVal());
    return true;
}

bool DataSet::hasUUID() const { return getUUIDstr() != nullptr; }

const char* DataSet::getUUIDstr() const {
    return mCur ? mCur->Attribute(UUID_ATTRIBUTE) : nullptr;
}

void DataSet::changeUUID(const char* text) {
    requireNotNull();
    mCur->SetAttribute(UUID_ATTRIBUTE, text ? text : "");
}

void DataSet::resetUUID() {
    requireNotNull();
    mCur->RemoveAttribute(UUID_ATTRIBUTE);
}

std::string DataSet::getUUIDBase64() const {
    const char* text = getUUIDstr();
    std::string b64 = uuidString(text ? text : "").base64();
    // Drops the padding and swaps "/" for "_", so the result can stand as a single path step.
    b64 = b64.substr(0, b64.find('='));
    return StringUtils::replaceChar(b64, '/', '_');
}

// ------------------------------------------------------------------- Paths

namespace {
// A null path gives no steps, and get then returns the handle it was called on.
void splitPath(const char* path, std::vector<std::string>& steps) {
    steps.reserve(10);
    if (path) StringUtils::tokenize(path, steps, "/");
}
}  // namespace

DataSet DataSet::step(const std::string& s) const {
    requireNotNull();
    if (isArray()) {
        // In a keyed list the step is a key, then a UUID, but not a position: "2" finds the
        // element with key "2", not the third one.
        if (const char* key = keyField()) {
            DataSetIndexes* idx = indexes();
            auto found = idx->keyIndex.find(s);
            if (found != idx->keyIndex.end()) return handle(found->second);
            found = idx->uuidIndex.find(s);
            if (found != idx->uuidIndex.end()) return handle(found->second);
            throw NoSuchKeyEx(key, s);
        }
        // A UUID without a match gives a null handle here rather than an exception; a further step
        // on it throws.
        if (uuidString::isUUID(s.c_str())) return getByUUID(s.c_str());
        int position = 0;
        if (StringUtils::s2i(s, position)) return getIndex(position);
        throw TypeMismatchEx("string", "int or UUID or primaryKey");
    }
    return getAttribute(s.c_str());
}

DataSet DataSet::get(const char* path) const {
    requireNotNull();
    std::vector<std::string> steps;
    splitPath(path, steps);
    return advancePath(steps, steps.size());
}

DataSet DataSet::get(const std::string& path) const { return get(path.c_str()); }

DataSet DataSet::get(std::vector<std::string>& steps) const {
    return advancePath(steps, steps.size());
}

DataSet DataSet::advancePath(std::vector<std::string>& steps, unsigned count) const {
    requireNotNull();
    DataSet cur = *this;
    // With "users/3/name" on an object whose users list has no key, this takes the member users,
    // its fourth element, then that element's member name. A smaller count stops early, as remove
    // does to reach the owner of the last step.
    for (unsigned i = 0; i < count && i < steps.size(); ++i) cur = cur.step(steps[i]);
    return cur;
}

// The number goes in as text, so it is a key in a keyed list, a position in one without a key and
// a member name in an object.
DataSet DataSet::getByKey(int n) const {
    std::vector<std::string> steps{StringUtils::i2s(n)};
    return advancePath(steps, 1);
}

DataSet DataSet::getSubPath(const char* path, unsigned n) const {
    std::vector<std::string> steps;
    splitPath(path, steps);
    // For "a/b/c" and n 1 the walk covers b and c; with n equal to the number of steps it stays on
    // this handle.
    if (steps.size() < n) throw InvalidAttributeEx("");
    steps.erase(steps.begin(), steps.begin() + n);
    return advancePath(steps, steps.size());
}

// A missing path, a wrong kind on the way and a member holding null all come back as the null data
// set.
DataSet DataSet::getPathNoThrow(const std::string& path) const {
    try {
        return get(path);
    } catch (const std::exception&) {
        return NullDataSet;
    }
}

DataSet DataSet::get(int i) const { return getIndex(i); }

DataSet DataSet::getIndex(int i) const {
    requireKind(LIST);
    return handle(getChildByIdx(mCur, i));
}

// True also for a member that holds null, for which getAttribute returns a null handle.
bool DataSet::isExist(const char* name) const {
    requireKind(OBJ);
    return getAttributeByNameImpl(mCur, name) != nullptr;
}

DataSet DataSet::getAttribute(const char* name) const {
    requireKind(OBJ);
    return handle(getAttributeByName(mCur, name));
}

TiXmlElement* DataSet::getAttributeByName(TiXmlElement* obj, const char* name) {
    TiXmlElement* att = getAttributeByNameImpl(obj, name);
    if (!att) throw NoSuchAttributeEx(name ? name : "");
    return att;
}

TiXmlElement* DataSet::getAttributeByNameImpl(TiXmlElement* obj, const char* name) {
    if (!obj || !name) return nullptr;
    for (TiXmlElement* att = obj->FirstChildElement(kAtt); att;
         att = att->NextSiblingElement(kAtt)) {
        const char* id = att->Attribute(kId);
        if (id && strcmp(id, name) == 0) return att;
    }
    return nullptr;
}

// Only a missing member is covered: on a null handle or a non-object isExist still throws.
// memberOrNull accepts a null object as well.
DataSet DataSet::getAttributeNoThrow(const std::string& name) const {
    return isExist(name.c_str()) ? get(name) : NullDataSet;
}

DataSet DataSet::memberOrNull(const DataSet& object, const char* name) {
    return object == NullDataSet ? NullDataSet : object.getAttributeNoThrow(name);
}

// The getOptional methods leave out untouched and return false when the member is missing or null,
// but a present value of the wrong kind or form throws.
bool DataSet::getOptionalIntVal(const std::string& name, int& out) const {
    DataSet v = getAttributeNoThrow(name);
    if (v == NullDataSet) return false;
    out = v.intValue();
    return true;
}

bool DataSet::getOptionalInt64Val(const std::string& name, long long& out) const {
    DataSet v = getAttributeNoThrow(name);
    if (v == NullDataSet) return false;
    out = v.int64Value();
    return true;
}

bool DataSet::getOptionalStringVal(const std::string& name, std::string& out) const {
    DataSet v = getAttributeNoThrow(name);
    if (v == NullDataSet) return false;
    out = v.value();
    return true;
}

bool DataSet::getOptionalBoolVal(const std::string& name, bool& out) const {
    DataSet v = getAttributeNoThrow(name);
    if (v == NullDataSet) return false;
    out = v.boolValue();
    return true;
}

bool DataSet::getBoolValueIfExist(const std::string& name, bool def) const {
    DataSet v = getAttributeNoThrow(name);
    return v == NullDataSet ? def : v.boolValue(def);
}

void* DataSet::getObject(const char* name) const {
    DataSet v = getAttribute(name);
    if (v == NullDataSet) return nullptr;
    // The pointer comes from the side table and not from parsing the text, so text read from
    // elsewhere cannot turn into a pointer.
    DataSetTree* tree = DataSetTree::of(mRoot);
    void* object = tree ? tree->objectLink(v.mCur) : nullptr;
    // The text must still be the one setObject wrote: a later setValue
    // breaks the link rather than redirecting it.
    if (!object || !v.isType(VAL) ||
        StringUtils::i642s(static_cast<long long>(reinterpret_cast<intptr_t>(object))) !=
            v.value()) {
        DlogFunc(DLOG_WARNING, "getObject: member %s holds no object of this process\n",
                 name ? name : "");
        return nullptr;
    }
    return object;
}

DataSet DataSet::setObject(const char* name, void* p) {
    DataSet text(static_cast<long long>(reinterpret_cast<intptr_t>(p)));
    DataSet placed = setAttribute(name, text);
    DataSetTree* tree = DataSetTree::of(mRoot);
    // The link must go to the placed copy, since the local text's tree goes away on return.
    if (tree) tree->setObjectLink(placed.mCur, p);
    return placed;
}

DataSet DataSet::setAttribute(const char* name, DataSet value) {
    requireNotNull();
    if (!name || !*name) throw InvalidAttributeEx(name ? name : "");
    requireKind(OBJ);
    TiXmlElement* old = getAttributeByNameImpl(mCur, name);
    // Setting a member to its own current value would destroy the element the caller's handle
    // points at, so nothing is done.
    if (old && value != NullDataSet && old->FirstChildElement() == value.mCur) {
        DlogFunc(DLOG_DEBUG, "trying to set a DataSet on itself, attribute name: %s\n", name);
        return value;
    }
    DataSet before, list;
    bool keyed = isAttributePrimaryKey(before, list, name);
    // The new member is built before the old one goes: value may live
    // inside the member it replaces.
    TiXmlElement* att = newElement(kAtt);
    att->SetAttribute(kId, name);
    mCur->LinkEndChild(att);
    // With a null value the `att` stays empty, which is how a null member is stored. A replaced
    // member moves to the end of the object.
    TiXmlElement* copy = value != NullDataSet ? insertCopy(att, nullptr, value) : nullptr;
    if (old) destroyChild(mCur, old);
    if (keyed) {
        DataSet self = *this;
        list.updateIndex(&self, &before);
    }
    return handle(copy);
}

const char* DataSet::verifyPrimaryKey(const char* key) const {
    requireKind(LIST);
    const char* field = keyField();
    if (!field)
        throw DBException(
            (std::string("Can't access a list with no primary key by name - ") + (key ? key : ""))
                .c_str());
    return field;
}

// Falls back from keys to UUIDs, so either text finds the element. A miss throws NoSuchKeyEx with
// mustExist and otherwise gives a null handle; a null key is looked up as empty text.
DataSet DataSet::getByPrimaryKey(const char* key, bool mustExist) const {
    const char* field = verifyPrimaryKey(key);
    std::string k = key ? key : "";
    DataSetIndexes* idx = indexes();
    auto found = idx->keyIndex.find(k);
    if (found != idx->keyIndex.end()) return handle(found->second);
    found = idx->uuidIndex.find(k);
    if (found != idx->uuidIndex.end()) return handle(found->second);
    if (mustExist) throw NoSuchKeyEx(field, k);
    return DataSet(mRoot, nullptr);
}

DataSet DataSet::findByPrimaryKey(const char* key) const { return getByPrimaryKey(key, false); }

DataSet DataSet::getByUUID(const char* uuid) const {
    requireKind(LIST);
    if (!uuid) return DataSet(mRoot, nullptr);
    if (DataSetIndexes* idx = indexes()) {
        auto found = idx->uuidIndex.find(uuid);
        return handle(found == idx->uuidIndex.end() ? nullptr : found->second);
    }
    // A list read without index building: scan the attributes.
    for (TiXmlElement* c = mCur->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char* u = c->Attribute(UUID_ATTRIBUTE);
        if (u && strcasecmp(u, uuid) == 0) return handle(c);
    }
    return DataSet(mRoot, nullptr);
}

DataSet DataSet::getDataFromList(DataSet list, DataSet element, bool listIsEmpty, bool byUUID,
                                 const char* keyField) {
    if (listIsEmpty) return NullDataSet;
    if (byUUID) {
        const char* uuid = element.getUUIDstr();
        return uuid ? list.getByUUID(uuid) : NullDataSet;
    }
    if (!keyField) return NullDataSet;
    return list.findByPrimaryKey(element.getAttribute(keyField).value());
}

DataSet DataSet::set(int i, DataSet value) {
    requireNotNull();
    if (value == NullDataSet) throw NullValueAccessEx();
    requireKind(LIST);
    if (value.isType(OBJ)) value.generateUUIDIndexed();
    replaceChild(getChildByIdx(mCur, i), value);
    // The returned handle is the caller's value, not the copy now in the list, so later edits
    // through it do not reach the list.
    return value;
}

DataSet DataSet::setByPrimaryKey(const char* key, DataSet& value) {
    if (value == NullDataSet) throw NullValueAccessEx();
    if (value.isType(OBJ) && value.generateUUIDIndexed() && dbTrace())
        DlogFunc(DLOG_DEBUG, "setByPrimaryKey: UUID changed for value %s\n", key ? key : "");
    DataSet target = getByPrimaryKey(key, true);
    // value may carry a different key than the one replaced: with key "a" and a value keyed "b",
    // replaceChild drops the entry "a" and adds "b".
    return setElem(target.mCur, value);
}

DataSet DataSet::setByUUID(const char* uuid, DataSet& value) {
    if (value == NullDataSet) throw NullValueAccessEx();
    if (value.isType(OBJ) && value.generateUUIDIndexed())
        DlogFunc(DLOG_WARNING, "setByUUID: UUID changed for value %s\n", uuid ? uuid : "");
    DataSet target = getByUUID(uuid);
    return setElem(target.mCur, value);
}

DataSet DataSet::setElem(TiXmlElement* child, DataSet& value) {
    if (!child || value == NullDataSet) throw NullValueAccessEx();
    requireKind(LIST);
    replaceChild(child, value);
    return value;
}

DataSet DataSet::set(const char* path, DataSet value) {
    requireNotNull();
    std::vector<std::string> steps;
    splitPath(path, steps);
    return set(steps, value);
}

DataSet DataSet::set(std::vector<std::string>& steps, DataSet value) {
    requireNotNull();
    // An empty path replaces the element this handle is on, which therefore needs a parent
    // element. The handle moves to the copy, as the old element is freed; other handles on it are
    // dead.
    if (steps.empty()) {
        TiXmlNode* parentNode = mCur->Parent();
        TiXmlElement* parent = parentNode ? parentNode->ToElement() : nullptr;
        if (!parent) throw InvalidAttributeEx("\"\"");
        if (value == NullDataSet) throw NullValueAccessEx();
        DataSet old = clone();
        TiXmlElement* replaced = mCur;
        TiXmlElement* copy = insertCopy(parent, replaced, value);
        destroyChild(parent, replaced);
        mCur = copy;
        if (named(parent, "list")) handle(parent).updateIndex(this, &old);
        return handle(copy);
    }
    DataSet cur = *this;
    // Walks up to the last step but one. Missing or null object members are created as empty
    // objects, so "a/b/c" on an empty object makes a and b before c is set; list elements are not
    // created.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        const std::string& s = steps[i];
        cur.requireNotNull();
        if (cur.isArray()) {
            if (cur.keyField()) {
                cur = cur.getByPrimaryKey(s.c_str(), true);
            } else if (uuidString::isUUID(s.c_str())) {
                cur = cur.getByUUID(s.c_str());
            } else {
                int position = 0;
                if (!StringUtils::s2i(s, position)) throw TypeMismatchEx("string", "int");
                cur = cur.getIndex(position);
            }
            continue;
        }
        cur.requireKind(OBJ);
        TiXmlElement* att = getAttributeByNameImpl(cur.mCur, s.c_str());
        if (att && att->FirstChildElement())
            cur = cur.handle(att->FirstChildElement());
        else
            cur = cur.setAttribute(s.c_str(), DataSet(OBJ));
    }
    const std::string& last = steps.back();
    cur.requireNotNull();
    if (cur.isArray()) {
        if (cur.keyField()) return cur.setByPrimaryKey(last.c_str(), value);
        if (uuidString::isUUID(last.c_str())) return cur.setByUUID(last.c_str(), value);
        int position = 0;
        if (!StringUtils::s2i(last, position)) throw TypeMismatchEx("string", "int");
        return cur.set(position, value);
    }
    // This reserved name sets the object's class attribute from the text of value instead of
    // adding a member.
    if (last == "__class__") {
        if (cur.isType(VAL)) throw TypeMismatchEx("val", "obj or list");
        cur.setTypeData(value.value(), false);
        return cur;
    }
    return cur.setAttribute(last.c_str(), value);
}

int DataSet::add(std::vector<std::string>& steps, DataSet value, int index) {
    if (value == NullDataSet) throw NullValueAccessEx();
    return advancePath(steps, steps.size()).add(value, index, false);
}

// ------------------------------------------------------ Queries, filters

DataSet DataSet::query(const std::string& text) {
    requireKind(LIST);
    DataSet result(LIST);
    if (!mCur->FirstChildElement()) return result;
    std::string field;
    std::string wanted = text;
    size_t eq = text.find('=');
    const char* key = keyField();
    // "name=bob" is split into field name and wanted bob. Text without "=", or starting with it,
    // is taken whole and compared with the key if there is one.
    if (eq != std::string::npos && eq != 0) {
        field = text.substr(0, eq);
        wanted = text.substr(eq + 1);
    } else if (key) {
        field = key;
    }
    // The key field goes through the index, giving at most one element; as getByPrimaryKey also
    // accepts UUIDs, a UUID matches too.
    if (key && field == key) {
        DataSet match;
        try {
            match = getByPrimaryKey(wanted.c_str(), true);
        } catch (const DBException& e) {
            if (dbTrace()) DlogFunc(DLOG_DEBUG, "%s", e.what());
            return result;
        }
        result.add(match, -1, false);
        return result;
    }
    for (TiXmlElement* c = mCur->FirstChildElement(); c; c = c->NextSiblingElement()) {
        DataSet element = handle(c);
        DataSet candidate;
        // Scalars are compared by their own text whatever the field; an object is passed over when
        // there is no field to compare.
        if (named(c, "val"))
            candidate = element;
        else if (!field.empty())
            candidate = element.get(field);
        if (candidate == NullDataSet) continue;
        if (wanted == candidate.value()) result.add(element, -1, false);
    }
    return result;
}

DataSet DataSet::querySingle(const std::string& text) {
    DataSet result = query(text);
    TiXmlElement* first = result.mCur->FirstChildElement();
    if (!first) return NullDataSet;
    if (first->NextSiblingElement())
        throw DBException(("Multiple results match filter " + text).c_str());
    // The handle shares ownership of the result tree, so the element outlives the local result. It
    // is a copy: edits to it do not reach this list.
    return result.handle(first);
}

// Edits the list in place and keeps an element only if it matches each filter; with no filters the
// list is unchanged.
void DataSet::filter(DataSet filters) {
    requireKind(LIST);
    std::vector<Filter> parsed;
    for (Iterator it = filters.begin(); !it.atEnd(); ++it) parsed.emplace_back(*it);
    for (Iterator it = begin(); !it.atEnd();) {
        bool kept = true;
        for (Filter& f : parsed) {
            if (!f.matches(*it)) {
                kept = false;
                break;
            }
        }
        if (kept)
            ++it;
        else
            it = removeElem(it);
    }
}

DataSet::Iterator DataSet::removeElem(const Iterator& it) {
    TiXmlElement* child = it.element();
    if (!child) throw NullValueAccessEx();
    requireNotNull();
    if (child->Parent() != mCur)
        throw DBException("removeElem: trying to delete a child from the wrong parent");
    Iterator next(mRoot, child->NextSiblingElement());
    removeChild(child);
    return next;
}

DataSet DataSet::advancedQuery(DataSet query, bool& truncated) {
    requireKind(LIST);
    truncated = false;
    // Works on a clone, so this list stays whole. The order matters: of ten elements, filters may
    // leave six, startFrom 2 drops two of these, and countLimit 3 keeps three of the remaining
    // four and sets truncated.
    DataSet result = clone();
    DataSet filters = query.getAttributeNoThrow("filters");
    if (filters != NullDataSet) result.filter(filters);
    if (query.isExist("startFrom")) {
        // A startFrom that is no number counts as 0, whereas a countLimit that is no number
        // throws.
        int skip = query.getAttribute("startFrom").intValue(0);
        for (Iterator it = result.begin(); skip > 0 && !it.atEnd(); --skip)
            it = result.removeElem(it);
    }
    DataSet limitValue = query.getAttributeNoThrow("countLimit");
    if (limitValue != NullDataSet) {
        int limit = limitValue.intValue();
        // A negative limit means no limit; 0 empties a filled list and reports it as truncated.
        if (limit >= 0 && !result.isEmptyList()) {
            Iterator it = result.begin();
            for (int kept = 0; kept < limit && !it.atEnd(); ++kept) ++it;
            if (!it.atEnd()) truncated = true;
            while (!it.atEnd()) it = result.removeElem(it);
        }
    }
    return result;
}

bool DataSet::listLenGreaterThan(int n) const {
    if (isEmptyList()) return n < 0;
    if (n == 0) return true;
    // Counting stops at n + 1 elements: for n 3 and a list of a thousand only four are visited,
    // and 4 > 3 settles it.
    return traverseListUntil(n) > n;
}

bool DataSet::listLenEquals(int n) const {
    if (isEmptyList()) return n == 0;
    if (n == 0) return false;
    return traverseListUntil(n) == n;
}

int DataSet::traverseListUntil(int n) const {
    if (isEmptyList()) return 0;
    int count = 0;
    for (const TiXmlElement* c = mCur->FirstChildElement(); c; c = c->NextSiblingElement()) {
        ++count;
        if (count >= n + 1) break;
    }
    return count;
}

// ----------------------------------------------- Copy, removal, comparison

DataSet DataSet::clone() const {
    if (!mCur) return DataSet();
    TiXmlNode* copy = mCur->Clone();
    if (!copy || !copy->ToElement()) throw DBException("Failed to copy an element");
    DataSet result(copy->ToElement());
    DataSetTree::of(result.mRoot)->copyExtras(DataSetTree::of(mRoot), mCur, result.mCur);
    return result;
}

DataSet DataSet::remove(const char* name) {
    requireKind(OBJ);
    TiXmlElement* att = getAttributeByName(mCur, name);
    TiXmlNode* attCopy = att->Clone();
    // attCopy becomes the root and the result rests on the value inside it; the extras are
    // therefore copied for the whole `att`, not for the value alone.
    DataSet result(attCopy->ToElement());
    DataSetTree::of(result.mRoot)->copyExtras(DataSetTree::of(mRoot), att, attCopy->ToElement());
    destroyChild(mCur, att);
    return result;
}

DataSet DataSet::remove(int index) {
    requireKind(LIST);
    return removeChild(getChildByIdx(mCur, index));
}

DataSet DataSet::removeByPrimaryKey(const char* key) {
    DataSet target = getByPrimaryKey(key, true);
    return removeChild(target.mCur);
}

DataSet DataSet::removeByUUID(const char* uuid) {
    DataSet target = getByUUID(uuid);
    if (target == NullDataSet) throw NullValueAccessEx();
    return removeChild(target.mCur);
}

DataSet DataSet::removeByName(const char* name) {
    requireKind(LIST);
    // With a key the removed element itself is returned, without one a list of the removed
    // scalars, since several may share the text. Objects are not looked at in that case.
    if (keyField()) return removeByPrimaryKey(name);
    DlogFunc(DLOG_DEBUG, "removeByName for '%s' is done without an index\n", name ? name : "");
    DataSet result(LIST);
    for (TiXmlElement* c = mCur->FirstChildElement(); c;) {
        TiXmlElement* next = c->NextSiblingElement();
        if (named(c, "val") && name && strcmp(textOf(c), name) == 0)
            result.add(removeChild(c), -1, false);
        c = next;
    }
    return result;
}

DataSet DataSet::remove(std::vector<std::string> path) {
    requireNotNull();
    if (path.empty()) throw InvalidAttributeEx("");
    // Walks to the owner of the last step, which is then read as step does: key first in a keyed
    // list, else UUID, else position.
    DataSet owner = advancePath(path, path.size() - 1);
    const std::string& last = path.back();
    owner.requireNotNull();
    if (!owner.isArray()) return owner.remove(last.c_str());
    if (owner.keyField()) return owner.removeByPrimaryKey(last.c_str());
    if (uuidString::isUUID(last.c_str())) return owner.removeByUUID(last.c_str());
    int position = 0;
    if (StringUtils::s2i(last, position)) return owner.remove(position);
    throw TypeMismatchEx("string", "int");
}

DataSet::Iterator DataSet::remove(const Iterator& it) {
    requireKind(LIST);
    if (it.root() != mRoot.get()) throw DBException("Illegal erase by iterator");
    TiXmlElement* child = it.element();
    if (!child) throw NullValueAccessEx();
    if (child->Parent() != mCur) throw DBException("Illegal erase by iterator");
    Iterator next(mRoot, child->NextSiblingElement());
    removeChild(child);
    return next;
}

DataSet DataSet::set(const Iterator& it, DataSet value) {
    requireNotNull();
    if (value == NullDataSet) throw NullValueAccessEx();
    requireKind(LIST);
    if (value.isType(OBJ)) value.generateUUIDIndexed();
    TiXmlElement* child = it.element();
    if (!child) throw NullValueAccessEx();
    if (child->Parent() != mCur)
        throw DBException("set: trying to set a child from the wrong parent");
    // This destroys the element under the iterator, which must not be used again.
    replaceChild(child, value);
    return value;
}

int DataSet::numAtrributes() const {
    requireKind(OBJ);
    int n = 0;
    // Members holding null are counted too, as their empty `att` is still there.
    for (const TiXmlElement* a = mCur->FirstChildElement(kAtt); a;
         a = a->NextSiblingElement(kAtt))
        ++n;
    return n;
}
