/*
 * Keeps a running byte sum over a ring of samples and derives rates from it. enqueue replaces the
 * oldest sample when the ring is full and, once per turn of the ring, stores a rate point in the
 * history; getAverage computes the current rate on demand. Both divide by the time from span(),
 * which expects the lock to be held.
 */
#include "libcloudBackup/runProgress/TrafficSamplesList.h"

#include "common/Dlog.h"
#include "common/tBaseTimeDate.h"

#include <cstdlib>

DataSet TrafficSample::toDataSet() const {
    DataSet sample(DataSet::OBJ, "Sample");
    sample.setAttribute("timestamp", DataSet(tDateTime(static_cast<long>(timestamp)).strVal(true).c_str()));
    sample.setAttribute("value", DataSet(value));
    return sample;
}

void TrafficSamplesList::initialize() {
    std::lock_guard<std::mutex> lock(mLock);
    for (TrafficSample& s : mSamples) s = TrafficSample();
    for (TrafficSample& s : mHistory) s = TrafficSample();
    mHead = mTail = mCount = 0;
    mSum = 0;
    mHistoryNext = 0;
}

// The newest sample (just before mTail) against the oldest; the lock is held.
int TrafficSamplesList::span() const {
    // Adding kSamples first keeps the index from going negative: with mTail 0 the newest slot is
    // 9.
    const int newest = (mTail + kSamples - 1) % kSamples;
    const int diff = static_cast<int>(mSamples[newest].timestamp - mSamples[mHead].timestamp);
    if (diff != 0) return diff;
    DlogFunc(DLOG_ERROR, "First and last speed samples are identical\n");
    // Must not be 0, as the callers divide by it.
    return kFallbackSpan;
}

void TrafficSamplesList::enqueue(const TrafficSample& sample) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == kSamples) {
        // The oldest value leaves the sum before its slot is overwritten below.
        mSum -= static_cast<uint64_t>(mSamples[mHead].value);
        mHead = (mHead + 1) % kSamples;
        mCount = kSamples - 1;
    }
    mSamples[mTail] = sample;
    mTail = (mTail + 1) % kSamples;
    ++mCount;
    mSum += static_cast<uint64_t>(sample.value);
    // True only after slot 8 is written, so a history point is made on the ninth sample and then
    // on every tenth, as long as samples are only added.
    if (mTail != kSamples - 1) return;
    const int32_t diff = span();
    // The oldest sample's bytes came before its timestamp, so they lie outside the span and are
    // left out. Ten samples of 7680 bytes, six seconds apart, give (76800 - 7680) / 54 = 1280
    // bytes per second; dividing by 128 (1024 bits) makes 10 kilobits.
    const uint64_t rate = (mSum - static_cast<uint64_t>(mSamples[mHead].value)) / static_cast<uint64_t>(diff) / 128;
    mHistory[mHistoryNext] = {std::abs(static_cast<int32_t>(static_cast<uint32_t>(rate))), sample.timestamp};
    mHistoryNext = (mHistoryNext + 1) % kHistory;
}

void TrafficSamplesList::dequeue() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == 0) return;
    mSum -= static_cast<uint64_t>(mSamples[mHead].value);
    mHead = (mHead + 1) % kSamples;
    --mCount;
}

uint64_t TrafficSamplesList::getAverage() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == 0) return 0;
    // One sample has no span, so a six-second interval is assumed: 600 bytes give 100.
    if (mCount == 1) return static_cast<uint64_t>(mSamples[mHead].value / 6);
    const int32_t diff = span();
    return (mSum - static_cast<uint64_t>(mSamples[mHead].value)) / static_cast<uint64_t>(diff);
}

int TrafficSamplesList::getTimeDiffBetweenFirstAndLastSamples() {
    std::lock_guard<std::mutex> lock(mLock);
    return span();
}

DataSet TrafficSamplesList::getSpeedHistory() {
    std::lock_guard<std::mutex> lock(mLock);
    DataSet list(DataSet::LIST);
    // Walks back from the newest point and ends at mHistoryNext without listing that slot, hence
    // at most 239 points; a zero timestamp ends the walk earlier while the ring is not yet full.
    for (int at = (mHistoryNext + kHistory - 1) % kHistory; at != mHistoryNext; at = (at + kHistory - 1) % kHistory) {
        if (mHistory[at].timestamp == 0) break;
        list.add(mHistory[at].toDataSet());
    }
    return list;
}
