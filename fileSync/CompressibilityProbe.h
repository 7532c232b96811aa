#pragma once
// Tells whether a block's bytes are worth deflating, from a sample of them:
// a sample that deflate would not shrink by at least 1/32 against its
// stored form (5 bytes of block header per 65535) marks data that is
// already compressed or random, which the gzip writer then keeps in stored
// deflate blocks at copying speed instead of searching it for matches.
//
// The sample is not deflated: zlib spends most of a small block's time
// building its Huffman trees, several times what the rest of the block
// costs. The probe instead estimates deflate's output the way its fastest
// level finds it: 4-byte matches through one hash table, each costing about
// a length and a distance code, and the bytes left over coded at their
// order-0 entropy under a dynamic block header, or under the fixed codes
// when that is smaller. One thread at a time.
#include <cstdint>

class CompressibilityProbe {
public:
    static constexpr int kSampleBytes = 4096;

    // Looks at the first kSampleBytes of the length bytes; nothing (length
    // 0) counts as compressible.
    bool worthDeflating(const char* data, int length);

    // The estimated size in bytes of the sample's raw deflate block; sample
    // is at most kSampleBytes.
    long estimatedDeflatedSize(const unsigned char* data, int sample);

private:
    static constexpr int kHashBits = 12;
    uint16_t mHead[1 << kHashBits] = {};
};
