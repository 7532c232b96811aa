#pragma once
// One protocol data unit in a heap buffer with head-room in front of the
// data, so each protocol layer can prepend its header without copying. A
// move that would leave the buffer (head < 0, head > tail, tail > capacity)
// logs an assertion and empties the buffer for good: callers test the
// result. Not synchronised: a buffer belongs to one thread at a time.

class uskb {
public:
    // size + headroom bytes, data empty at offset headroom; on allocation
    // failure every member is 0 / null.
    uskb(int size, int headroom);
    ~uskb();
    uskb(const uskb&) = delete;
    uskb& operator=(const uskb&) = delete;

    // Null (and nothing allocated) when memory runs out.
    static uskb* alloc_uskb(int size, int headroom);

    char* data() const { return mBuffer ? mBuffer + mHead : nullptr; }
    // Prepends n bytes of head-room; the new data start, or null.
    char* push(int n);
    // Drops n bytes from the front; the new data start, or null.
    char* pull(int n);
    // Appends n bytes of tail-room for the caller to fill through data().
    void put(int n);
    bool isLegal(int head, int tail) const;
    void reset();

    int getHead() const { return mHead; }
    int getTail() const { return mTail; }
    int getCapacity() const { return mCapacity; }
    int length() const { return mTail - mHead; }
    char* getBuffer() const { return mBuffer; }

private:
    int mHead;
    int mTail;
    int mCapacity;
    char* mBuffer;
};
