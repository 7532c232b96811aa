/*
 * Keeps side data for an XML tree (list indexes, object links and cached child counts) in maps
 * keyed by element address, and deletes the tree. The table is itself the deleter inside the
 * root's shared_ptr, so adopt has to create that pointer for of to find the table later. Entries
 * must be dropped with forget while the elements still exist.
 */
#include "db/DataSetTree.h"

#include <tinyxml.h>

#include <vector>

void DataSetTree::operator()(TiXmlElement* root) {
    mIndexes.clear();
    mObjects.clear();
    delete root;
}

boost::shared_ptr<TiXmlElement> DataSetTree::adopt(TiXmlElement* root) {
    return boost::shared_ptr<TiXmlElement>(root, DataSetTree());
}

// Null when the pointer was not created with this deleter, as with an empty shared_ptr.
DataSetTree* DataSetTree::of(const boost::shared_ptr<TiXmlElement>& root) {
    return boost::get_deleter<DataSetTree>(root);
}

DataSetIndexes* DataSetTree::indexOf(const TiXmlElement* list) {
    auto found = mIndexes.find(list);
    return found == mIndexes.end() ? nullptr : &found->second;
}

DataSetIndexes& DataSetTree::attachIndex(const TiXmlElement* list, bool caseSensitiveKeys) {
    // emplace would keep an existing entry, so the old index is erased first and the list starts
    // with an empty one.
    mIndexes.erase(list);
    return mIndexes.emplace(list, DataSetIndexes(caseSensitiveKeys)).first->second;
}

void DataSetTree::setObjectLink(const TiXmlElement* val, void* object) { mObjects[val] = object; }

void* DataSetTree::objectLink(const TiXmlElement* val) const {
    auto found = mObjects.find(val);
    return found == mObjects.end() ? nullptr : found->second;
}

void DataSetTree::copyExtras(const DataSetTree* from, const TiXmlElement* src, TiXmlElement* dst) {
    if (!from || from->empty()) return;
    // Explicit stack: documents from outside may nest deeply.
    std::vector<std::pair<const TiXmlElement*, TiXmlElement*>> pending{{src, dst}};
    while (!pending.empty()) {
        // Children are paired by position, so dst must have the same shape as src; where one side
        // has fewer children, the surplus is skipped.
        auto [s, d] = pending.back();
        pending.pop_back();
        auto index = from->mIndexes.find(s);
        if (index != from->mIndexes.end()) {
            DataSetIndexes::ElementMap copies;
            const TiXmlElement* sc = s->FirstChildElement();
            TiXmlElement* dc = d->FirstChildElement();
            for (; sc && dc; sc = sc->NextSiblingElement(), dc = dc->NextSiblingElement())
                copies.emplace(sc, dc);
            // Built in full before mIndexes changes: from may be this same table, and index then
            // points into the map being modified.
            DataSetIndexes copy = index->second.repointed(copies);
            mIndexes.erase(d);
            mIndexes.emplace(d, std::move(copy));
        }
        auto object = from->mObjects.find(s);
        if (object != from->mObjects.end()) {
            void* p = object->second;
            mObjects[d] = p;
        }
        const TiXmlElement* sc = s->FirstChildElement();
        TiXmlElement* dc = d->FirstChildElement();
        for (; sc && dc; sc = sc->NextSiblingElement(), dc = dc->NextSiblingElement())
            pending.emplace_back(sc, dc);
    }
}

void DataSetTree::forget(const TiXmlElement* subtree) {
    if (empty()) return;
    std::vector<const TiXmlElement*> pending{subtree};
    while (!pending.empty()) {
        const TiXmlElement* e = pending.back();
        pending.pop_back();
        mIndexes.erase(e);
        mObjects.erase(e);
        mChildCounts.erase(e);
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            pending.push_back(c);
    }
}

int DataSetTree::childCount(const TiXmlElement* parent) {
    auto it = mChildCounts.find(parent);
    // The cached count holds while the last child is the same node. An insertion or removal before
    // the last child does not show here and must be reported through childCountChanged.
    if (it != mChildCounts.end() && it->second.last == parent->LastChild()) return it->second.count;
    int n = 0;
    for (const TiXmlElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement()) ++n;
    mChildCounts[parent] = ChildCount{n, parent->LastChild()};
    return n;
}

void DataSetTree::childCountChanged(const TiXmlElement* parent, const TiXmlNode* lastBefore,
                                    int delta) {
    auto it = mChildCounts.find(parent);
    if (it == mChildCounts.end()) return;
    // With 3 children ending in C, appending D passes C as lastBefore and 1 as delta, giving 4 and
    // D. Any other lastBefore means the cache missed a change, so the entry is dropped and counted
    // afresh on the next request.
    if (it->second.last != lastBefore) {
        mChildCounts.erase(it);
        return;
    }
    it->second.count += delta;
    it->second.last = parent->LastChild();
}
