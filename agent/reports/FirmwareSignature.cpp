/*
 * Checks a firmware image against its trailer signature with OpenSSL's streaming verification.
 * verify takes the signature from the trailer, loads the public key, then feeds the header and the
 * payload through one SHA-256 context before the final comparison. The signed bytes pass through a
 * fixed buffer, so the image's size does not drive memory use. The checks run from cheap to
 * costly: without a signature or key the payload is not read.
 */
#include "agent/reports/FirmwareSignature.h"

#include "agent/reports/FirmImage.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Passes size bytes from offset to take in blocks of at most 65536: 150000 bytes arrive as 65536,
// 65536 and 18928. A failed seek, a short read and a refusal by take all answer false; size 0
// succeeds without calling take.
bool readAt(FILE* file, uint64_t offset, uint64_t size, const std::function<bool(const unsigned char*, size_t)>& take) {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    std::vector<unsigned char> buffer(65536);
    while (size > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
        if (fread(buffer.data(), 1, want, file) != want) return false;
        if (!take(buffer.data(), want)) return false;
        size -= want;
    }
    return true;
}

// The decoded value of the trailer's last "SIG=" line; empty without one.
bool readSignature(FILE* file, const zovra_image_t& image, std::string& signature) {
    std::string trailer;
    if (!readAt(file, image.trailer_offset, image.trailer_size, [&trailer](const unsigned char* data, size_t n) {
            trailer.append(reinterpret_cast<const char*>(data), n);
            return true;
        }))
        return false;
    // Text after the first NUL is dropped; without a NUL, find gives npos and the whole trailer
    // stays.
    trailer = trailer.substr(0, trailer.find('\0'));
    signature.clear();
    std::vector<std::string> lines;
    StringUtils::tokenize(trailer, lines, "\n");
    for (const std::string& line : lines)
        if (line.compare(0, 4, "SIG=") == 0) signature = StringUtils::base64Decode(line.substr(4));
    return true;
}

// Null stands both for a file that cannot be opened and for one without a readable PEM public key.
std::unique_ptr<EVP_PKEY, KeyFree> loadKey(const std::string& keyPath) {
    FILE* file = fopen(keyPath.c_str(), "r");
    if (!file) return nullptr;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
    fclose(file);
    return key;
}

}  // namespace

int FirmwareSignature::verify(FILE* file, const zovra_image_t& image, const std::string& keyPath) {
    std::string signature;
    if (!readSignature(file, image, signature)) return ZOVRA_FIRM_IO_FAILURE;
    if (signature.empty()) {
        DlogFunc(DLOG_ERROR, "Firmware Error: the image carries no signature\n");
        return ZOVRA_FIRM_BAD_SIGN;
    }
    const auto key = loadKey(keyPath);
    if (!key) {
        DlogFunc(DLOG_ERROR, "Firmware Error: no signing key in \"%s\"\n", keyPath.c_str());
        return ZOVRA_FIRM_BAD_SIGN;
    }
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return ZOVRA_FIRM_BAD_SIGN;
    const auto update = [&ctx](const unsigned char* data, size_t n) {
        return EVP_DigestVerifyUpdate(ctx.get(), data, n) == 1;
    };
    // The order matters: the digest runs over the header and then the payload as one stream, so
    // swapping the reads would fail a correctly signed image.
    if (!readAt(file, image.header_offset, image.header_size, update) ||
        !readAt(file, image.image_offset, image.image_size, update))
        return ZOVRA_FIRM_IO_FAILURE;
    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so the test is against 1 and not against zero.
    if (EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) !=
        1) {
        DlogFunc(DLOG_ERROR, "Firmware Error: the image's signature does not match the signing key\n");
        return ZOVRA_FIRM_BAD_SIGN;
    }
    return ZOVRA_FIRM_OK;
}
