#pragma once
// Tells whether a block's bytes are worth deflating, from a sample of them
// deflated at zlib's fastest level: a sample that does not shrink by at
// least 1/32 against its stored form (5 bytes of block header per 65535)
// marks data that is already compressed or random, which the gzip writer
// then keeps in stored deflate blocks at copying speed instead of searching
// it for matches. One thread at a time.
#include <zlib.h>

#include <memory>

class CompressibilityProbe {
public:
    static constexpr int kSampleBytes = 4096;

    CompressibilityProbe() = default;
    ~CompressibilityProbe();
    CompressibilityProbe(const CompressibilityProbe&) = delete;
    CompressibilityProbe& operator=(const CompressibilityProbe&) = delete;

    // Looks at the first kSampleBytes of the length bytes; nothing (length
    // 0) counts as compressible.
    bool worthDeflating(const char* data, int length);

private:
    z_stream mZ{};
    bool mActive = false;
    std::unique_ptr<unsigned char[]> mOut;
    uLong mOutSize = 0;
};
