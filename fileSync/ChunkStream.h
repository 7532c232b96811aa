#pragma once
// Cuts the bytes of one file into content-defined chunks: a chunk ends where
// the rolling fingerprint of the last 48 bytes matches the boundary mask
// (at gChunkStreamMinSize bytes at the earliest) or at the maximum length.
// The bytes are not handed out: they are fed to a ChunkMetaData that yields
// each chunk's length and identifier. The fingerprint runs on across chunks
// and refills, so the cuts depend only on the stream's bytes and the
// settings. One pass, one thread; the source stays with the caller.
#include "common/InputStream.h"
#include "fileSync/ChunkMetaData.h"
#include "fileSync/RabinFingerprint.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Shared by every pass; written by each ChunkStream construction and by the
// backup settings ("boundaryMask", "minBlockSize"), read at every byte.
extern std::atomic<uint32_t> gChunkStreamBoundaryMask;
extern std::atomic<uint32_t> gChunkStreamMinSize;

// The bytes a chunker reads into, kept by a thread that chunks file after
// file: a buffer of the largest chunk made afresh for every file of a few
// KiB costs more in the allocator than chunking the file. One thread.
class ChunkBuffer {
public:
    // Not zeroed; the previous contents are not kept when it grows.
    uint8_t* atLeast(size_t length);

private:
    std::unique_ptr<uint8_t[]> mBytes;
    size_t mLength = 0;
};

class ChunkStream {
public:
    // Map records hold a chunk length in 24 bits: no chunk may reach 2^24.
    static constexpr int kLargestChunkLength = (1 << 24) - 1;
    static constexpr uint32_t kBoundaryValue = 0x3D;

    // p: the folder's average block size in KB (at least 1); chunks are cut
    // at min(p * 4096, kLargestChunkLength) bytes at the latest.
    ChunkStream(InputStream* source, int p);
    // Reads into lent, which must outlive the stream and serve no other
    // stream meanwhile.
    ChunkStream(InputStream* source, int p, ChunkBuffer& lent);
    virtual ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Delimits the next chunk into meta; false when the source has no more
    // bytes (meta untouched then). The same key on every call.
    virtual bool getNextChunkMetaData(const char* key, int keyLength, ChunkMetaData* meta);

    // The inner scan from position up to available; true when the chunk
    // ends at the byte just examined.
    bool chunkifyPartialBuffer(const uint8_t* buffer, int& position, int available, int& chunkLength);

    int getMaxChunkLength() const { return mMaxChunkLength; }

private:
    // Before the members below: a stream without a lent buffer lends its own.
    ChunkBuffer mOwnBuffer;

protected:
    // Reads until the buffer holds length bytes or the source ends or fails.
    int fillBuffer(char* buffer, int length);

    InputStream* mSource;
    int mMaxChunkLength;
    // Of mMaxChunkLength bytes, in mOwnBuffer or lent.
    uint8_t* mBuffer;

private:
    static int maxChunkLengthFor(int p);

    // The first position at or after from, before to, whose fingerprint
    // matches the mask; to when none. Needs the 48 bytes before from.
    static int findBoundary(const uint8_t* buffer, int from, int to, uint32_t mask);

    RabinFingerprint mFingerprint;
    bool mSourceEnded = false;
    int mPosition = 0;
    int mFedPosition = 0;
    int mAvailable = 0;
};
