/*
 * Counts changes under a mutex, so a waiter compares counts and cannot miss a notify that came
 * before its wait.
 */
#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"

#include "common/UptimeWait.h"

FilesChangedSignal::Mark FilesChangedSignal::mark() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChanges;
}

void FilesChangedSignal::notify() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mChanges;
    }
    mChanged.notify_all();
}

// With seen at 4 and the count at 6, the condition already holds.
bool FilesChangedSignal::waitPast(Mark seen, boost::chrono::milliseconds limit) {
    return rs_wait_uptime_on(mMutex, mChanged, rs_uptime_ms(), static_cast<unsigned>(limit.count()),
                             [&] { return mChanges != seen; });
}
