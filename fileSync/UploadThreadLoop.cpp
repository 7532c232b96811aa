/*
 * Runs an upload stage's loop on the calling thread and turns its outcome into calls on the
 * manager and the stage's handlers. A backup loop runs once, and its exception is sorted by kind;
 * an outer catch takes whatever the sorting can't handle. A sync loop repeats, so an exception
 * there costs one round and not the thread.
 */
#include "fileSync/UploadThreadLoop.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/SyncProgCallback.h"

#include <string>

namespace {

// A null manager means a sync run, so each report to it is guarded while the handlers run either
// way.
const char* modeName(BackupThreadManagerIface* manager) { return manager ? "Backup" : "Sync"; }

void fail(BackupThreadManagerIface* manager, const std::string& message, const UploadThreadEnds& ends) {
    if (manager) manager->setThreadFinished(RS_SYNC_FAILED, message, false);
    ends.stopped();
}

// A lost link or an invalid transaction (1001) resumes the run once the
// portal is back, a refusal below 1000 fails it as the portal's error.
void endAfterFailure(BackupThreadManagerIface* manager, const CaughtFailure& failure, const UploadThreadEnds& ends) {
    const std::string& message = failure.message();
    switch (failure.kind()) {
    case CaughtFailure::Kind::Connection:
        if (manager) manager->setThreadFinishedWithRetry(RS_SYNC_FAILED, message);
        ends.stopped();
        return;
    case CaughtFailure::Kind::Refused:
        if (manager) {
            if (toMsgCode(failure.code()) == MsgCode::InvalidTransactionId)
                manager->setThreadFinishedWithRetry(RS_SYNC_FAILED, message);
            else
                manager->setThreadFinished(RS_SYNC_FAILED, message, refusesRun(failure.code()));
        }
        // Runs without a manager too, so the stage still gets the portal's code.
        ends.refused(MsgException(failure.code(), message));
        return;
    default:
        fail(manager, message, ends);
    }
}

}  // namespace

void runBackupUploadThread(const char* threadName, BackupThreadManagerIface* manager, const std::function<void()>& loop,
                           const UploadThreadEnds& ends) {
    try {
        try {
            loop();
            // Called inside the try, so an exception from finished is reported as a failure of the
            // loop.
            const int status = ends.finished();
            DlogFunc(DLOG_DEBUG, "%s finished\n", threadName);
            if (manager) manager->setThreadFinished(status, "", false);
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            // Something thrown that is not an exception has no message to sort by; the outer catch
            // reports it as unknown.
            if (!failure.isException()) throw;
            DlogFunc(DLOG_ERROR, "%s failed %s\n", threadName, failure.message().c_str());
            endAfterFailure(manager, failure, ends);
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.isException()) {
            DlogFunc(DLOG_ERROR, "%s (%s): Uncaught exception %s\n", threadName, modeName(manager),
                     failure.message().c_str());
            // Also reached when a handler threw above, so stopped may be called a second time for
            // one failure.
            fail(manager, failure.message(), ends);
        } else {
            DlogFunc(DLOG_ERROR, "%s (%s): Uncaught exception of unknown type\n", threadName, modeName(manager));
            fail(manager, "unknown error", ends);
        }
    }
}

void runCloudSyncUploadThread(const char* threadName, const std::atomic<bool>& stop, std::atomic<bool>& exited,
                              const std::function<void()>& loop, std::mutex& mutex, std::condition_variable& cond,
                              const std::function<bool()>& hasWork) {
    while (!stop) {
        try {
            loop();
        } catch (...) {
            DlogFunc(DLOG_DEBUG, "%s: got exception in its loop. Continue in thread\n", threadName);
        }
        if (!stop) {
            // The loop ended for this upload; wait for the next one. Whoever queues work or sets stop
            // notifies cond once the work can be taken, so the wait needs no period.
            std::unique_lock<std::mutex> lock(mutex);
            // The condition is tested under the mutex before blocking, so work queued while loop()
            // was still running is picked up without its notification.
            cond.wait(lock, [&] { return stop || hasWork(); });
        }
    }
    // Set last, after the lock is released: from here on this function no longer touches the
    // mutex, cond or the callbacks.
    exited = true;
}
