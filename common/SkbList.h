#pragma once
// A list of socket buffers that owns them: whatever is still in it when it is
// cleared or destroyed is freed. Not synchronised.
#include "common/uskb.h"

#include <list>

class SkbList {
public:
    SkbList() = default;
    ~SkbList();
    SkbList(const SkbList&) = delete;
    SkbList& operator=(const SkbList&) = delete;

    // The list takes the buffer.
    void push_back(uskb* skb) { mList.push_back(skb); }
    // The caller takes the first buffer; null when empty.
    uskb* pop_front();
    bool empty() const { return mList.empty(); }
    int size() const { return static_cast<int>(mList.size()); }
    void clear();

private:
    std::list<uskb*> mList;
};
