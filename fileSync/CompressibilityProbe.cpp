#include "fileSync/CompressibilityProbe.h"

#include "common/Exception.h"

#include <algorithm>

namespace {

constexpr int kStoredBlockBytes = 65535;
constexpr int kStoredHeaderBytes = 5;

long storedSize(int length) {
    const int blocks = std::max(1, (length + kStoredBlockBytes - 1) / kStoredBlockBytes);
    return static_cast<long>(length) + static_cast<long>(blocks) * kStoredHeaderBytes;
}

}  // namespace

CompressibilityProbe::~CompressibilityProbe() {
    if (mActive) deflateEnd(&mZ);
}

bool CompressibilityProbe::worthDeflating(const char* data, int length) {
    const int sample = std::min(length, kSampleBytes);
    if (sample <= 0) return true;
    if (!mActive) {
        if (deflateInit2(&mZ, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Exception("Failed to create compressed file (deflate init failed)");
        mActive = true;
        mOutSize = deflateBound(&mZ, kSampleBytes);
        mOut = std::make_unique<unsigned char[]>(mOutSize);
    } else if (deflateReset(&mZ) != Z_OK) {
        throw Exception("Failed to create compressed file (deflate reset failed)");
    }
    mZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    mZ.avail_in = static_cast<uInt>(sample);
    mZ.next_out = mOut.get();
    mZ.avail_out = static_cast<uInt>(mOutSize);
    if (deflate(&mZ, Z_FINISH) != Z_STREAM_END) throw Exception("Failed to create compressed file (probe failed)");
    return static_cast<long>(mZ.total_out) + sample / 32 < storedSize(sample);
}
