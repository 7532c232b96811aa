/*
 * Computes HMAC-SHA1 on an OpenSSL context that the constructor sets up and each message reuses. A
 * message runs through init, update as often as needed, then final; digest does all three on a
 * temporary object. OpenSSL failures are thrown as Exception.
 */
#include "fileSync/HmacSha1.h"

#include "common/Exception.h"

#include <openssl/core_names.h>

namespace {

EVP_MAC* hmacAlgorithm() {
    // Fetched once: looking the algorithm up is the costly part.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

HmacSha1::HmacSha1() : mCtx(hmacAlgorithm() ? EVP_MAC_CTX_new(hmacAlgorithm()) : nullptr) {
    if (!mCtx) throw Exception("failed to alloc HMAC context");
    char digestName[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mCtx, params) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed by hand.
        EVP_MAC_CTX_free(mCtx);
        throw Exception("failed to alloc HMAC context");
    }
}

HmacSha1::~HmacSha1() { EVP_MAC_CTX_free(mCtx); }

void HmacSha1::init(const void* key, int keyLength) {
    static const unsigned char kNoKey = 0;
    const size_t length = key && keyLength > 0 ? static_cast<size_t>(keyLength) : 0;
    const auto* k = length > 0 ? static_cast<const unsigned char*>(key) : &kNoKey;
    // Same length and same bytes: a null key restarts the context with the key it already holds.
    if (mKeyed && mKey.size() == length && mKey.compare(0, length, reinterpret_cast<const char*>(k), length) == 0) {
        if (EVP_MAC_init(mCtx, nullptr, 0, nullptr) != 1) throw Exception("HMAC init failed");
        return;
    }
    // Cleared until the new key is in place, so after a failed init the next call cannot take the
    // short way with a key the context may have lost.
    mKeyed = false;
    // OpenSSL refuses a null key; an empty one is a valid HMAC key.
    if (EVP_MAC_init(mCtx, k, length, nullptr) != 1) throw Exception("HMAC init failed");
    mKey.assign(reinterpret_cast<const char*>(k), length);
    mKeyed = true;
}

void HmacSha1::update(const void* data, size_t length) {
    if (length == 0) return;
    if (EVP_MAC_update(mCtx, static_cast<const unsigned char*>(data), length) != 1)
        throw Exception("HMAC update failed");
}

void HmacSha1::final(unsigned char* out20) {
    size_t written = 0;
    if (EVP_MAC_final(mCtx, out20, &written, kDigestLength) != 1 || written != kDigestLength)
        throw Exception("HMAC final failed");
}

void HmacSha1::digest(const void* key, int keyLength, const void* data, size_t length,
                      unsigned char* out20) {
    HmacSha1 mac;
    mac.init(key, keyLength);
    mac.update(data, length);
    mac.final(out20);
}
