#pragma once
// The sync engine's in-flight counters for its status report: streamed and
// on-demand downloads, items scanned, items checked by the deleted-file
// check (with its progress against the check's total) and deleted rows
// removed. Any thread.
#include <atomic>

class CloudSyncCounters {
public:
    void increaseScanningCounter() { ++scanning; }
    // The check's total: the full scan sets it to the number scanned.
    void setFilesCheckedForDeleteTotal(long long total) { checkedForDeleteTotal = total; }
    void setCheckedForDeleteTotalToScanned() { checkedForDeleteTotal = scanning.load(); }
    void increaseFilesCheckedForDeleteCounter();
    void increaseRemoveDeletedFilesCounter() { ++removeDeleted; }
    void increaseStreamingCounter() { ++streaming; }
    void increaseOnDemandCounter() { ++onDemand; }
    // Zeroes every counter but the check's total.
    void resetCounters();

    long long getScanningCounter() const { return scanning; }
    long long getFilesCheckedForDeleteCounter() const { return checkedForDelete; }
    long long getFilesCheckedForDeleteTotal() const { return checkedForDeleteTotal; }
    int getFilesCheckedForDeletePercent() const { return checkedForDeletePercent; }
    long long getRemoveDeletedFilesCounter() const { return removeDeleted; }
    long long getStreamingCounter() const { return streaming; }
    long long getOnDemandCounter() const { return onDemand; }

private:
    std::atomic<long long> streaming{0};
    std::atomic<long long> onDemand{0};
    std::atomic<long long> scanning{0};
    std::atomic<long long> checkedForDelete{0};
    std::atomic<long long> checkedForDeleteTotal{0};
    std::atomic<int> checkedForDeletePercent{0};
    std::atomic<long long> removeDeleted{0};
};
