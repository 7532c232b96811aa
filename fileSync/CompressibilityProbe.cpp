#include "fileSync/CompressibilityProbe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr int kStoredBlockBytes = 65535;
constexpr int kStoredHeaderBytes = 5;
constexpr int kMinMatch = 4;
constexpr int kMaxMatch = 258;
// A length and a distance code with their extra bits, within 4 KiB.
constexpr double kMatchBits = 24;
// A dynamic block's code-length header, and the fixed block's header and
// end-of-block code.
constexpr double kDynamicHeaderBits = 64 * 8;
constexpr double kFixedFrameBits = 10;

long storedSize(int length) {
    const int blocks = std::max(1, (length + kStoredBlockBytes - 1) / kStoredBlockBytes);
    return static_cast<long>(length) + static_cast<long>(blocks) * kStoredHeaderBytes;
}

uint32_t wordAt(const unsigned char* data) {
    uint32_t word;
    std::memcpy(&word, data, sizeof word);
    return word;
}

}  // namespace

bool CompressibilityProbe::worthDeflating(const char* data, int length) {
    const int sample = std::min(length, kSampleBytes);
    if (sample <= 0) return true;
    const long estimate = estimatedDeflatedSize(reinterpret_cast<const unsigned char*>(data), sample);
    return estimate + sample / 32 < storedSize(sample);
}

long CompressibilityProbe::estimatedDeflatedSize(const unsigned char* data, int sample) {
    std::fill(std::begin(mHead), std::end(mHead), uint16_t{0});
    uint32_t counts[256] = {};
    long matches = 0;
    int at = 0;
    while (at + kMinMatch <= sample) {
        const uint32_t word = wordAt(data + at);
        const uint32_t hash = (word * 2654435761u) >> (32 - kHashBits);
        // Positions are kept one up, so that 0 is an empty slot.
        const int candidate = mHead[hash] - 1;
        mHead[hash] = static_cast<uint16_t>(at + 1);
        if (candidate >= 0 && wordAt(data + candidate) == word) {
            int length = kMinMatch;
            while (at + length < sample && length < kMaxMatch && data[candidate + length] == data[at + length])
                ++length;
            ++matches;
            at += length;
            continue;
        }
        ++counts[data[at++]];
    }
    for (; at < sample; ++at) ++counts[data[at]];

    double literals = 0;
    double entropyBits = 0;
    double fixedBits = kFixedFrameBits;
    for (int byte = 0; byte < 256; ++byte) {
        const double count = counts[byte];
        if (count == 0) continue;
        literals += count;
        entropyBits -= count * std::log2(count);
        fixedBits += count * (byte < 144 ? 8 : 9);
    }
    if (literals > 0) entropyBits += literals * std::log2(literals);
    const double matchBits = static_cast<double>(matches) * kMatchBits;
    const double dynamicBits = kDynamicHeaderBits + entropyBits + matchBits;
    return static_cast<long>(std::ceil(std::min(dynamicBits, fixedBits + matchBits) / 8));
}
