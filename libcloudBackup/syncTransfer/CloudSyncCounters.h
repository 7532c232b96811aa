#pragma once
// The sync engine's in-flight counters for its status report: streamed,
// on-demand and metadata downloads (with the metadata bytes), items
// scanned, items checked by the deleted-file check (with its progress
// against the check's total) and deleted rows removed. The engine owns one,
// made by its configuration: CloudSyncCountersTracer when counters are
// traced. Any thread; each counter is atomic.
#include <string>

#include <atomic>

class CloudSyncCounters {
public:
    enum CounterType {
        STREAMING = 0,
        ON_DEMAND = 1,
        METADATA = 2,
        SCANNING = 3,
        CHECKED_FOR_DELETE = 4,
        REMOVE_DELETED = 5,
    };
    enum OperationType { INCREASE = 0, DECREASE = 1, ABSOLUTE_VALUE = 2 };

    // The answer of verifyCounterFromTrace: only the figure that failed the
    // check is filled, every other one is -1.
    struct TraceVerification {
        int success = 0;
        int startValue = -1;
        int increases = -1;
        int finalValue = -1;
    };

    virtual ~CloudSyncCounters() = default;

    virtual void increaseMetadataCounter();
    virtual void decreaseMetadataCounter(int count);
    virtual void increaseMetadataSize(long long bytes) { metadataSize += bytes; }
    virtual void decreaseMetadataSize(long long bytes) { metadataSize -= bytes; }
    virtual void increaseScanningCounter();
    virtual void increaseRemoveDeletedFilesCounter();
    virtual void increaseFilesCheckedForDeleteCounter();
    virtual void increaseStreamingCounter();
    virtual void decreaseStreamingCounter();
    virtual void increaseOnDemandCounter();
    virtual void decreaseOnDemandCounter();
    virtual void traceCounters() {}
    virtual void stopCountersTrace() {}
    virtual TraceVerification verifyCounterFromTrace(const std::string& name, int expectedStart,
                                                     int expectedIncreases, int expectedFinal);
    virtual bool supportTrace() const { return false; }

    // The check's total: the full scan sets it to the number scanned.
    void setFilesCheckedForDeleteTotal(int total) { checkedForDeleteTotal = total; }
    void setCheckedForDeleteTotalToScanned() { checkedForDeleteTotal = scanning.load(); }
    void resetFilesCheckedForDeleteCounter();
    // Zeroes the scan's counters: scanned, checked for delete (with its
    // percentage) and removed.
    void resetScanCounters();
    // Metadata and on-demand downloads; streamed reads do not count.
    bool isDownloading() const { return metadata > 0 || onDemand > 0; }
    bool isScanning() const { return scanning > 0 || checkedForDelete > 0 || removeDeleted > 0; }
    // Zeroes every counter but the metadata counter and size.
    void resetCounters();
    void verifyCountersNotNegative();
    void setMetadataCounter(int value) { metadata = value; }
    void setMetadataSize(long long value) { metadataSize = value; }

    static std::string toString(int type);

    int getStreamingCounter() const { return streaming; }
    int getOnDemandCounter() const { return onDemand; }
    int getMetadataCounter() const { return metadata; }
    long long getMetadataSize() const { return metadataSize; }
    int getScanningCounter() const { return scanning; }
    int getFilesCheckedForDeleteCounter() const { return checkedForDelete; }
    int getFilesCheckedForDeleteTotal() const { return checkedForDeleteTotal; }
    int getFilesCheckedForDeletePercent() const { return checkedForDeletePercent; }
    int getRemoveDeletedFilesCounter() const { return removeDeleted; }

protected:
    std::atomic<int> streaming{0};
    std::atomic<int> onDemand{0};
    std::atomic<int> metadata{0};
    std::atomic<long long> metadataSize{0};
    std::atomic<int> scanning{0};
    std::atomic<int> checkedForDelete{0};
    std::atomic<int> removeDeleted{0};
    std::atomic<int> checkedForDeletePercent{0};
    std::atomic<int> checkedForDeleteTotal{0};
};
