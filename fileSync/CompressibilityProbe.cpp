#include "fileSync/CompressibilityProbe.h"

#include <algorithm>
#include <array>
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

// log2 of every count a sample can hold, the same values std::log2 gives:
// a sample has up to 256 of them to take, and the library call costs about
// as much as hashing a sixth of the sample.
const double* log2Table() {
    static const std::array<double, CompressibilityProbe::kSampleBytes + 1> table = [] {
        std::array<double, CompressibilityProbe::kSampleBytes + 1> values{};
        for (size_t count = 1; count < values.size(); ++count) values[count] = std::log2(static_cast<double>(count));
        return values;
    }();
    return table.data();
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
        // An empty slot reads as position 0, which never matches falsely:
        // position 0 filled its hash's slot, so an empty slot's word differs
        // from the word there. Testing the slot for emptiness instead costs
        // a mispredicted branch on most bytes of random data.
        const int candidate = mHead[hash];
        mHead[hash] = static_cast<uint16_t>(at);
        if (wordAt(data + candidate) == word && candidate < at) {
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

    const double* log2 = log2Table();
    int literals = 0;
    double entropyBits = 0;
    double fixedBits = kFixedFrameBits;
    for (int byte = 0; byte < 256; ++byte) {
        const double count = counts[byte];
        if (count == 0) continue;
        literals += static_cast<int>(counts[byte]);
        entropyBits -= count * log2[counts[byte]];
        fixedBits += count * (byte < 144 ? 8 : 9);
    }
    if (literals > 0) entropyBits += literals * log2[literals];
    const double matchBits = static_cast<double>(matches) * kMatchBits;
    const double dynamicBits = kDynamicHeaderBits + entropyBits + matchBits;
    return static_cast<long>(std::ceil(std::min(dynamicBits, fixedBits + matchBits) / 8));
}
