#pragma once
// An output stream into a caller-owned buffer of fixed capacity. A write
// that does not fit throws and changes nothing; getPosition() is the number
// of bytes written.
#include "common/OutputStream.h"

class BufferOutputStream : public OutputStream {
public:
    BufferOutputStream(char* buffer, int capacity);

    void write(char* data, int length) override;
    void close() override;

    int getPosition() const { return mPosition; }

private:
    char* mBuffer;
    int mCapacity;
    int mPosition;
};
