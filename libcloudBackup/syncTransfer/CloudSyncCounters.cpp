/*
 * Plain atomic arithmetic behind the counters, with no history of the changes. Every counter is
 * updated by itself, so a reader may see one already reset and the next one not yet. Decreases
 * have no lower bound here; verifyCountersNotNegative is the separate step that brings negative
 * values back to zero.
 */
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"

namespace {

// A failed exchange reloads value, so a change made by another thread meanwhile is not
// overwritten, and the loop ends once the counter is zero or above.
void raiseToZero(std::atomic<int>& counter) {
    int value = counter.load();
    while (value < 0 && !counter.compare_exchange_weak(value, 0)) {
    }
}

}  // namespace

void CloudSyncCounters::increaseMetadataCounter() { ++metadata; }

void CloudSyncCounters::decreaseMetadataCounter(int count) { metadata -= count; }

void CloudSyncCounters::increaseScanningCounter() { ++scanning; }

void CloudSyncCounters::increaseRemoveDeletedFilesCounter() { ++removeDeleted; }

void CloudSyncCounters::increaseFilesCheckedForDeleteCounter() {
    const int checked = ++checkedForDelete;
    const int total = checkedForDeleteTotal;
    // 50 checked of 200 gives 25. The product is widened so that a large count cannot overflow,
    // and a total of zero gives 0 instead of a division by zero.
    checkedForDeletePercent = total >= 1 ? static_cast<int>(static_cast<long long>(checked) * 100 / total) : 0;
}

void CloudSyncCounters::increaseStreamingCounter() { ++streaming; }

void CloudSyncCounters::decreaseStreamingCounter() { --streaming; }

void CloudSyncCounters::increaseOnDemandCounter() { ++onDemand; }

void CloudSyncCounters::decreaseOnDemandCounter() { --onDemand; }

// Nothing is recorded in this class, so the answer is a failure whatever is asked: success stays
// 0.
CloudSyncCounters::TraceVerification CloudSyncCounters::verifyCounterFromTrace(const std::string&, int, int, int) {
    TraceVerification failed;
    failed.startValue = 0;
    failed.increases = 0;
    failed.finalValue = 0;
    return failed;
}

// The total stays, so the next check counts against it until it is set again.
void CloudSyncCounters::resetFilesCheckedForDeleteCounter() {
    checkedForDelete = 0;
    checkedForDeletePercent = 0;
}

void CloudSyncCounters::resetScanCounters() {
    scanning = 0;
    removeDeleted = 0;
    resetFilesCheckedForDeleteCounter();
}

void CloudSyncCounters::resetCounters() {
    streaming = 0;
    onDemand = 0;
    scanning = 0;
    checkedForDelete = 0;
    removeDeleted = 0;
    checkedForDeletePercent = 0;
    checkedForDeleteTotal = 0;
}

void CloudSyncCounters::verifyCountersNotNegative() {
    raiseToZero(streaming);
    raiseToZero(onDemand);
    raiseToZero(metadata);
    raiseToZero(scanning);
    raiseToZero(removeDeleted);
    if (checkedForDelete < 0) resetFilesCheckedForDeleteCounter();
    long long size = metadataSize.load();
    while (size < 0 && !metadataSize.compare_exchange_weak(size, 0)) {
    }
}

std::string CloudSyncCounters::toString(int type) {
    switch (type) {
        case STREAMING: return "Streaming";
        case ON_DEMAND: return "OnDemand";
        case METADATA: return "Metadata";
        case SCANNING: return "Scanning";
        case CHECKED_FOR_DELETE: return "CheckedForDelete";
        case REMOVE_DELETED: return "RemoveDeleted";
        default: return "[Unknown CounterType]";
    }
}
