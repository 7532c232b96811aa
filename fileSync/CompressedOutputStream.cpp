/*
 * Turns written bytes into one gzip member per initializeStream: the header goes out at once, the
 * compressed data in buffers of up to 64 KiB, the trailer on finishing. The deflate state is set
 * up when a member first needs it and survives from one member to the next, while the CRC, the
 * byte count and the flags for started and level begin afresh. A member takes either write calls
 * followed by close, or one writeMember; both ways end in writeTrailer.
 */
#include "fileSync/CompressedOutputStream.h"

#include "common/Exception.h"

#include <cstring>

// Uninitialised: zlib fills it before any of it is written out.
CompressedOutputStream::CompressedOutputStream() : mBuffer(new char[kBufferSize]) {}

CompressedOutputStream::~CompressedOutputStream() { endDeflate(); }

void CompressedOutputStream::endDeflate() {
    if (mDeflateActive) deflateEnd(&mZ);
    mDeflateActive = false;
}

void CompressedOutputStream::initializeStream(OutputStream* target, int) {
    mTarget = target;
    mDeflateStarted = false;
    mLevelChosen = false;
    mLastResult = Z_OK;
    mCrc = crc32(0, Z_NULL, 0);
    mTotalIn = 0;
    // Magic, method 8 (deflate), no flags, a zero time, no extra flags, and 3 for Unix.
    char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
    mTarget->write(header, sizeof header);
}

// deflateReset keeps the level, so a state that served a stored member is put back to the default
// level here, before chooseLevel decides again.
void CompressedOutputStream::startDeflate() {
    mDeflateStarted = true;
    // A reset keeps the allocations of the previous member.
    if (mDeflateActive && deflateReset(&mZ) != Z_OK) endDeflate();
    if (!mDeflateActive) {
        mZ = z_stream{};
        if (deflateInit2(&mZ, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Exception("Failed to create compressed file (deflate init failed)");
        mDeflateActive = true;
    } else if (deflateParams(&mZ, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Exception("Failed to create compressed file (deflate init failed)");
    }
    mZ.next_out = reinterpret_cast<Bytef*>(mBuffer.get());
    mZ.avail_out = kBufferSize;
}

void CompressedOutputStream::writeOut(int length) {
    if (length > 0) mTarget->write(mBuffer.get(), length);
    mZ.next_out = reinterpret_cast<Bytef*>(mBuffer.get());
    mZ.avail_out = kBufferSize;
}

void CompressedOutputStream::chooseLevel(const char* sample, int length) {
    mLevelChosen = true;
    if (mProbe.worthDeflating(sample, length)) return;
    // No input has gone in yet: the change flushes nothing.
    if (deflateParams(&mZ, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Exception("Failed to create compressed file (error in deflate buffer)");
}

void CompressedOutputStream::write(char* data, int length) {
    if (!mTarget) throw Exception("write: Output stream is not set in CompressedOutputStream");
    if (length <= 0) return;
    if (!mDeflateStarted) startDeflate();
    if (!mLevelChosen) chooseLevel(data, length);
    mZ.next_in = reinterpret_cast<Bytef*>(data);
    mZ.avail_in = static_cast<uInt>(length);
    while (mZ.avail_in > 0) {
        // Output stays in mBuffer until it is full; what remains after the last write is sent by
        // close().
        if (mZ.avail_out == 0) writeOut(kBufferSize);
        mLastResult = deflate(&mZ, Z_NO_FLUSH);
        if (mLastResult != Z_OK) throw Exception("Failed to create compressed file (error in deflate buffer)");
    }
    mCrc = crc32(mCrc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
    mTotalIn += static_cast<uLong>(length);
}

void CompressedOutputStream::close() {
    if (!mTarget) throw Exception("close: Output stream is not set in CompressedOutputStream");
    if (!mDeflateStarted) startDeflate();
    bool last = false;
    for (;;) {
        // What write() left in the buffer goes out first: with avail_out at 65000, that is 536
        // bytes.
        const int pending = kBufferSize - static_cast<int>(mZ.avail_out);
        writeOut(pending);
        if (last) break;
        mLastResult = deflate(&mZ, Z_FINISH);
        // With nothing pending, Z_BUF_ERROR means a call that could make no progress, not a
        // failure.
        if (mLastResult == Z_BUF_ERROR && pending == 0) mLastResult = Z_OK;
        // Spare output space means deflate had no more to give, so one more pass writes the rest
        // and leaves the loop.
        last = mZ.avail_out != 0 || mLastResult == Z_STREAM_END;
        if (mLastResult != Z_OK && mLastResult != Z_STREAM_END)
            throw Exception("Failed to create compressed file (error in flush)");
    }
    if (mLastResult != Z_STREAM_END) throw Exception("Failed to write compressed file (error in flush)");
    writeTrailer();
}

void CompressedOutputStream::writeMember(char* data, int length) {
    if (!mTarget) throw Exception("write: Output stream is not set in CompressedOutputStream");
    // A member already begun with write() cannot take the short way, because its earlier bytes are
    // inside deflate.
    const bool small = !mDeflateStarted && length > 0 && length <= kOneStoredBlockBytes;
    if (!small || mProbe.worthDeflating(data, length)) {
        if (small) {
            // The probe has chosen zlib's default level already.
            startDeflate();
            mLevelChosen = true;
        }
        write(data, length);
        close();
        return;
    }
    // One write of the whole block, as zlib's output went out.
    unsigned char* block = reinterpret_cast<unsigned char*>(mBuffer.get());
    // The length and its complement follow the flag byte, low byte first: 300 is 0x012C, so the
    // five bytes are 01 2C 01 D3 FE. The limit of 16384 keeps the length within 16 bits and the
    // block within mBuffer.
    block[0] = 1;  // the final block, stored
    block[1] = static_cast<unsigned char>(length & 0xFF);
    block[2] = static_cast<unsigned char>(length >> 8);
    block[3] = static_cast<unsigned char>(~length & 0xFF);
    block[4] = static_cast<unsigned char>((~length >> 8) & 0xFF);
    std::memcpy(block + 5, data, static_cast<size_t>(length));
    mTarget->write(mBuffer.get(), length + 5);
    mCrc = crc32(mCrc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
    mTotalIn = static_cast<uLong>(length);
    writeTrailer();
}

// Both fields are little-endian and take the low 32 bits, so a total beyond 4 GiB is stored modulo
// 2^32, as gzip defines the field.
void CompressedOutputStream::writeTrailer() {
    char trailer[8];
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<char>((mCrc >> (8 * i)) & 0xFF);
        trailer[4 + i] = static_cast<char>((mTotalIn >> (8 * i)) & 0xFF);
    }
    mTarget->write(trailer, sizeof trailer);
    mTarget->flush();
}
