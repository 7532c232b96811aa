/*
 * Compares data-set trees by recursion: values by text, objects member by member through their
 * ids, and lists by finding a partner for an element and comparing the two. equal needs a match in
 * both directions, while contains looks from other into data and ignores what data has in
 * addition. getDifferences and compareLists build on equal to report what changed, and the join
 * uses the same primary-key lookup to line up lists. Lists must carry a primary key wherever
 * objects are paired by key.
 */
#include "db/DataSetCompare.h"

#include "db/DBException.h"

#include <tinyxml.h>

#include <cstring>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

namespace {

const char* const kAtt = "att";
const char* const kId = "id";

// Finds the partner of a value text in a list: through the primary-key
// index of a keyed list, else the first `val` with the same bytes. With
// consume, a partner is used once, so duplicates are matched by count.
class ValuePartners {
public:
    explicit ValuePartners(const DataSet& list) : mList(list) {}

    // In a keyed list a repeated text finds the same element again, so mTaken remembers the used
    // ones and a failed insert means no partner is left. In an unkeyed list the next counter does
    // this: matching a, a, b against a, b, b, the second a finds next at 1 with one element stored
    // and gets null.
    DataSet find(const std::string& text, bool consume) {
        if (mList.getPrimaryKey()) {
            DataSet partner = mList.findByPrimaryKey(text.c_str());
            if (partner != DataSet::NullDataSet && consume &&
                !mTaken.insert(partner.element()).second)
                return DataSet::NullDataSet;
            return partner;
        }
        // Put off until the first unkeyed lookup, so lists of objects never pay for the text map.
        // The scan runs once; elements added to the list afterwards are not seen.
        if (!mScanned) scan();
        auto found = mByText.find(text);
        if (found == mByText.end() || found->second.next >= found->second.elements.size())
            return DataSet::NullDataSet;
        DataSet partner = found->second.elements[found->second.next];
        if (consume) ++found->second.next;
        return partner;
    }

private:
    struct Occurrences {
        std::vector<DataSet> elements;
        // Position of the first element not yet consumed; it stays 0 when the caller does not
        // consume.
        size_t next = 0;
    };

    void scan() {
        mScanned = true;
        for (DataSet::Iterator it = mList.begin(); !it.atEnd(); ++it) {
            DataSet element = *it;
            if (element.isType(DataSet::VAL)) mByText[element.value()].elements.push_back(element);
        }
    }

    DataSet mList;
    bool mScanned = false;
    std::unordered_map<std::string, Occurrences> mByText;
    std::unordered_set<const TiXmlElement*> mTaken;
};

// The partner of an obj by its key member; null when the member is missing
// or the other list cannot be searched by key.
DataSet keyPartner(const DataSet& element, const char* key, const DataSet& otherList) {
    DataSet keyValue = element.getAttributeNoThrow(key);
    if (keyValue == DataSet::NullDataSet || !otherList.getPrimaryKey()) return DataSet::NullDataSet;
    return otherList.findByPrimaryKey(keyValue.value());
}

// The member elements of an obj.
TiXmlElement* firstMember(const DataSet& object) {
    return object.element()->FirstChildElement(kAtt);
}
TiXmlElement* nextMember(TiXmlElement* member) { return member->NextSiblingElement(kAtt); }

void requireList(const DataSet& data) {
    if (!data.isType(DataSet::LIST)) throw TypeMismatchEx(data.getType(), "list");
}

}  // namespace

// The cheap tests come first: same handle, same element name, same number of members or elements.
// The subtrees are walked after these pass, with both flags handed down unchanged.
bool equal(const DataSet& data, const DataSet& other, bool byUUID, bool caseSensitiveValues) {
    if (data == other) return true;
    // From here on a missing element on either side counts as a difference, and the calls below
    // can rely on both elements being there.
    if (!data.element() || !other.element()) return false;
    // Equal element names mean equal types, so the type tests below look at data alone and hold
    // for other too.
    if (strcmp(data.element()->Value(), other.element()->Value()) != 0) return false;
    if (data.isType(DataSet::VAL)) {
        return caseSensitiveValues ? strcmp(data.value(), other.value()) == 0
                                   : strcasecmp(data.value(), other.value()) == 0;
    }
    if (data.isType(DataSet::OBJ)) {
        // With ids unique within an object, equal counts make the one-way loop below sufficient;
        // without this test {a} would equal {a, b}.
        if (data.numAtrributes() != other.numAtrributes()) return false;
        if (byUUID) {
            // Symmetric: a UUID on either side must be matched on the other.
            const char* mine = data.getUUIDstr();
            const char* theirs = other.getUUIDstr();
            if ((mine || theirs) && !(mine && theirs && strcmp(mine, theirs) == 0)) return false;
        }
        for (TiXmlElement* a = firstMember(data); a; a = nextMember(a)) {
            TiXmlElement* b = DataSet::getAttributeByNameImpl(other.element(), a->Attribute(kId));
            if (!b) return false;
            if (!equal(data.handle(a), other.handle(b), byUUID, caseSensitiveValues)) return false;
        }
        return true;
    }
    if (!data.isType(DataSet::LIST)) return false;
    // Partners are looked up from data's side only, so a surplus in other has to be caught here:
    // [a] against [a, b] gives -1 and ends the comparison.
    if (compareListLength(data, other) != 0) return false;
    const char* key = data.getPrimaryKey();
    ValuePartners values(other);
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        DataSet partner;
        if (element.isType(DataSet::OBJ)) {
            // UUID pairing takes precedence and the primary key is then not tried for objects. An
            // obj that has nothing to be paired by leaves partner null, which makes the lists
            // differ.
            if (byUUID) {
                const char* uuid = element.getUUIDstr();
                if (uuid) partner = other.getByUUID(uuid);
            } else if (key) {
                partner = keyPartner(element, key, other);
            }
        } else {
            // Consuming the partner makes duplicates count: [a, a, b] and [a, b, b] have the same
            // length but are not equal.
            partner = values.find(element.value(), true);
        }
        if (partner == DataSet::NullDataSet) return false;
        if (!equal(element, partner, byUUID, caseSensitiveValues)) return false;
    }
    return true;
}

