/*
 * Turns a snappy-compressed source into plain bytes. initializeStream pulls the whole source into
 * mInput and settles which layout it has: a raw block is decompressed there and then, while framed
 * blocks are decompressed one at a time as read() runs dry. mInputPosition marks how far the
 * compressed bytes are consumed; mOutputPosition and mOutputLength bound the decompressed bytes
 * not yet handed out. initializeStream has to come first, since read() raises without a source.
 */
#include "fileSync/SnappyInputStream.h"

#include "common/Exception.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

namespace {
const char kMagic[8] = {'\x82', 'S', 'N', 'A', 'P', 'P', 'Y', '\0'};

// Goes through unsigned char because a plain char may be signed, and a byte such as 0x82 would
// then spoil the upper bits. The bytes 00 00 01 02 give 258.
uint32_t bigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
}  // namespace

const size_t SnappyInputStream::kMaxUncompressedBlock = size_t{1} << 24;
// The limit covers a framed input as a whole, all its blocks together, not each block.
const size_t SnappyInputStream::kMaxCompressedInput =
    kFramedHeaderLength + snappy::MaxCompressedLength(SnappyInputStream::kMaxUncompressedBlock);

SnappyInputStream::SnappyInputStream() = default;

SnappyInputStream::~SnappyInputStream() = default;

void SnappyInputStream::readAll(int bufferSize) {
    // A buffer size of zero or below falls back to 4096, which also keeps the doubling below from
    // starting at zero.
    const size_t initial = std::max<size_t>(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0, 4096);
    if (mInput.size() < initial) mInput.resize(initial);
    std::fill(mInput.begin(), mInput.end(), 0);
    mInputLength = 0;
    for (;;) {
        if (mInputLength == mInput.size()) {
            if (mInput.size() > kMaxCompressedInput) throw Exception("Failed to uncompress file (input too large)");
            mInput.resize(mInput.size() * 2);
        }
        // The request is capped at 2^30 because read() takes its length as an int.
        const int n = mSource->read(mInput.data() + mInputLength, static_cast<int>(std::min<size_t>(
                                                                         mInput.size() - mInputLength, 1 << 30)));
        if (n <= 0) break;
        mInputLength += static_cast<size_t>(n);
        if (mInputLength > kMaxCompressedInput) throw Exception("Failed to uncompress file (input too large)");
    }
}

// Resets every position, so one object can serve several sources in turn; mInput and mOutput keep
// their capacity between them.
void SnappyInputStream::initializeStream(InputStream* input, int bufferSize) {
    mSource = input;
    mSourceEnded = false;
    mStreamEnded = false;
    mFramed = false;
    mInputPosition = 0;
    mOutputLength = 0;
    mOutputPosition = 0;
    readAll(bufferSize);

    // An input under 16 bytes cannot hold the frame header and is taken as one raw block, whatever
    // it starts with.
    if (mInputLength >= kFramedHeaderLength && isValidMagicHeader()) {
        mFramed = true;
        if (!isVersionValid()) throw Exception("Failed to uncompress file (failed to read header)");
        mInputPosition = kFramedHeaderLength;
        return;
    }
    uncompressBlock(mInput.data(), mInputLength);
    mInputPosition = mInputLength;
}

void SnappyInputStream::uncompressBlock(const char* data, size_t length) {
    size_t uncompressed = 0;
    // The size comes from the block's own preamble and is checked before the buffer grows, so a
    // damaged block cannot demand more than 2^24 bytes.
    if (!snappy::GetUncompressedLength(data, length, &uncompressed) || uncompressed > kMaxUncompressedBlock)
        throw Exception("Failed to uncompress file (GetUncompressedLength failed)");
    // mOutput never shrinks, so mOutputLength and not the vector's size tells how much of it is
    // valid.
    if (mOutput.size() < uncompressed) mOutput.resize(uncompressed);
    if (!snappy::RawUncompress(data, length, mOutput.data()))
        throw Exception("Failed to uncompress file (RawUncompress failed)");
    mOutputLength = uncompressed;
    mOutputPosition = 0;
}

bool SnappyInputStream::isValidMagicHeader() const {
    return mInputLength >= sizeof kMagic && std::memcmp(mInput.data(), kMagic, sizeof kMagic) == 0;
}

bool SnappyInputStream::isVersionValid() const {
    // The version follows the eight magic bytes; initializeStream has already made sure that 16
    // bytes are there.
    const uint32_t version = bigEndian32(mInput.data() + 8);
    return version > 0 && version < 0x80000000u;
}

bool SnappyInputStream::hasNextChunk() {
    const size_t left = mInputLength - mInputPosition;
    if (left == 0) return false;
    if (left < 4) throw Exception("Failed to uncompress file (GetUncompressedLength failed)");
    const size_t blockLength = bigEndian32(mInput.data() + mInputPosition);
    // Compared with left - 4, which cannot wrap after the check above. With 16 bytes left and a
    // length of 12 the block just fits, and the position moves by 16 to the end.
    if (blockLength > left - 4) throw Exception("Failed to uncompress file (block length beyond the data)");
    uncompressBlock(mInput.data() + mInputPosition + 4, blockLength);
    mInputPosition += 4 + blockLength;
    return true;
}

int SnappyInputStream::readWithHeader(char* buffer, int length) {
    int copied = 0;
    while (copied < length) {
        // A block that decompresses to nothing gives a piece of 0, and the loop goes on to the
        // next block.
        if (mOutputPosition == mOutputLength && !hasNextChunk()) break;
        const size_t piece = std::min<size_t>(mOutputLength - mOutputPosition, static_cast<size_t>(length - copied));
        if (piece > 0) std::memcpy(buffer + copied, mOutput.data() + mOutputPosition, piece);
        mOutputPosition += piece;
        copied += static_cast<int>(piece);
    }
    return copied;
}

int SnappyInputStream::read(char* buffer, int length) {
    if (!mSource) throw Exception("read: Input stream is not set in SnappyInputStream");
    if (length <= 0) return 0;
    int copied = 0;
    if (mFramed) {
        copied = readWithHeader(buffer, length);
    } else {
        const size_t piece = std::min<size_t>(mOutputLength - mOutputPosition, static_cast<size_t>(length));
        if (piece > 0) std::memcpy(buffer, mOutput.data() + mOutputPosition, piece);
        mOutputPosition += piece;
        copied = static_cast<int>(piece);
    }
    // Both sides must be drained: with framed input, an empty output may still have blocks behind
    // it.
    if (mOutputPosition == mOutputLength && mInputPosition == mInputLength) mStreamEnded = true;
    return copied;
}

void SnappyInputStream::close() {
    if (mSource) mSource->close();
}
