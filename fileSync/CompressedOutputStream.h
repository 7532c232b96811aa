#pragma once
// The gzip layer of an upload: a 10-byte header, raw deflate (zlib default
// level) and the CRC-32 and length trailer. close() finishes the member and
// flushes the target without closing it; the object may then be
// initialised again for the next block. One thread at a time; the target is
// not owned.
#include "common/OutputStream.h"

#include <zlib.h>

#include <memory>

class CompressedOutputStream : public OutputStream {
public:
    static constexpr int kBufferSize = 65536;

    CompressedOutputStream();
    ~CompressedOutputStream() override;
    CompressedOutputStream(const CompressedOutputStream&) = delete;
    CompressedOutputStream& operator=(const CompressedOutputStream&) = delete;

    // sizeHint does not change the buffer.
    virtual void initializeStream(OutputStream* target, int sizeHint);
    void write(char* data, int length) override;
    void close() override;

protected:
    OutputStream* mTarget = nullptr;

private:
    void writeOut(int length);
    void endDeflate();

    z_stream mZ{};
    bool mDeflateActive = false;
    std::unique_ptr<char[]> mBuffer;
    int mLastResult = Z_OK;
    uLong mCrc = 0;
    uLong mTotalIn = 0;
};