bool contains(const DataSet& data, const DataSet& other) {
    if (data == other) return true;
    if (!data.element() || !other.element()) return false;
    if (strcmp(data.element()->Value(), other.element()->Value()) != 0) return false;
    if (data.isType(DataSet::VAL)) return strcmp(data.value(), other.value()) == 0;
    if (data.isType(DataSet::OBJ)) {
        // Walks other's members, so additional ones in data do not matter: {a=1, b=2} contains
        // {b=2}, but not the reverse.
        for (TiXmlElement* b = firstMember(other); b; b = nextMember(b)) {
            TiXmlElement* a = DataSet::getAttributeByNameImpl(data.element(), b->Attribute(kId));
            if (!a) return false;
            if (!contains(data.handle(a), other.handle(b))) return false;
        }
        return true;
    }
    if (!data.isType(DataSet::LIST)) return false;
    // The key name comes from other, whose elements supply the key values; keyPartner also needs
    // data to have a primary key, or it finds nothing.
    const char* key = other.getPrimaryKey();
    ValuePartners values(data);
    for (DataSet::Iterator it = other.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        DataSet partner;
        if (element.isType(DataSet::OBJ)) {
            if (key) partner = keyPartner(element, key, data);
        } else {
            // Partners are not consumed here, so [a] contains [a, a].
            partner = values.find(element.value(), false);
        }
        if (partner == DataSet::NullDataSet) return false;
        if (!contains(partner, element)) return false;
    }
    return true;
}

int getDifferences(const DataSet& data, const DataSet& other, std::vector<std::string>& names,
                   bool byUUID) {
    // Cleared before the type check, so names from an earlier call do not survive a result of -1.
    names.clear();
    if (!data.element() || !other.element() || !data.isType(DataSet::OBJ) ||
        !other.isType(DataSet::OBJ))
        return -1;
    if (data == other) return 0;
    // The first pass collects members that are changed or absent in other, the second those absent
    // in data, so the passes do not report the same name twice. For {a=1, b=2} and {b=3, c=4} the
    // names are a, b, c and the result is 3.
    for (TiXmlElement* a = firstMember(data); a; a = nextMember(a)) {
        const char* id = a->Attribute(kId);
        TiXmlElement* b = DataSet::getAttributeByNameImpl(other.element(), id);
        // Values are compared without regard to case, so "On" and "on" are no difference. A null
        // id becomes an empty name because a std::string cannot be built from a null pointer.
        if (!b || !equal(data.handle(a), other.handle(b), byUUID, false))
            names.push_back(id ? id : "");
    }
    for (TiXmlElement* b = firstMember(other); b; b = nextMember(b)) {
        const char* id = b->Attribute(kId);
        if (!DataSet::getAttributeByNameImpl(data.element(), id)) names.push_back(id ? id : "");
    }
    return static_cast<int>(names.size());
}

int compareListLength(const DataSet& a, const DataSet& b) {
    bool aEmpty = a.isEmptyList();
    bool bEmpty = b.isEmptyList();
    if (aEmpty && bEmpty) return 0;
    const TiXmlElement* x = a.element()->FirstChildElement();
    const TiXmlElement* y = b.element()->FirstChildElement();
    // Steps through both lists together and stops at the end of the shorter one, so a long list is
    // not counted to its end. If one list is empty, the loop is skipped and the other counts as
    // longer.
    while (x && y) {
        x = x->NextSiblingElement();
        y = y->NextSiblingElement();
    }
    if (!x && !y) return 0;
    return x ? 1 : -1;
}

void verifyComparisonChild(TiXmlElement* element, bool byUUID) {
    // An empty list has no first child and passes the check.
    if (!element) return;
    // The empty shared_ptr owns nothing, so this handle is good only while the element's tree is
    // kept alive elsewhere.
    DataSet child(boost::shared_ptr<TiXmlElement>(), element);
    if (!child.isType(DataSet::OBJ)) throw TypeMismatchEx(child.getType(), "obj");
    if (byUUID && !child.hasUUID()) throw NoSuchAttributeEx(DataSet::UUID_ATTRIBUTE);
}

