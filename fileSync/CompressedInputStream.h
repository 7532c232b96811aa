#pragma once
// The gzip layer of a download: reads one gzip member (any header RFC 1952
// allows), inflates into the caller's buffer, checks the CRC-32 at its end
// and drains whatever follows. The snappy reader derives from it and shares
// eof(). One thread at a time; the source is not owned.
#include "common/InputStream.h"

#include <zlib.h>

#include <memory>

class CompressedInputStream : public InputStream {
public:
    static constexpr int kBufferSize = 65536;

    CompressedInputStream();
    ~CompressedInputStream() override;
    CompressedInputStream(const CompressedInputStream&) = delete;
    CompressedInputStream& operator=(const CompressedInputStream&) = delete;

    // Reads and checks the header; sizeHint does not change the buffer.
    virtual void initializeStream(InputStream* source, int sizeHint);
    int read(char* buffer, int length) override;
    void close() override;
    // The source is exhausted or the compressed data has ended.
    bool eof() override;

protected:
    InputStream* mSource = nullptr;
    bool mSourceEnded = false;
    bool mStreamEnded = false;

private:
    // The next input byte; -1 when the source has ended (sets mSourceEnded).
    int nextByte();
    void refill();
    void readHeader();
    void checkTrailer();
    void drainSource();
    void endInflate();

    z_stream mZ{};
    bool mInflateActive = false;
    std::unique_ptr<char[]> mBuffer;
    int mLastResult = Z_OK;
    uLong mCrc = 0;
};
