/*
 * Paces streams by debt. nextPiece grants a piece even when the tokens don't cover it, consume
 * subtracts what went, and the following nextPiece sleeps the deficit off. A requested rate takes
 * hold only under the mutex, where applyRate empties the bucket and forgets old debt.
 */
#include "fileSync/TokenBucket.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"

#include <algorithm>

TokenBucket::TokenBucket(const char* traceName)
    : mTraceName(traceName), mSleep([](int milliseconds) { rs_wait_uptime_ms(static_cast<unsigned>(milliseconds)); }) {}

void TokenBucket::setRate() {
    std::lock_guard<std::mutex> lock(mMutex);
    applyRate();
}

void TokenBucket::setRateIfChanged() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRequestedRate != mCurrentRate) applyRate();
}

void TokenBucket::applyRate() {
    const unsigned rate = mRequestedRate.load();
    mCurrentRate = rate;
    mTokens = 0;
    mLastRefill = 0;
    if (rate == 0) return;
    mBytesPerSecond = uint64_t{rate} * 1000;
    DlogFunc(DLOG_DEBUG, "%s : setRate %u \n", mTraceName, rate);
    // Rate 100 gives p = 5,000,000: a 5000-byte bucket, but the 10240-byte minimum piece. Rate
    // 1000 gives 50,000 for both.
    const uint64_t p = mBytesPerSecond * 50;
    mBucketSize = static_cast<double>(p / 1000);
    mChunkLimit = p < 10240000 ? 10240 : p / 1000;
}

int TokenBucket::nextPiece(int remaining) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRequestedRate != mCurrentRate) applyRate();
    if (mCurrentRate == 0) return remaining;
    const unsigned now = rs_uptime_ms();
    const unsigned elapsed = now - mLastRefill;
    mLastRefill = now;
    mTokens = std::min(mTokens + static_cast<double>(elapsed) * static_cast<double>(mBytesPerSecond) / 1000.0,
                       mBucketSize);
    const int piece = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(remaining), mChunkLimit));
    // mLastRefill predates this pause, so the next call credits the slept time. At rate 100, -5240
    // tokens sleep 52 + 1 ms.
    if (mTokens < 0)
        mSleep(static_cast<int>(-mTokens / static_cast<double>(mBytesPerSecond) * 1000.0) + 1);
    return piece;
}

void TokenBucket::consume(int bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCurrentRate != 0) mTokens -= bytes;
}
