#include "fileSync/ChunkStream.h"

#include "common/Exception.h"

#include <algorithm>

std::atomic<uint32_t> gChunkStreamBoundaryMask{0xFFFF};
std::atomic<uint32_t> gChunkStreamMinSize{1024};

namespace {

constexpr int kWindow = RabinFingerprint::kWindowSize;

// Independent fingerprint chains interleaved so that the table look-ups of
// one lane hide the latency of the others; each lane starts from the 48
// bytes before its stretch, so the result equals one chain over all bytes.
constexpr int kLanes = 4;
constexpr int kLaneBytes = 1024;

inline bool isBoundary(uint32_t fingerprint, uint32_t mask) {
    return ((fingerprint ^ ChunkStream::kBoundaryValue) & mask) == 0;
}

// The scan carries the fingerprint XOR kBoundaryValue, which the same step
// keeps up with both tables XORed with it; the boundary test is then a
// plain AND with the mask.
struct OffsetTables {
    uint32_t T[256];
    uint32_t U[256];
    OffsetTables() {
        for (int i = 0; i < 256; ++i) {
            T[i] = RabinFingerprint::T[i] ^ ChunkStream::kBoundaryValue;
            U[i] = RabinFingerprint::U[i] ^ ChunkStream::kBoundaryValue;
        }
    }
};
const OffsetTables kOffset;

inline uint32_t offsetStep(uint32_t state, uint8_t out, uint8_t b) {
    const uint32_t t = state ^ kOffset.U[out];
    return ((t << 8) | b) ^ kOffset.T[t >> 23];
}

}  // namespace

uint8_t* ChunkBuffer::atLeast(size_t length) {
    // Not zeroed: only what a fill read is ever looked at, and most files
    // are far smaller than the buffer.
    if (mLength < length) {
        mBytes.reset(new uint8_t[length]);
        mLength = length;
    }
    return mBytes.get();
}

int ChunkStream::maxChunkLengthFor(int p) {
    if (p < 1) throw Exception("ChunkStream: average block size below 1 KB");
    return static_cast<int>(std::min<int64_t>(int64_t{p} * 4096, kLargestChunkLength));
}

ChunkStream::ChunkStream(InputStream* source, int p) : ChunkStream(source, p, mOwnBuffer) {}

ChunkStream::ChunkStream(InputStream* source, int p, ChunkBuffer& lent)
    : mSource(source),
      mMaxChunkLength(maxChunkLengthFor(p)),
      mBuffer(lent.atLeast(static_cast<size_t>(mMaxChunkLength))) {
    gChunkStreamBoundaryMask = static_cast<uint32_t>(p) * 1024u - 1u;
}

ChunkStream::~ChunkStream() = default;

int ChunkStream::fillBuffer(char* buffer, int length) {
    int total = 0;
    // A source that answered its end once is not asked again: for a file
    // each question would be another read call.
    while (total < length && !mSourceEnded) {
        const int n = mSource->read(buffer + total, length - total);
        if (n <= 0) mSourceEnded = true;
        else total += n;
    }
    return total;
}

bool ChunkStream::getNextChunkMetaData(const char* key, int keyLength, ChunkMetaData* meta) {
    int chunkLength = 0;
    while (chunkLength < mMaxChunkLength) {
        if (mFedPosition == mAvailable) {
            mPosition = mFedPosition = 0;
            mAvailable = fillBuffer(reinterpret_cast<char*>(mBuffer), mMaxChunkLength);
            if (mAvailable == 0) break;
            continue;
        }
        const bool cut = chunkifyPartialBuffer(mBuffer, mPosition, mAvailable, chunkLength);
        meta->start(key, keyLength);
        meta->update(reinterpret_cast<const char*>(mBuffer) + mFedPosition, mPosition - mFedPosition);
        mFedPosition = mPosition;
        if (cut) break;
    }
    meta->finish();
    return chunkLength > 0;
}

bool ChunkStream::chunkifyPartialBuffer(const uint8_t* buffer, int& position, int available, int& chunkLength) {
    if (position >= available) return false;
    const uint32_t mask = gChunkStreamBoundaryMask.load(std::memory_order_relaxed);
    const int minSize = static_cast<int>(
        std::min<uint32_t>(gChunkStreamMinSize.load(std::memory_order_relaxed), kLargestChunkLength));

    // Near the start of a fill the window reaches into the previous fill:
    // slide byte by byte through the kept window.
    while (position < kWindow) {
        if (chunkLength >= mMaxChunkLength) return false;
        ++chunkLength;
        mFingerprint.slide(buffer[position]);
        ++position;
        if (chunkLength >= mMaxChunkLength) return true;
        if (chunkLength >= minSize && isBoundary(mFingerprint.value(), mask)) return true;
        if (position >= available) return false;
    }
    if (chunkLength >= mMaxChunkLength) return false;

    // From here the window is in the buffer. Fingerprints of bytes that make
    // the chunk shorter than minSize do not matter.
    const int end = static_cast<int>(std::min<int64_t>(available, int64_t{position} + mMaxChunkLength - chunkLength));
    const int firstEligible =
        static_cast<int>(std::max<int64_t>(position, int64_t{position} + minSize - chunkLength - 1));
    const int hit = firstEligible < end ? findBoundary(buffer, firstEligible, end, mask) : end;
    const int consumed = hit < end ? hit + 1 : end;
    chunkLength += consumed - position;
    position = consumed;
    mFingerprint.resetToWindow(buffer + position - kWindow);
    return hit < end || chunkLength >= mMaxChunkLength;
}

int ChunkStream::findBoundary(const uint8_t* buffer, int from, int to, uint32_t mask) {
    int i = from;
    while (to - i >= kLanes * kLaneBytes) {
        const uint8_t* lane[kLanes];
        uint32_t state[kLanes];
        int hit[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            lane[k] = buffer + i + k * kLaneBytes;
            state[k] = RabinFingerprint::ofWindow(lane[k] - kWindow) ^ kBoundaryValue;
            hit[k] = kLaneBytes;
        }
        for (int j = 0; j < kLaneBytes; ++j) {
#pragma GCC unroll 8
            for (int k = 0; k < kLanes; ++k) {
                state[k] = offsetStep(state[k], lane[k][j - kWindow], lane[k][j]);
                if (__builtin_expect((state[k] & mask) == 0, 0) && hit[k] == kLaneBytes) hit[k] = j;
            }
        }
        for (int k = 0; k < kLanes; ++k)
            if (hit[k] < kLaneBytes) return i + k * kLaneBytes + hit[k];
        i += kLanes * kLaneBytes;
    }
    if (i >= to) return to;
    uint32_t state = RabinFingerprint::ofWindow(buffer + i - kWindow) ^ kBoundaryValue;
    for (; i < to; ++i) {
        state = offsetStep(state, buffer[i - kWindow], buffer[i]);
        if ((state & mask) == 0) return i;
    }
    return to;
}
