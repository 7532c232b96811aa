/*
 * Hands buffers out from the front and deletes those still held when cleared.
 */
#include "common/SkbList.h"

SkbList::~SkbList() { clear(); }

uskb* SkbList::pop_front() {
    if (mList.empty()) return nullptr;
    uskb* skb = mList.front();
    mList.pop_front();
    return skb;
}

void SkbList::clear() {
    for (uskb* skb : mList) delete skb;
    mList.clear();
}
