/*
 * Computes keyed Poly1305 fingerprints through OpenSSL's EVP_MAC interface. The key and the
 * algorithm handle are shared by the whole process, while the context belongs to one
 * fingerprinter; init, update and final must run in that order, as of() does.
 */
#include "fileSync/ChunkFingerprint.h"

#include "common/Exception.h"

#include <openssl/rand.h>

namespace {

constexpr size_t kKeyLength = 32;

EVP_MAC* poly1305() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    return mac;
}

// OpenSSL's Poly1305 takes the key again at every message.
const unsigned char* processKey() {
    // Initialised once even if threads race here. If the draw throws, the static stays unset and
    // the next call draws again.
    static const std::array<unsigned char, kKeyLength> key = [] {
        std::array<unsigned char, kKeyLength> drawn{};
        if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1)
            throw Exception("No random key for chunk fingerprints");
        return drawn;
    }();
    return key.data();
}

}  // namespace

// A failed fetch leaves mCtx null, so both failures end in the one throw.
ChunkFingerprinter::ChunkFingerprinter() : mCtx(poly1305() ? EVP_MAC_CTX_new(poly1305()) : nullptr) {
    if (!mCtx) throw Exception("failed to alloc Poly1305 context");
}

ChunkFingerprinter::~ChunkFingerprinter() { EVP_MAC_CTX_free(mCtx); }

void ChunkFingerprinter::init() {
    if (EVP_MAC_init(mCtx, processKey(), kKeyLength, nullptr) != 1) throw Exception("Poly1305 init failed");
}

void ChunkFingerprinter::update(const void* data, size_t length) {
    // Empty input adds nothing, and data may then be null.
    if (length == 0) return;
    if (EVP_MAC_update(mCtx, static_cast<const unsigned char*>(data), length) != 1)
        throw Exception("Poly1305 update failed");
}

ChunkFingerprint ChunkFingerprinter::final() {
    ChunkFingerprint out{};
    size_t written = 0;
    if (EVP_MAC_final(mCtx, out.data(), &written, out.size()) != 1 || written != out.size())
        throw Exception("Poly1305 final failed");
    return out;
}

ChunkFingerprint ChunkFingerprinter::of(const void* data, size_t length) {
    init();
    update(data, length);
    return final();
}
