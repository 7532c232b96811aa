/*
 * Encrypts data on its way to a target stream. initializeStream sets up the cipher and sends the
 * IV ahead; write completes the block in mCarry, passes whole blocks on through writeBlocks and
 * keeps the remainder for the next call. flush turns that remainder into the final block.
 */
#include "fileSync/EncryptedOutputStream.h"

#include "common/Exception.h"

#include <algorithm>
#include <cstring>

namespace {
// Ciphertext goes through a buffer of our own so the caller's data stays.
constexpr int kCipherBufferSize = 64 * 1024;
constexpr int kBlock = EncryptHandler::kBlockSize;
}  // namespace

EncryptedOutputStream::EncryptedOutputStream(EncryptHandlerFactory* factory, bool ownsTarget)
    : mHandler(factory->getEncryptHandler()), mOwnsTarget(ownsTarget),
      mCipher(std::make_unique<char[]>(kCipherBufferSize)) {}

EncryptedOutputStream::~EncryptedOutputStream() {
    if (mOwnsTarget) delete mTarget;
}

void EncryptedOutputStream::initializeStream(OutputStream* target, const AesKey* encryptKey, const char* iv,
                                             const char* key) {
    if (mOwnsTarget && mTarget != target) delete mTarget;
    mTarget = target;
    mCarryCount = 0;
    mPendingFlush = true;
    mHandler->initialize(key, encryptKey, iv);
    // The target's write takes a non-const pointer, so the constant IV is copied first.
    char ivCopy[kBlock];
    std::memcpy(ivCopy, iv, kBlock);
    mTarget->write(ivCopy, kBlock);
}

void EncryptedOutputStream::writeBlocks(const char* data, int length) {
    while (length > 0) {
        // The buffer size is a multiple of 16, so a long run of whole blocks is split only at
        // block borders.
        const int piece = std::min(length, kCipherBufferSize);
        mHandler->encrypt(1, data, mCipher.get(), piece);
        mTarget->write(mCipher.get(), piece);
        data += piece;
        length -= piece;
    }
}

void EncryptedOutputStream::write(char* data, int length) {
    if (!mTarget) throw Exception("write: Output stream is not set in EncryptedOutputStream");
    if (length <= 0) return;
    if (mCarryCount > 0) {
        const int take = std::min(kBlock - mCarryCount, length);
        std::memcpy(mCarry + mCarryCount, data, static_cast<size_t>(take));
        mCarryCount += take;
        data += take;
        length -= take;
        if (mCarryCount < kBlock) return;
        writeBlocks(mCarry, kBlock);
        mCarryCount = 0;
    }
    // With 10 bytes carried, a write of 30 uses 6 to fill the block, encrypts 16 directly and
    // carries 8.
    const int rest = length % kBlock;
    writeBlocks(data, length - rest);
    std::memcpy(mCarry, data + length - rest, static_cast<size_t>(rest));
    mCarryCount = rest;
}

void EncryptedOutputStream::flush() {
    if (!mTarget) throw Exception("flush: Output stream is not set in EncryptedOutputStream");
    // A carry of 13 gets three bytes of 3; an empty carry becomes a full block of sixteen 16s, so
    // there is padding to strip either way.
    const char pad = static_cast<char>(kBlock - mCarryCount);
    std::memset(mCarry + mCarryCount, pad, static_cast<size_t>(kBlock - mCarryCount));
    writeBlocks(mCarry, kBlock);
    mCarryCount = 0;
    mPendingFlush = false;
}

void EncryptedOutputStream::close() {
    if (mPendingFlush) flush();
    mTarget->close();
}
