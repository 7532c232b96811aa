#pragma once
// The gzip layer of an upload: a 10-byte header, raw deflate and the CRC-32
// and length trailer. The first write of each member decides its level from
// a sample of its bytes (CompressibilityProbe): zlib's default level when
// they compress, otherwise stored deflate blocks; either way one valid gzip
// member that every reader inflates. A block upload writes its whole chunk
// at once, so the sample is the chunk's start.
// close() finishes the member and flushes the target without closing it;
// the object may then be initialised again for the next block, reusing its
// deflate state. writeMember writes a member's only bytes and finishes it:
// a chunk of a few KiB that is not worth deflating goes out as the one
// stored block zlib's level 0 writes for it, without deflate's work.
// One thread at a time; the target is not owned.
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
    // Instead of write and close, after initializeStream.
    virtual void writeMember(char* data, int length);

protected:
    OutputStream* mTarget = nullptr;

private:
    // Below its 32 KiB window, zlib's level 0 holds what it is given and
    // writes it as one final stored block on finishing.
    static constexpr int kOneStoredBlockBytes = 16384;

    void writeOut(int length);
    void endDeflate();
    // Resets the deflate state for the member on its first use.
    void startDeflate();
    void writeTrailer();
    // Sets the member's level from its first bytes.
    void chooseLevel(const char* sample, int length);

    z_stream mZ{};
    bool mDeflateActive = false;
    bool mDeflateStarted = false;
    std::unique_ptr<char[]> mBuffer;
    int mLastResult = Z_OK;
    uLong mCrc = 0;
    uLong mTotalIn = 0;
    bool mLevelChosen = false;
    CompressibilityProbe mProbe;
};