void compareLists(const DataSet& data, const DataSet& other, DataSet& added, DataSet& removed,
                  DataSet& changedOld, DataSet& changedNew, bool byUUID,
                  bool caseSensitiveValues) {
    // All arguments are checked before anything is added, so a throw from these checks leaves the
    // result lists as they were.
    if (!data.element() || !other.element() || !added.element() || !removed.element() ||
        !changedOld.element() || !changedNew.element())
        throw NullValueAccessEx();
    if (data == other) return;
    requireList(data);
    requireList(other);
    bool dataEmpty = data.isEmptyList();
    bool otherEmpty = other.isEmptyList();
    if (dataEmpty && otherEmpty) return;
    // Only the first child of each list is examined here; later children are taken to be of the
    // same kind.
    verifyComparisonChild(data.element()->FirstChildElement(), byUUID);
    verifyComparisonChild(other.element()->FirstChildElement(), byUUID);
    // An empty list may lack a primary key, since it has no elements to look up; comparison by
    // UUID needs no key at all.
    if (!byUUID &&
        ((!dataEmpty && !data.getPrimaryKey()) || (!otherEmpty && !other.getPrimaryKey())))
        throw NoSuchAttributeEx("Primary Key");
    const char* key = data.getPrimaryKey();
    // This pass finds removed and changed elements, the one over other finds added ones. With keys
    // 1, 2, 3 in data and 2, 3, 4 in other, where 2 was altered, removed gets 1, the changed lists
    // get both versions of 2, and added gets 4.
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        DataSet partner = DataSet::getDataFromList(other, element, otherEmpty, byUUID, key);
        if (partner == DataSet::NullDataSet) {
            removed.add(element, -1, false);
        } else if (!equal(element, partner, byUUID, caseSensitiveValues)) {
            changedOld.add(element, -1, false);
            changedNew.add(partner, -1, false);
        }
    }
    const char* otherKey = other.getPrimaryKey();
    for (DataSet::Iterator it = other.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        if (DataSet::getDataFromList(data, element, dataEmpty, byUUID, otherKey) ==
            DataSet::NullDataSet)
            added.add(element, -1, false);
    }
}

void compareScalarLists(const DataSet& data, const DataSet& other, DataSet& added,
                        DataSet& removed) {
    if (!data.element() || !other.element() || !added.element() || !removed.element())
        throw NullValueAccessEx();
    if (data == other) return;
    requireList(data);
    requireList(other);
    // Presence of the exact text: the reference bookkeeping keeps each
    // reference once per path, so neither "k=v" splitting nor a
    // case-insensitive key index may stand in for the text itself.
    std::unordered_set<std::string> mine, theirs;
    // Sets record presence, not number: [a, a] against [a] reports nothing, while [a, a] against
    // an empty list calls removed.add twice.
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) mine.insert((*it).value());
    for (DataSet::Iterator it = other.begin(); !it.atEnd(); ++it) theirs.insert((*it).value());
    for (DataSet::Iterator it = data.begin(); !it.atEnd(); ++it) {
        const char* text = (*it).value();
        if (!theirs.count(text)) removed.add(DataSet(text), -1, false);
    }
    for (DataSet::Iterator it = other.begin(); !it.atEnd(); ++it) {
        const char* text = (*it).value();
        if (!mine.count(text)) added.add(DataSet(text), -1, false);
    }
}

DataSet joinListsByPrimaryKey(std::vector<std::pair<std::string, DataSet>> lists) {
    if (lists.size() < 2) throw DBException("At least 2 lists are required for a join");
    // Checked for all lists before the first row is built. Empty lists are let through without a
    // key, as they are never searched.
    for (auto& entry : lists) {
        if (!entry.second.isEmptyList() && !entry.second.getPrimaryKey())
            throw DBException(("Can't join lists by primary key - list " + entry.first +
                               " doesn't contain primary key")
                                  .c_str());
    }
    DataSet result(DataSet::LIST);
    DataSet& first = lists[0].second;
    const char* key = first.getPrimaryKey();
    // The first list decides the rows: with keys 1 and 2 there and 2 and 3 in the second, the
    // result has rows for 1 and 2, the row for 1 has no match, and 3 does not appear. If the first
    // list is empty, key may be null but is not used.
    for (DataSet::Iterator it = first.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        std::string keyText = element.get(key).value();
        DataSet row(DataSet::OBJ);
        row.setAttribute(lists[0].first.c_str(), element);
        for (size_t i = 1; i < lists.size(); ++i) {
            DataSet& list = lists[i].second;
            DataSet match = list.isEmptyList() ? DataSet::NullDataSet
                                               : list.findByPrimaryKey(keyText.c_str());
            row.setAttribute(lists[i].first.c_str(), match);
        }
        result.add(row, -1, false);
    }
    return result;
}
