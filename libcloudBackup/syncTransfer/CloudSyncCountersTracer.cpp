/*
 * Changes the counters as the base class does and hands each new value to record, which keeps it
 * only between traceCounters and stopCountersTrace. verifyCounterFromTrace later replays the kept
 * events of one counter. Stopping empties the list, so a check has to come before it. The metadata
 * size, the resets and the direct setters leave no event.
 */
#include "libcloudBackup/syncTransfer/CloudSyncCountersTracer.h"

#include "common/Uptime.h"

void CloudSyncCountersTracer::increaseMetadataCounter() { record(METADATA, INCREASE, ++metadata); }

void CloudSyncCountersTracer::decreaseMetadataCounter(int count) {
    // The assignment yields the value right after this subtraction, so the event holds it even if
    // another thread changes the counter next.
    record(METADATA, DECREASE, metadata -= count);
}

void CloudSyncCountersTracer::increaseScanningCounter() { record(SCANNING, INCREASE, ++scanning); }

void CloudSyncCountersTracer::increaseRemoveDeletedFilesCounter() {
    record(REMOVE_DELETED, INCREASE, ++removeDeleted);
}

void CloudSyncCountersTracer::increaseFilesCheckedForDeleteCounter() {
    // The base method also keeps the percentage up to date.
    CloudSyncCounters::increaseFilesCheckedForDeleteCounter();
    record(CHECKED_FOR_DELETE, INCREASE, checkedForDelete);
}

void CloudSyncCountersTracer::increaseStreamingCounter() { record(STREAMING, INCREASE, ++streaming); }

void CloudSyncCountersTracer::decreaseStreamingCounter() { record(STREAMING, DECREASE, --streaming); }

void CloudSyncCountersTracer::increaseOnDemandCounter() { record(ON_DEMAND, INCREASE, ++onDemand); }

void CloudSyncCountersTracer::decreaseOnDemandCounter() { record(ON_DEMAND, DECREASE, --onDemand); }

void CloudSyncCountersTracer::traceCounters() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    tracing = true;
}

void CloudSyncCountersTracer::stopCountersTrace() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    tracing = false;
    events.clear();
}

void CloudSyncCountersTracer::record(CounterType counter, OperationType operation, int value) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    // The flag is read under the lock that stopCountersTrace takes, so no event can slip in after
    // the list was cleared.
    if (tracing) events.push_back(CounterEvent{counter, rs_calendar_time(), operation, value});
}

std::vector<CloudSyncCountersTracer::CounterEvent> CloudSyncCountersTracer::getEvents() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    // Returns a copy, so a caller can walk it without the lock while other threads append.
    return events;
}

// Checks the start, then the increases, then the final value, and returns at the first that fails.
// Streaming events with values 1, 2, 1 pass for start 0, two increases and final 1.
CloudSyncCounters::TraceVerification CloudSyncCountersTracer::verifyCounterFromTrace(const std::string& name,
                                                                                     int expectedStart,
                                                                                     int expectedIncreases,
                                                                                     int expectedFinal) {
    TraceVerification result;
    int replayed = 0;
    int increases = 0;
    bool first = true;
    for (const CounterEvent& event : getEvents()) {
        if (toString(event.counter) != name) continue;
        switch (event.operation) {
            case INCREASE:
                ++replayed;
                ++increases;
                // An event holds the value after its change: a first increase to 4 means the
                // counter started at 3.
                if (first && event.value != expectedStart + 1) {
                    result.startValue = event.value - 1;
                    return result;
                }
                break;
            case DECREASE:
                --replayed;
                if (first && event.value != expectedStart - 1) {
                    result.startValue = event.value + 1;
                    return result;
                }
                break;
            case ABSOLUTE_VALUE:
                replayed = event.value;
                // An absolute value of 5 after two increases makes the count 5; a smaller one
                // leaves it.
                if (event.value > increases) increases = event.value;
                if (first && event.value != expectedStart) {
                    result.startValue = event.value;
                    return result;
                }
                break;
        }
        first = false;
    }
    // A name without events arrives here with both figures zero and its start unchecked.
    if (increases != expectedIncreases) {
        result.increases = increases;
        return result;
    }
    if (replayed == expectedFinal) {
        result.success = 1;
        return result;
    }
    result.finalValue = replayed;
    return result;
}
