#pragma once
// The side table of one data-set tree, kept as the deleter of the tree's
// shared root pointer, so it lives and dies with the tree. It holds what
// TinyXML's own copy and destruction know nothing of:
//  - the index of every indexed `list` element of the tree;
//  - in-process object links set by DataSet::setObject. These are never
//    read from the element's text, so no document from outside can turn
//    into a native pointer.
// Every copy of a subtree into a tree goes through copyExtras, every
// destruction of a subtree through forget; an element copied or deleted by
// TinyXML alone simply carries no index.
// Not thread-safe: one tree is used by one thread at a time.
#include "db/DataSetIndexes.h"

#include <boost/shared_ptr.hpp>

#include <unordered_map>

class TiXmlElement;

class DataSetTree {
public:
    // Deleter of the tree's root: destroys the elements and the side table.
    void operator()(TiXmlElement* root);

    // A new shared root owning `root` with an empty side table.
    static boost::shared_ptr<TiXmlElement> adopt(TiXmlElement* root);
    // The side table of a root made by adopt; null for an empty pointer or a
    // root made otherwise.
    static DataSetTree* of(const boost::shared_ptr<TiXmlElement>& root);

    DataSetIndexes* indexOf(const TiXmlElement* list);
    // Replaces any index of the element with a new empty one.
    DataSetIndexes& attachIndex(const TiXmlElement* list, bool caseSensitiveKeys);

    void setObjectLink(const TiXmlElement* val, void* object);
    // The object linked to the element, or null.
    void* objectLink(const TiXmlElement* val) const;

    // dst is a fresh structural copy of src (src lives in `from`, which may
    // be this table or null); gives dst's lists copies of src's indexes,
    // re-pointed at dst's elements, and carries object links over.
    void copyExtras(const DataSetTree* from, const TiXmlElement* src, TiXmlElement* dst);
    // Drops every entry of the subtree, before it is destroyed.
    void forget(const TiXmlElement* subtree);

private:
    bool empty() const { return mIndexes.empty() && mObjects.empty(); }

    std::unordered_map<const TiXmlElement*, DataSetIndexes> mIndexes;
    std::unordered_map<const TiXmlElement*, void*> mObjects;
};
