#pragma once
// DataSet: the value type in which configuration, status, commands, answers
// and error reports travel. A DataSet is a small handle on one element of a
// tree of TinyXML elements (`obj`, `att`, `list`, `val`); copies of the handle
// share the tree, and the last handle destroys it. Values are always inserted
// as copies. Every `list` may carry an index of primary keys, UUIDs and
// unique values, kept in the tree's side table (DataSetTree) and copied with
// the list.
//
// Threads: no lock. The share count of a tree is atomic, so handles may be
// copied and released anywhere, but one tree is read or changed by one
// thread at a time; trees cross threads as deep copies (clone).
// Handles into an element that was replaced or removed must not be used.
#include "db/DBException.h"

#include <boost/shared_ptr.hpp>

#include <istream>
#include <string>
#include <utility>
#include <vector>

class TiXmlElement;
class DataSetIndexes;
class tDateTime;

class DataSet {
public:
    enum Type { OBJ = 0, LIST = 1, VAL = 2 };

    static const char* const CLASS_ATTRIBUTE;
    static const char* const UUID_ATTRIBUTE;
    static const DataSet NullDataSet;
    // Documents from outside may nest at most this many elements deep.
    static const int MAX_XML_DEPTH = 64;

    // The XML event walk and the depth-first scan (DataSetSerializer.h,
    // DataSetVisitor.h).
    class Serializer;
    class Validator;
    class Visitor;
    class BuildIndex;

    // Walks the members of an obj or the elements of a list.
    class Iterator {
    public:
        Iterator() = default;
        Iterator(boost::shared_ptr<TiXmlElement> root, TiXmlElement* cur);
        Iterator& operator++();
        Iterator operator++(int);
        // The current element; on an `att` its value.
        DataSet operator*() const;
        bool atEnd() const { return mCur == nullptr; }
        // The member name when walking an obj.
        const char* getId() const { return mId; }
        TiXmlElement* element() const { return mCur; }
        const TiXmlElement* root() const { return mRoot.get(); }

    private:
        boost::shared_ptr<TiXmlElement> mRoot;
        TiXmlElement* mCur = nullptr;
        const char* mId = nullptr;
    };

    // Construction (document model).
    DataSet() = default;
    explicit DataSet(Type t, const char* typeData = nullptr, const char* uuid = nullptr,
                     bool caseSensitiveKeys = false);
    explicit DataSet(const char* text);
    explicit DataSet(int n);
    explicit DataSet(long long n);
    explicit DataSet(bool b);
    explicit DataSet(double d);
    explicit DataSet(const tDateTime& t);
    // Takes ownership of e, which must belong to no tree.
    explicit DataSet(TiXmlElement* e);
    // A handle on e inside the tree of root (a root taken from a DataSet).
    DataSet(boost::shared_ptr<TiXmlElement> root, TiXmlElement* e);

    bool operator==(const DataSet& other) const { return mCur == other.mCur; }
    bool operator!=(const DataSet& other) const { return mCur != other.mCur; }

    // Kinds.
    bool isType(Type t) const;
    const char* getType() const;
    const char* getClass() const;
    static const char* type2element(Type t);
    static Type element2type(const char* name);
    static bool element_is_type(const char* name, Type t);
    bool isArray() const;
    bool isArrayElement() const;
    bool isEmptyList() const;
    static TiXmlElement* getChildByIdx(TiXmlElement* parent, int i);
    typedef int (*LenFunc)(DataSet);
    static LenFunc getLenFunc();
    void printXML() const;
    TiXmlElement* element() const { return mCur; }
    // A handle on e, an element of this data set's tree reached through
    // element(), sharing the tree.
    DataSet handle(TiXmlElement* e) const { return DataSet(mRoot, e); }

    // Values.
    const char* value() const;
    const char* value(const char* def) const;
    int intValue() const;
    long long int64Value() const;
    bool boolValue() const;
    double doubleValue() const;
    int intValue(int def) const;
    long long intValue(long long def) const;
    bool boolValue(bool def) const;
    void setValue(const std::string& text);

    Iterator begin() const;

    // Lists and their index.
    int add(DataSet value, int index = -1, bool noUUID = false);
    void mergeLists(DataSet& other);
    void createIndex(const char* key, const char* unique, bool caseSensitiveKeys);
    void setTypeData(const char* typeData, bool reindex);
    void updateIndex(DataSet* added, DataSet* removed, bool unused = false);
    const char* getPrimaryKey() const;
    const char* getUniqueField() const;
    bool hasIndexes() const;
    void resetPrimaryKey();
    bool isAttributePrimaryKey(DataSet& copy, DataSet& list, const char* member) const;
    bool primaryKeyNeedsUpdate(DataSet& copy, DataSet& element, DataSet& list,
                               const char* member) const;

    // UUIDs.
    bool generateUUID();
    bool hasUUID() const;
    const char* getUUIDstr() const;
    void changeUUID(const char* text);
    void resetUUID();
    std::string getUUIDBase64() const;

