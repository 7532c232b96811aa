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
class TiXmlNode;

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

    // The number of child elements of parent. Appending to a long list must
    // not walk it every time, so the count is cached and trusted while the
    // parent's last child is the one seen when it was taken.
    int childCount(const TiXmlElement* parent);
    // Called after one child element was inserted (+1) or removed (-1)
    // through DataSet; lastBefore is the parent's last child before.
    void childCountChanged(const TiXmlElement* parent, const TiXmlNode* lastBefore, int delta);

private:
    struct ChildCount {
        int count;
        const TiXmlNode* last;
    };

    bool empty() const { return mIndexes.empty() && mObjects.empty() && mChildCounts.empty(); }

    std::unordered_map<const TiXmlElement*, DataSetIndexes> mIndexes;
    std::unordered_map<const TiXmlElement*, void*> mObjects;
    std::unordered_map<const TiXmlElement*, ChildCount> mChildCounts;
};
