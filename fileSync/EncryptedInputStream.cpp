/*
 * Decrypts a source stream in whole blocks. initializeStream must run first, because it takes the
 * IV off the front of the source and starts the cipher's chain. read then serves small requests
 * from mPlain and larger ones straight through readBlocks, which carries undecrypted bytes over in
 * mCarry until finish handles the last of them.
 */
#include "fileSync/EncryptedInputStream.h"

#include "common/Exception.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int kBlock = EncryptHandler::kBlockSize;
}

EncryptedInputStream::EncryptedInputStream(EncryptHandlerFactory* factory) : mHandler(factory->getEncryptHandler()) {}

EncryptedInputStream::~EncryptedInputStream() = default;

void EncryptedInputStream::initializeStream(InputStream* source, const AesKey* decryptKey, const char* key) {
    mSource = source;
    mCarryCount = 0;
    mSourceEnded = false;
    mDone = false;
    mPlainPosition = mPlainLength = 0;
    char iv[kBlock];
    int got = 0;
    // The source may give fewer bytes than asked, so the IV is gathered over several reads.
    while (got < kBlock) {
        const int n = readSource(iv + got, kBlock - got);
        if (n <= 0) break;
        got += n;
    }
    if (got < kBlock) throw Exception("Failed to read iv ");
    mHandler->initialize(key, decryptKey, iv);
}

int EncryptedInputStream::readSource(char* buffer, int length) {
    if (mSourceEnded) return 0;
    const int n = mSource->read(buffer, length);
    if (n <= 0 || mSource->eof()) mSourceEnded = true;
    return n > 0 ? n : 0;
}

int EncryptedInputStream::read(char* buffer, int length) {
    if (!mSource) throw Exception("read: Input stream is not set in EncryptedInputStream");
    if (length <= 0) return 0;
    if (mPlainPosition == mPlainLength && length < kMinReadLength) {
        mPlainPosition = 0;
        mPlainLength = readBlocks(mPlain, sizeof mPlain);
    }
    // Leftover plaintext goes out first, even to a large read, or bytes would come out of order.
    if (mPlainPosition < mPlainLength) {
        const int n = std::min(length, mPlainLength - mPlainPosition);
        std::memcpy(buffer, mPlain + mPlainPosition, static_cast<size_t>(n));
        mPlainPosition += n;
        return n;
    }
    // A short read gets here only once mDone is set, so readBlocks answers 0 without touching the
    // small buffer.
    return readBlocks(buffer, length);
}

int EncryptedInputStream::readBlocks(char* buffer, int length) {
    if (mDone) return 0;
    std::memcpy(buffer, mCarry, static_cast<size_t>(mCarryCount));
    int total = mCarryCount;
    mCarryCount = 0;
    // Hold back one block until the end shows: it may be the padded one.
    while (!mSourceEnded && total <= kBlock) total += readSource(buffer + total, length - total);
    if (mSourceEnded) return finish(buffer, total);

    // Of 40 bytes, 8 are kept and 32 decrypted; of 48, 16 are kept and 32 decrypted.
    int keep = total % kBlock;
    if (keep == 0) keep = kBlock;
    const int ready = total - keep;
    std::memcpy(mCarry, buffer + ready, static_cast<size_t>(keep));
    mCarryCount = keep;
    mHandler->encrypt(0, buffer, buffer, ready);
    return ready;
}

int EncryptedInputStream::finish(char* buffer, int total) {
    mDone = true;
    if (total == 0 || total % kBlock != 0) throw Exception("Failed to decrypt stream: incomplete block");
    mHandler->encrypt(0, buffer, buffer, total);
    const unsigned char pad = static_cast<unsigned char>(buffer[total - 1]);
    if (pad == 0 || pad > kBlock) throw Exception("Failed to decrypt stream: bad padding");
    // A last byte of 3 requires three trailing bytes of 3; 48 decrypted bytes then count as 45.
    for (int i = total - pad; i < total; ++i)
        if (static_cast<unsigned char>(buffer[i]) != pad) throw Exception("Failed to decrypt stream: bad padding");
    return total - pad;
}

void EncryptedInputStream::close() {
    if (mSource) mSource->close();
}
