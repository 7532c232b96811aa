#pragma once
// An output stream into a caller-owned buffer of fixed capacity. A write
// that does not fit throws and changes nothing; getPosition() is where the
// next write goes and getLength() the end of everything written.
#include "common/OutputStream.h"

class BufferOutputStream : public OutputStream {
public:
    BufferOutputStream(char* buffer, int capacity);

    void write(char* data, int length) override;
    void close() override;
    // -1 outside the buffer.
    int seekp(long long position) override;

    int getPosition() const { return mPosition; }
    int getLength() const { return mLength; }

private:
    char* mBuffer;
    int mCapacity;
    int mPosition;
    int mLength = 0;
};
