#pragma once
// Counters that also record every change while tracing is on, so that a
// test run can be checked against the changes it expected
// (verifyCounterFromTrace). The event list has its own lock: download and
// scan threads append to it at once.
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"

#include <ctime>
#include <mutex>
#include <vector>

class CloudSyncCountersTracer : public CloudSyncCounters {
public:
    struct CounterEvent {
        CounterType counter;
        time_t time;
        OperationType operation;
        int value;
    };

    void increaseMetadataCounter() override;
    void decreaseMetadataCounter(int count) override;
    void increaseScanningCounter() override;
    void increaseRemoveDeletedFilesCounter() override;
    void increaseFilesCheckedForDeleteCounter() override;
    void increaseStreamingCounter() override;
    void decreaseStreamingCounter() override;
    void increaseOnDemandCounter() override;
    void decreaseOnDemandCounter() override;
    void traceCounters() override;
    void stopCountersTrace() override;
    TraceVerification verifyCounterFromTrace(const std::string& name, int expectedStart, int expectedIncreases,
                                             int expectedFinal) override;
    bool supportTrace() const override { return true; }

    // Appended while tracing; counters change outside this object's lock,
    // so events of two threads may be recorded in either order.
    void record(CounterType counter, OperationType operation, int value);
    std::vector<CounterEvent> getEvents();

private:
    std::mutex eventsMutex;
    std::vector<CounterEvent> events;
    bool tracing = false;
};
