#pragma once
// The two ways the upload pipeline runs its sender and commit loops, shared
// by both stages so they end and report alike.
//  - runBackupUploadThread runs a backup thread's loop once and tells the
//    manager how it ended: retry after a lost link or an invalid transaction
//    (1001), failed for good on a portal refusal below 1000, failed after any
//    other error. The handlers put the stage into its stopped state; they run
//    on the calling thread.
//  - runCloudSyncUploadThread repeats a loop until stop is set, waiting on
//    cond between rounds until there is more work, then sets exited.
#include "common/Exception.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class BackupThreadManagerIface;

struct UploadThreadEnds {
    // The loop ended normally; returns the status reported to the manager.
    std::function<int()> finished;
    // A lost link, an unexpected error or a failed handler.
    std::function<void()> stopped;
    // The portal refused a request.
    std::function<void(const MsgException&)> refused;
};

void runBackupUploadThread(const char* threadName, BackupThreadManagerIface* manager, const std::function<void()>& loop,
                           const UploadThreadEnds& ends);

// hasWork is called with mutex held. Whoever makes it true or sets stop does so under mutex (or passes
// through mutex afterwards) and then notifies cond, once the work's request is buffered: the wait has no period.
void runCloudSyncUploadThread(const char* threadName, const std::atomic<bool>& stop, std::atomic<bool>& exited,
                              const std::function<void()>& loop, std::mutex& mutex, std::condition_variable& cond,
                              const std::function<bool()>& hasWork);
