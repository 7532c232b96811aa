/*
 * Checks the room left before it copies, then moves the position on.
 */
#include "common/BufferOutputStream.h"

#include <cstring>

#include "common/Exception.h"

BufferOutputStream::BufferOutputStream(char* buffer, int capacity)
    : mBuffer(buffer), mCapacity(capacity), mPosition(0) {}

void BufferOutputStream::write(char* data, int length) {
    int room = mCapacity - mPosition;
    // A full buffer refuses even an empty write, so callers notice at once.
    if (room <= 0 || length < 0 || room < length)
        throw Exception("Failed to write data - buffer is full");
    std::memcpy(mBuffer + mPosition, data, static_cast<size_t>(length));
    mPosition += length;
    // Ten bytes written, seekp(4) and two more leave the position at 6 but the length at 10.
    if (mPosition > mLength) mLength = mPosition;
}

int BufferOutputStream::seekp(long long position) {
    // The position just past the last byte is accepted.
    if (position < 0 || position > mCapacity) return -1;
    mPosition = static_cast<int>(position);
    return 0;
}

void BufferOutputStream::close() {}
