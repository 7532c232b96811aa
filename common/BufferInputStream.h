#pragma once
// Input streams over bytes in memory. BufferInputStream reads its own copy;
// ExternBufferInputStream reads the caller's buffer in place, which must
// outlive the stream. Neither can fail: reading past the end answers 0.
#include "common/InputStream.h"

class BufferInputStream : public InputStream {
public:
    BufferInputStream(char* data, int length);
    ~BufferInputStream() override;
    BufferInputStream(const BufferInputStream&) = delete;
    BufferInputStream& operator=(const BufferInputStream&) = delete;

    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override;
    int seekg(long long position) override;

protected:
    struct InPlace {};
    BufferInputStream(char* data, int length, InPlace);

    char* mData;
    int mSize;
    int mPosition;

private:
    bool mOwned;
};

class ExternBufferInputStream : public BufferInputStream {
public:
    ExternBufferInputStream(char* data, int length);
    ~ExternBufferInputStream() override;
};
