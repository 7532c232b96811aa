#include "fileSync/MD5Stream.h"

#include "common/Exception.h"

namespace {
// Fetched once: naming the algorithm at each init looked it up again in
// the provider tables, which cost more than hashing a scanned item's
// attributes. Never freed, so no digest outlives it.
const EVP_MD* md5Algorithm() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched;
}
}  // namespace

MD5Stream::MD5Stream() = default;

// An active digest here was abandoned part-way (a failed write): its
// downstream stream may be gone already, so it is left alone.
MD5Stream::~MD5Stream() { EVP_MD_CTX_free(mCtx); }

void MD5Stream::init(OutputStream* downstream) {
    // One context for every digest: a fresh one per block cost an
    // allocation and a free per block sent.
    if (!mCtx) mCtx = EVP_MD_CTX_new();
    const EVP_MD* md5 = md5Algorithm();
    if (!mCtx || !md5 || EVP_DigestInit_ex(mCtx, md5, nullptr) != 1) {
        mActive = false;
        throw Exception("MD5Stream failed to alloc context");
    }
    mDownstream = downstream;
    mActive = true;
}

void MD5Stream::write(char* data, int length) {
    if (!mActive) throw Exception("write: MD5Stream is not initialized");
    if (length > 0 && EVP_DigestUpdate(mCtx, data, static_cast<size_t>(length)) != 1)
        throw Exception("MD5Stream digest failed");
    if (mDownstream) mDownstream->write(data, length);
}

void MD5Stream::finishDigest(unsigned char* out) {
    unsigned int written = 0;
    const int ok = EVP_DigestFinal_ex(mCtx, out, &written);
    mActive = false;
    if (ok != 1) throw Exception("MD5Stream digest failed");
}

void MD5Stream::close() {
    if (mActive) finishDigest(mDigest);
    if (mDownstream) mDownstream->close();
}