    // Paths, members and look-ups.
    DataSet get(const char* path) const;
    DataSet get(const std::string& path) const;
    DataSet get(std::vector<std::string>& steps) const;
    DataSet advancePath(std::vector<std::string>& steps, unsigned count) const;
    DataSet getByKey(int n) const;
    DataSet getSubPath(const char* path, unsigned n) const;
    DataSet getPathNoThrow(const std::string& path) const;
    DataSet get(int i) const;
    DataSet getIndex(int i) const;

    bool isExist(const char* name) const;
    DataSet getAttribute(const char* name) const;
    static TiXmlElement* getAttributeByName(TiXmlElement* obj, const char* name);
    static TiXmlElement* getAttributeByNameImpl(TiXmlElement* obj, const char* name);
    DataSet getAttributeNoThrow(const std::string& name) const;
    // The object's member, or null when the object is null or has no such member.
    static DataSet memberOrNull(const DataSet& object, const char* name);
    bool getOptionalIntVal(const std::string& name, int& out) const;
    bool getOptionalInt64Val(const std::string& name, long long& out) const;
    bool getOptionalStringVal(const std::string& name, std::string& out) const;
    bool getOptionalBoolVal(const std::string& name, bool& out) const;
    bool getBoolValueIfExist(const std::string& name, bool def) const;
    // In-process object links: only a link made by setObject on this tree
    // (or carried by an in-process copy) is ever returned.
    void* getObject(const char* name) const;
    DataSet setObject(const char* name, void* p);
    DataSet setAttribute(const char* name, DataSet value);

    const char* verifyPrimaryKey(const char* key) const;
    DataSet getByPrimaryKey(const char* key, bool mustExist = true) const;
    DataSet findByPrimaryKey(const char* key) const;
    DataSet getByUUID(const char* uuid) const;
    static DataSet getDataFromList(DataSet list, DataSet element, bool listIsEmpty, bool byUUID,
                                   const char* keyField);
    DataSet set(int i, DataSet value);
    DataSet setByPrimaryKey(const char* key, DataSet& value);
    DataSet setByUUID(const char* uuid, DataSet& value);
    DataSet setElem(TiXmlElement* child, DataSet& value);
    DataSet set(const char* path, DataSet value);
    DataSet set(std::vector<std::string>& steps, DataSet value);
    int add(std::vector<std::string>& steps, DataSet value, int index = -1);

    // Queries and filters.
    DataSet query(const std::string& text);
    DataSet querySingle(const std::string& text);
    void filter(DataSet filters);
    Iterator removeElem(const Iterator& it);
    DataSet advancedQuery(DataSet query, bool& truncated);
    bool listLenGreaterThan(int n) const;
    bool listLenEquals(int n) const;
    int traverseListUntil(int n) const;

    // Copy and removal (the comparisons are in DataSetCompare.h).
    DataSet clone() const;
    DataSet remove(const char* name);
    DataSet remove(int index);
    DataSet removeByPrimaryKey(const char* key);
    DataSet removeByUUID(const char* uuid);
    DataSet removeByName(const char* name);
    DataSet remove(std::vector<std::string> path);
    Iterator remove(const Iterator& it);
    DataSet set(const Iterator& it, DataSet value);
    int numAtrributes() const;

    // XML forms (the CSV forms are in DataSetCSV.h).
    static std::string toXML(DataSet ds, bool withNamespace = false, bool indented = false);
    static DataSet fromXML(const std::string& text, bool buildIndex = false);
    static DataSet deserialize(std::istream* in, bool buildIndex = false);
    static DataSet LoadFile(const std::string& path);
    // Walks this element and its subtree; prunes duplicate members and
    // surplus member values on the way.
    bool serialize(Serializer* s);
    static void scanDepthFirst(DataSet ds, Visitor& v);

private:
    void requireNotNull() const;
    void requireKind(Type t) const;
    DataSetIndexes* indexes() const;
    // The key attribute of an indexed list, else null.
    const char* keyField() const;
    // A step of a read path.
    DataSet step(const std::string& s) const;
    // Copies value's element into this tree before `before` (or at the end
    // of parent) with its side-table entries; returns the copy.
    TiXmlElement* insertCopy(TiXmlElement* parent, TiXmlElement* before, const DataSet& value);
    void destroyChild(TiXmlElement* parent, TiXmlElement* child);
    // Replaces child of this list by a copy of value and re-indexes.
    TiXmlElement* replaceChild(TiXmlElement* child, const DataSet& value);
    // Removes child of this list and returns its detached copy.
    DataSet removeChild(TiXmlElement* child);
    // generateUUID that also enters a new UUID into the index of the list
    // the element belongs to, so that index stays in step.
    bool generateUUIDIndexed();

    boost::shared_ptr<TiXmlElement> mRoot;
    TiXmlElement* mCur = nullptr;
};
