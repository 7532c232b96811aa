/*
 * Moves a head and a tail offset over one malloc'd block, so headers come and go without copying
 * the payload. push, pull and put test the new offsets before storing them; a refused move frees
 * the block, and later moves then fail as well.
 */
#include "common/uskb.h"

#include "common/Dlog.h"

#include <cstdlib>
#include <new>

uskb::uskb(int size, int headroom) : mHead(0), mTail(0), mCapacity(0), mBuffer(nullptr) {
    if (size < 0 || headroom < 0) return;
    mBuffer = static_cast<char*>(malloc(static_cast<size_t>(size) + static_cast<size_t>(headroom)));
    if (!mBuffer) return;
    // With size 100 and headroom 20 the data starts empty at offset 20, leaving 20 bytes for push
    // and 100 for put.
    mHead = mTail = headroom;
    mCapacity = size + headroom;
}

uskb::~uskb() { reset(); }

uskb* uskb::alloc_uskb(int size, int headroom) {
    uskb* skb = new (std::nothrow) uskb(size, headroom);
    // A negative size or headroom also ends up here, since the constructor then allocates nothing.
    if (skb && !skb->mBuffer) {
        delete skb;
        return nullptr;
    }
    return skb;
}

bool uskb::isLegal(int head, int tail) const {
    return mBuffer && 0 <= head && head <= tail && tail <= mCapacity;
}

char* uskb::push(int n) {
    bool is_legal = isLegal(mHead - n, mTail);
    ZV_ASSERT(is_legal);
    if (!is_legal) {
        reset();
        return nullptr;
    }
    mHead -= n;
    return data();
}

char* uskb::pull(int n) {
    bool is_legal = isLegal(mHead + n, mTail);
    ZV_ASSERT(is_legal);
    if (!is_legal) {
        reset();
        return nullptr;
    }
    mHead += n;
    return data();
}

void uskb::put(int n) {
    bool is_legal = isLegal(mHead, mTail + n);
    ZV_ASSERT(is_legal);
    if (!is_legal) {
        reset();
        return;
    }
    mTail += n;
}

void uskb::reset() {
    free(mBuffer);
    mBuffer = nullptr;
    mHead = mTail = mCapacity = 0;
}
