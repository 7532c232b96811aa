/*
 * Runs AES-256-CBC as one chain over many calls. initialize must come first; the next encrypt sets
 * up the context, and further calls in the same direction continue the chain, so data split at
 * block borders gives the same result as one call.
 */
#include "fileSync/SSLEncryptHandler.h"

#include "common/Exception.h"

#include <cstring>

SSLEncryptHandler::SSLEncryptHandler() : mCtx(EVP_CIPHER_CTX_new()) {
    if (!mCtx) throw Exception("failed to alloc cipher context");
}

SSLEncryptHandler::~SSLEncryptHandler() { EVP_CIPHER_CTX_free(mCtx); }

void SSLEncryptHandler::initialize(const char*, const AesKey* schedule, const char* iv) {
    if (!schedule) throw Exception("SSLEncryptHandler: no key");
    mKey = *schedule;
    std::memcpy(mIv, iv, kBlockSize);
    // Makes the next encrypt start afresh from the new key and IV, even in the same direction.
    mMode = -1;
}

void SSLEncryptHandler::startChain(int mode) {
    // Padding is off because decryption would otherwise hold back a block and return less than
    // length.
    if (EVP_CipherInit_ex(mCtx, EVP_aes_256_cbc(), nullptr, mKey.bytes, mIv, mode) != 1 ||
        EVP_CIPHER_CTX_set_padding(mCtx, 0) != 1)
        throw Exception("AES init failed");
    mMode = mode;
}

void SSLEncryptHandler::encrypt(int mode, const char* buffer, char* out, int length) {
    if (length <= 0) return;
    if (length % kBlockSize != 0) throw Exception("AES: length not a multiple of the block size");
    mode = mode ? 1 : 0;
    if (mode != mMode) {
        // A change of direction continues the chain from where it stands.
        if (mMode != -1 && EVP_CIPHER_CTX_get_updated_iv(mCtx, mIv, kBlockSize) != 1)
            throw Exception("AES chaining value unavailable");
        startChain(mode);
    }
    int written = 0;
    if (EVP_CipherUpdate(mCtx, reinterpret_cast<unsigned char*>(out), &written,
                         reinterpret_cast<const unsigned char*>(buffer), length) != 1 ||
        written != length)
        throw Exception("AES failed");
}
