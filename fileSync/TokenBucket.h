#pragma once
// The pacing shared by the throttled streams: a token bucket holding 50 ms
// of traffic at the requested rate (kilobytes per second, 1000 bytes each;
// 0 means no limit). enable() and disable() may come from any thread and
// take effect at the next piece; pieces of concurrent users share one
// bucket. Time and the pause off a deficit are the uptime clock's; the
// pause is injectable so tests can count it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class TokenBucket {
public:
    using SleepFunction = std::function<void(int milliseconds)>;

    // traceName: "ThrottledOutputStream" or "ThrottleInputStream".
    explicit TokenBucket(const char* traceName);

    void enable(unsigned rate) { mRequestedRate = rate; }
    void disable() { mRequestedRate = 0; }
    // Applies the requested rate now.
    void setRate();
    void setRateIfChanged();
    void setSleepFunction(SleepFunction sleep) { mSleep = std::move(sleep); }

    unsigned getRate() const { return mCurrentRate; }
    double getBucketSize() const { return mBucketSize; }
    uint64_t getChunkLimit() const { return mChunkLimit; }

    // Applies a changed rate, refills and waits off a deficit; answers how
    // many of remaining bytes may go now (all of them without a rate).
    int nextPiece(int remaining);
    // Charges the bytes that went.
    void consume(int bytes);

private:
    void applyRate();

    const char* mTraceName;
    std::mutex mMutex;
    std::atomic<unsigned> mRequestedRate{0};
    std::atomic<unsigned> mCurrentRate{0};
    unsigned mLastRefill = 0;
    // 64-bit: rate * 1000 * 50 passes 2^32 from a rate of 85,900.
    uint64_t mBytesPerSecond = 0;
    uint64_t mChunkLimit = 0;
    double mTokens = 0;
    double mBucketSize = 0;
    SleepFunction mSleep;
};
