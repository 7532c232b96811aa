#pragma once
// A 16-byte fingerprint of a chunk's bytes, taken while the chunk's
// identifier is computed, so that the sender can tell whether the bytes it
// reads back are the bytes that identifier stands for at a fraction of the
// identifier's cost (Poly1305 against HMAC-SHA1). Poly1305 is a universal
// hash: under a key drawn at random once per process that never leaves it,
// two different byte strings of at most 2^24 bytes share a fingerprint with
// a chance below 2^-80, whoever chose them. A fingerprint means nothing
// outside the process that took it: it is never stored or sent. One
// fingerprinter per thread.
#include <openssl/evp.h>

#include <array>
#include <cstddef>

using ChunkFingerprint = std::array<unsigned char, 16>;

class ChunkFingerprinter {
public:
    // Throws Exception when OpenSSL offers no Poly1305.
    ChunkFingerprinter();
    ~ChunkFingerprinter();
    ChunkFingerprinter(const ChunkFingerprinter&) = delete;
    ChunkFingerprinter& operator=(const ChunkFingerprinter&) = delete;

    // Begins a fingerprint; the previous one, if any, is dropped.
    void init();
    void update(const void* data, size_t length);
    // init() must come before the next fingerprint.
    ChunkFingerprint final();

    ChunkFingerprint of(const void* data, size_t length);

private:
    EVP_MAC_CTX* mCtx;
};
