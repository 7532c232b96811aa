#pragma once
// The gzip layer of an upload: a 10-byte header, raw deflate and the CRC-32
// and length trailer. The first write of each member decides its level from
// a sample of its bytes (CompressibilityProbe): zlib's default level when
// they compress, otherwise stored deflate blocks; either way one valid gzip
// member that every reader inflates. A block upload writes its whole chunk
// at once, so the sample is the chunk's start.
// close() finishes the member and flushes the target without closing it;
// the object may then be initialised again for the next block, reusing its
// deflate state. One thread at a time; the target is not owned.
#include "common/OutputStream.h"
#include "fileSync/CompressibilityProbe.h"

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
    // Sets the member's level from its first bytes.
    void chooseLevel(const char* sample, int length);

    z_stream mZ{};
    bool mDeflateActive = false;
    std::unique_ptr<char[]> mBuffer;
    int mLastResult = Z_OK;
    uLong mCrc = 0;
    uLong mTotalIn = 0;
    bool mLevelChosen = false;
    CompressibilityProbe mProbe;
};
