/*
 * Parses the gzip header of each source by hand and leaves the raw deflate data to zlib. Header,
 * data and trailer all draw on one window of mBuffer, tracked by mZ.next_in and mZ.avail_in, so
 * bytes that inflate did not use are the ones nextByte returns next. A running CRC over the output
 * is compared with the stored one when inflate reports the end. mLastResult keeps a failure: once
 * it is negative, read, nextByte and close throw until the stream is initialised again.
 */
#include "fileSync/CompressedInputStream.h"

#include "common/Exception.h"

namespace {
constexpr int kFlagHeaderCrc = 0x02;
constexpr int kFlagExtra = 0x04;
constexpr int kFlagName = 0x08;
constexpr int kFlagComment = 0x10;
// Bits 5 to 7 have no assigned meaning in gzip, so a header that sets one may hold fields
// readHeader cannot skip, and it is refused.
constexpr int kFlagsReserved = 0xE0;
}  // namespace

// Uninitialised: a stream is made per chunk and refill fills what it reads.
CompressedInputStream::CompressedInputStream() : mBuffer(new char[kBufferSize]) {}

CompressedInputStream::~CompressedInputStream() { endInflate(); }

void CompressedInputStream::endInflate() {
    if (mInflateActive) inflateEnd(&mZ);
    mInflateActive = false;
}

bool CompressedInputStream::eof() { return mSourceEnded || mStreamEnded; }

void CompressedInputStream::refill() {
    const int n = mSource->read(mBuffer.get(), kBufferSize);
    if (n < 0) {
        mLastResult = Z_ERRNO;
        throw Exception("Failed to read compressed file (2)");
    }
    // avail_in becomes 0 as well, and read() takes the two together as the sign of a cut stream.
    if (n == 0) mSourceEnded = true;
    mZ.next_in = reinterpret_cast<Bytef*>(mBuffer.get());
    mZ.avail_in = static_cast<uInt>(n);
}

int CompressedInputStream::nextByte() {
    if (mLastResult < 0) throw Exception("failed to decompress input stream");
    if (mZ.avail_in == 0 && !mSourceEnded) refill();
    if (mZ.avail_in == 0) {
        mSourceEnded = true;
        return -1;
    }
    --mZ.avail_in;
    return *mZ.next_in++;
}

void CompressedInputStream::initializeStream(InputStream* source, int) {
    // The previous inflate state must end before mZ is zeroed, since its allocations are reachable
    // through mZ alone.
    endInflate();
    mSource = source;
    mSourceEnded = false;
    mStreamEnded = false;
    mLastResult = Z_OK;
    mCrc = crc32(0, Z_NULL, 0);
    mZ = z_stream{};
    // Negative window bits ask zlib for raw deflate, because readHeader and checkTrailer handle
    // the gzip framing.
    if (inflateInit2(&mZ, -MAX_WBITS) != Z_OK) throw Exception("Failed to uncompress file (inflate init failed)");
    // Set before the header is read, so that a header that throws still leaves the state to be
    // freed by the destructor.
    mInflateActive = true;
    readHeader();
}

void CompressedInputStream::readHeader() {
    if (nextByte() != 0x1f || nextByte() != 0x8b) {
        if (mSourceEnded) throw Exception("Failed to decompress stream: check header failed");
        throw Exception("Failed to decompress stream: magic is wrong");
    }
    const int method = nextByte();
    const int flags = nextByte();
    if (mSourceEnded) throw Exception("Failed to decompress stream: check header failed");
    if (method != Z_DEFLATED || (flags & kFlagsReserved) != 0)
        throw Exception("Failed to decompress stream: method or flags are wrong");
    for (int i = 0; i < 6; ++i) nextByte();
    if (flags & kFlagExtra) {
        // The length is little-endian: bytes 05 and 01 give 0x0105, so 261 bytes are skipped.
        const int low = nextByte();
        const int high = nextByte();
        // A missing byte ends the source: the check below reports it.
        int length = low < 0 || high < 0 ? 0 : low | (high << 8);
        while (length-- > 0 && !mSourceEnded) nextByte();
    }
    // Name and comment end with a zero byte; the -1 of an ended source stops the loop too.
    if (flags & kFlagName)
        while (!mSourceEnded && nextByte() > 0) {
        }
    if (flags & kFlagComment)
        while (!mSourceEnded && nextByte() > 0) {
        }
    if (flags & kFlagHeaderCrc) {
        nextByte();
        nextByte();
    }
    if (mSourceEnded) throw Exception("Failed to decompress stream: check header failed");
    if (mLastResult < 0) throw Exception("Failed to read header of compressed file");
}

void CompressedInputStream::checkTrailer() {
    uLong stored = 0;
    for (int i = 0; i < 4; ++i) {
        const int byte = nextByte();
        if (byte < 0) {
            mLastResult = Z_DATA_ERROR;
            throw Exception("Failed to read compressed: crc error\n");
        }
        // Least significant byte first: 78 56 34 12 gives 0x12345678.
        stored |= static_cast<uLong>(byte) << (8 * i);
    }
    if (stored != mCrc) {
        mLastResult = Z_DATA_ERROR;
        throw Exception("Failed to read compressed: crc error\n");
    }
}

void CompressedInputStream::drainSource() {
    if (mSourceEnded) return;
    char discard[1024];
    while (!mSource->eof() && mSource->read(discard, sizeof discard) > 0) {
    }
    mSourceEnded = true;
}

int CompressedInputStream::read(char* buffer, int length) {
    if (!mSource) throw Exception("read: Input stream is not set in CompressedInputStream");
    if (mLastResult < 0) throw Exception("Failed to read compressed file (1)");
    if (mStreamEnded || length <= 0) return 0;

    mZ.next_out = reinterpret_cast<Bytef*>(buffer);
    mZ.avail_out = static_cast<uInt>(length);
    Bytef* const start = mZ.next_out;
    while (mLastResult == Z_OK && mZ.avail_out > 0) {
        if (mZ.avail_in == 0 && !mSourceEnded) refill();
        mLastResult = inflate(&mZ, Z_NO_FLUSH);
        if (mLastResult == Z_STREAM_END) {
            mStreamEnded = true;
            // The last output must enter the CRC before checkTrailer compares it.
            mCrc = crc32(mCrc, start, static_cast<uInt>(mZ.next_out - start));
            checkTrailer();
            drainSource();
            return static_cast<int>(mZ.next_out - start);
        }
        // Out of input before the end of the compressed data: a cut stream.
        if (mLastResult == Z_BUF_ERROR && mSourceEnded && mZ.avail_in == 0) mLastResult = Z_DATA_ERROR;
        else if (mLastResult == Z_BUF_ERROR) mLastResult = Z_OK;
    }
    const int produced = static_cast<int>(mZ.next_out - start);
    mCrc = crc32(mCrc, start, static_cast<uInt>(produced));
    if (mLastResult < 0) throw Exception("Failed to read compressed file (3)");
    return produced;
}

void CompressedInputStream::close() {
    const bool failed = mLastResult < 0;
    const int endResult = mInflateActive ? inflateEnd(&mZ) : Z_OK;
    // Cleared before the throw below, so that the destructor does not end the same state again.
    mInflateActive = false;
    if (endResult != Z_OK || failed) throw Exception("Failed to read compressed file - error in close");
    if (mSource) mSource->close();
}
