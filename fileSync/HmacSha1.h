#pragma once
// HMAC-SHA1 through OpenSSL's EVP_MAC: one context kept for the owner's life
// and started again for every message, so chunking a file allocates once.
// A message under the key of the one before reuses the key's pads instead
// of hashing the key again, which costs about as much as a small chunk's
// own hashing. One thread at a time.
#include <openssl/evp.h>

#include <cstddef>
#include <string>

class HmacSha1 {
public:
    static constexpr int kDigestLength = 20;

    // Throws Exception "failed to alloc HMAC context" when OpenSSL has none.
    HmacSha1();
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    void init(const void* key, int keyLength);
    void update(const void* data, size_t length);
    // Writes the 20-byte result; init() must come before the next message.
    void final(unsigned char* out20);

    // One message at once.
    static void digest(const void* key, int keyLength, const void* data, size_t length,
                       unsigned char* out20);

private:
    EVP_MAC_CTX* mCtx;
    // The key the context holds; empty with mKeyed false before the first.
    std::string mKey;
    bool mKeyed = false;
};
