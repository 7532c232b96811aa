/*
 * Waits by counting changes: a waiter notes the count, checks its conditions without the lock,
 * then sleeps until the count has moved.
 */
#include "fileSync/ManagementStatus.h"

#include "common/UptimeWait.h"

bool ManagementStatus::waitConnected(unsigned ms, const std::function<bool()>& givesUp) {
    const unsigned start = rs_uptime_ms();
    for (;;) {
        unsigned seen;
        {
            const std::lock_guard<std::mutex> lock(mChangeMutex);
            seen = mChanges;
        }
        // Read after the count, so a change made meanwhile wakes the wait below.
        if (isConnected()) return true;
        if (givesUp && givesUp()) return false;
        // start is taken once, so wakes that settle nothing do not stretch the total wait beyond
        // ms.
        if (!rs_wait_uptime_on(mChangeMutex, mChanged, start, ms, [&] { return mChanges != seen; }))
            return isConnected();
    }
}

void ManagementStatus::linkChanged() { wakeWaiters(); }

void ManagementStatus::wakeWaiters() {
    {
        const std::lock_guard<std::mutex> lock(mChangeMutex);
        ++mChanges;
    }
    mChanged.notify_all();
}
