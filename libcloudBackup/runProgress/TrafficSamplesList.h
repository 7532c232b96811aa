#pragma once
// The recent traffic of one direction of a connection: a ring of the last
// ten byte samples for the current average, and a ring of 240 rate points
// (one per ten samples, in kilobits per second) for the status pages' chart.
// Fixed memory, nothing allocated per sample. Any thread: every operation
// takes the list's lock.
#include "db/DataSet.h"

#include <cstdint>
#include <mutex>

struct TrafficSample {
    long long value = 0;      // bytes in a sample, or a rate in a history point
    long long timestamp = 0;  // seconds since 1970; 0 marks an empty point

    // A "Sample" object: local date-time text and the value.
    DataSet toDataSet() const;
};

class TrafficSamplesList {
public:
    static constexpr int kSamples = 10;
    static constexpr int kHistory = 240;
    // Nine sampling intervals of six seconds: the span used when the clock
    // did not move between the ring's ends.
    static constexpr int kFallbackSpan = 54;

    TrafficSamplesList() { initialize(); }
    TrafficSamplesList(const TrafficSamplesList&) = delete;
    TrafficSamplesList& operator=(const TrafficSamplesList&) = delete;

    void initialize();
    void enqueue(const TrafficSample& sample);
    void dequeue();
    // Bytes per second over the ring.
    uint64_t getAverage();
    // Rate points from the newest backwards, at most kHistory - 1.
    DataSet getSpeedHistory();
    int getTimeDiffBetweenFirstAndLastSamples();

private:
    int span() const;

    std::mutex mLock;
    TrafficSample mSamples[kSamples];
    int mHead = 0;
    int mTail = 0;
    int mCount = 0;
    uint64_t mSum = 0;
    TrafficSample mHistory[kHistory];
    int mHistoryNext = 0;
};
