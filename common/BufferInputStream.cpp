/*
 * Serves reads by moving one position through a buffer, which the destructor frees only if the
 * copying constructor made it.
 */
#include "common/BufferInputStream.h"

#include <algorithm>
#include <cstring>

BufferInputStream::BufferInputStream(char* data, int length)
    : mData(nullptr), mSize(length), mPosition(0), mOwned(true) {
    // A zero or negative length allocates nothing: mData stays null, and read answers 0 before
    // touching it.
    if (length > 0) {
        mData = new char[length];
        std::memcpy(mData, data, static_cast<size_t>(length));
    }
}

BufferInputStream::BufferInputStream(char* data, int length, InPlace)
    : mData(data), mSize(length), mPosition(0), mOwned(false) {}

BufferInputStream::~BufferInputStream() {
    if (mOwned) delete[] mData;
}

int BufferInputStream::read(char* buffer, int length) {
    if (mPosition >= mSize || length <= 0) return 0;
    // With 10 bytes and the position at 8, a request for 5 copies 2.
    int count = std::min(length, mSize - mPosition);
    std::memcpy(buffer, mData + mPosition, static_cast<size_t>(count));
    mPosition += count;
    return count;
}

void BufferInputStream::close() {}

bool BufferInputStream::eof() { return mPosition >= mSize; }

int BufferInputStream::seekg(long long position) {
    mPosition = static_cast<int>(position);
    return 0;
}

ExternBufferInputStream::ExternBufferInputStream(char* data, int length)
    : BufferInputStream(data, length, InPlace{}) {}

ExternBufferInputStream::~ExternBufferInputStream() = default;
