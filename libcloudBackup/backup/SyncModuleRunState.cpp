// The running state of the cloud backup module: one backup or restore holds
// the module at a time, is stopped from outside through its progress
// callback, and reports its end to the task that started it.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libmodules/LogEnums.h"

#include <mutex>

// Guards the single run slot and the two callbacks of that run with mRunningLock. A run claims the
// slot through trySetIsRunning, which throws when it is taken, and gives it back with
// setIsRunning(false), which wakes the callers waiting in termBackup. A stop request travels
// through the progress callback, and getFinalRC reads the code and message of a stopped run back
// from it. The mutex is recursive because the claim calls setIsRunning while holding it.
void SyncModule::trySetIsRunning(bool backup) {
    std::lock_guard<std::recursive_mutex> lock(mRunningLock);
    if (mRunning) throw Exception("Already in status running. Wait to finish backup");
    setIsRunning(true);
    mBackupRunning = backup;
}

void SyncModule::setIsRunning(bool running) {
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        mRunning = running;
        // A start leaves here, so the waiters in termBackup are notified only by an end.
        if (running) return;
        mIdleDisconnect = true;
        mBackupRunning = false;
    }
    mRunEnded.notify_all();
}

void SyncModule::setRunCallbacks(SyncCallback* callback, SyncProgCallback* progress) {
    std::lock_guard<std::recursive_mutex> lock(mRunningLock);
    mSyncCallback = callback;
    mProgCallback = progress;
}

void SyncModule::termBackup(const std::string& reason, bool stopNow) {
    try {
        std::unique_lock<std::recursive_mutex> lock(mRunningLock);
        if (mRunning) {
            if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "close backup / restore\n");
            if (stopNow) setTerminateNow();
            if (mProgCallback) {
                int rc = RC_RETRYABLE;
                mProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "stop backup", reason, rc, RUN_PHASE_STOPPING, true);
            }
        }
        // The wait releases the lock so that the run can clear mRunning. It releases one level
        // only: a caller that already holds this recursive mutex would block the run's end. With
        // no run active it returns at once.
        mRunEnded.wait(lock, [this] { return !mRunning; });
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "termBackup failed: %s\n", e.getMessage().c_str());
    }
}

void SyncModule::threadTerminated(E_GenericRC rc, const std::string& text) {
    SyncCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        callback = mSyncCallback;
    }
    // Called with mRunningLock free, so a callback that waits for another thread needing the lock
    // cannot deadlock.
    if (callback) {
        try {
            callback->terminated(rc, text);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "SyncModule - Backup callback terminated failed with exception %s\n",
                     e.getFullText().c_str());
            return;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mRunningLock);
    mProgCallback = nullptr;
}

std::string SyncModule::getFinalRC(eRSSyncStatus status, const std::string& text, E_GenericRC& rc) {
    SyncProgCallback* progress;
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        progress = mProgCallback;
    }
    switch (status) {
    case RS_SYNC_OK:
        rc = 0;
        return "Completed successfully";
    case RS_SYNC_CANCELLED:
    case RS_SYNC_PAUSED:
    case RS_SYNC_TIMED_OUT:
        rc = progress ? progress->getRC() : RC_RETRYABLE;
        return progress ? progress->getMsg() : text;
    case RS_SYNC_FAILED:
        rc = progress ? progress->getRC() : 0;
        // A failed run must not report 0: without a progress callback, or with one still holding
        // 0, the code becomes RC_RETRYABLE.
        if (rc == 0) rc = RC_RETRYABLE;
        return text;
    case RS_SYNC_FAILED_LOCAL_FILE:
        rc = RC_WARNINGS;
        return text;
    }
    rc = RC_RETRYABLE;
    return text;
}
