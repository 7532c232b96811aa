/*
 * Hands download tasks to worker threads and settles them one by one on the restore thread.
 * addTask starts a task and raises mPendingCount; a finished one arrives on mCompletedQueue, and
 * handleCompletedTasks takes it off, lowers the count, then reports, retries or deletes it.
 * mPendingCount therefore tells how many tasks are still to be collected, and the waiting methods
 * rely on it to know when to end. A stop, or a download failure that ends the restore, collects
 * the remaining tasks before control goes back to the caller.
 */
#include "libcloudBackup/backupSets/RestoreDownloadHandler.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/MsgCode.h"
#include "common/UptimeWait.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/ManagementStatus.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/backupSets/RestoreFailures.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"
#include "libcloudBackup/syncTransfer/DownloadManager.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"

#include <algorithm>

// At least one thread is asked for even when restoreThreads is 0 or less. The queue is declared
// before the manager and so destroyed after it, which matters because the callbacks keep a plain
// pointer to the queue.
RestoreDownloadHandler::RestoreDownloadHandler(CloudTransaction* transaction, DownloadCounter* counter,
                                               SyncProgCallback* progress, const std::string& restoreId,
                                               int restoreThreads)
    : mCompletedQueue(std::make_unique<ConcurrentQueue<DownloadFileTask_IF*>>()),
      mProgCallback(progress),
      mRestoreId(restoreId),
      mDownloadManager(std::make_unique<DownloadManager>(std::max(1, restoreThreads), kDownloadsHeldBytes)),
      mTransaction(transaction),
      mCounter(counter) {}

RestoreDownloadHandler::~RestoreDownloadHandler() {
    terminate();
    // Tasks that finished meanwhile are still the handler's.
    DownloadFileTask_IF* task = nullptr;
    while (mCompletedQueue->popIfNotEmpty(task)) delete task;
}

void RestoreDownloadHandler::startDownload(DownloadFileTask_IF* task, DownloadTaskCallback* callback) {
    DownloadFileTask* plain = dynamic_cast<DownloadFileTask*>(task);
    if (!plain) {
        // The manager never got the callback, so it is freed here; the task is not, since addTask
        // deletes it when this throws.
        delete callback;
        throw Exception("RestoreDownloadHandler: no engine for this download task");
    }
    mDownloadManager->download(plain, callback);
}

bool RestoreDownloadHandler::waitForPortal(int seconds) {
    ManagementStatus* status = mTransaction ? mTransaction->managementStatus() : nullptr;
    // The status object is given milliseconds, the plain wait below seconds: 15 becomes 15000.
    const unsigned span = static_cast<unsigned>(seconds) * 1000u;
    if (status) return status->waitConnected(span);
    rs_wait_uptime(static_cast<unsigned>(seconds));
    return false;
}

void RestoreDownloadHandler::addTask(DownloadFileTask_IF* task) {
    try {
        startDownload(task, new DownloadFileRestoreCallback(mCompletedQueue.get(), task));
    } catch (...) {
        delete task;
        throw;
    }
    // Raised only after a successful start. A task that ends sooner does no harm, since its
    // callback only pushes to the queue and this thread does the counting.
    ++mPendingCount;
}

void RestoreDownloadHandler::countSkipped() {
    if (mCounter && mCounter->skippedCount) ++*mCounter->skippedCount;
}

void RestoreDownloadHandler::report(DownloadFileTask_IF* task, int status, const std::string& message) {
    if (!mProgCallback) return;
    const CloudFile* row = task->getCloudFile();
    mProgCallback->fileEnded(mRestoreId, row ? row->mName : std::string(), row ? row->mPath : std::string(),
                             task->getStartTime(), static_cast<eRSSyncStatus>(status), message,
                             task->getStatistics(), row ? row->mIsNew : false);
}

void RestoreDownloadHandler::handleCompletedTasks(TaskCompletionResult& result) {
    while (!mCompletedQueue->empty()) {
        DownloadFileTask_IF* task = nullptr;
        if (!mCompletedQueue->popIfNotEmpty(task)) break;
        // Lowered before settling, so that discardPendingTasks, called on a stop or a throw, waits
        // only for the other tasks; a retry raises it again in addTask.
        --mPendingCount;
        result.init();
        try {
            handleOneCompletedTask(task, result);
        } catch (...) {
            delete task;
            discardPendingTasks();
            throw;
        }
        if (result.shouldStop) {
            delete task;
            discardPendingTasks();
            return;
        }
        if (result.shouldRetry) {
            task->reInit();
            addTask(task);
        } else {
            delete task;
        }
    }
}

void RestoreDownloadHandler::handleOneCompletedTask(DownloadFileTask_IF* task, TaskCompletionResult& result) {
    if (task->getException()) {
        handleFailure(task, result);
        return;
    }
    const int status = task->getResult();
    // Status 4 is left out here because its own branch below counts it, so a file counts once.
    // Status 3, for instance, is counted here, reported, and lets the pass go on with code 3.
    if (status != 0 && status != 4) countSkipped();
    if (status == 0 && task->getStatistics().attributesLeftOut() && mCounter && mCounter->attributesLeftOutCount)
        ++*mCounter->attributesLeftOutCount;
    report(task, status, task->getStatistics().getErrMsg());
    if (status == 1 || status == 2 || status == 5) {
        DlogFunc(DLOG_DEBUG, "Restore has been stopped, rc=%d\n", status);
        result.shouldStop = true;
        result.code = status;
    } else if (status == 4) {
        countSkipped();
        result.code = 4;
    } else {
        result.code = status;
    }
}

void RestoreDownloadHandler::handleFailure(DownloadFileTask_IF* task, TaskCompletionResult& result) {
    const CloudFile* row = task->getCloudFile();
    const std::string name = row ? row->mName : std::string();
    try {
        task->getException()->rethrow();
    } catch (const Exception& e) {
        // Classified here, while e stays the real object the counter reads.
        const CaughtFailure failure = CaughtFailure::current();
        switch (failure.kind()) {
        case CaughtFailure::Kind::Connection:
            DlogFunc(DLOG_DEBUG, "Disconnected while downloading file %s\n", name.c_str());
            // Up to 15 waits of 15 seconds, 225 seconds in all, with the sync status read before
            // each so that a stop is noticed between waits.
            for (int attempt = 0; attempt < kPortalWaits; ++attempt) {
                const int status = mProgCallback ? mProgCallback->getSyncStatus() : 0;
                if (status != 0) {
                    DlogFunc(DLOG_DEBUG, "Restore has been stopped, while connection to portal lost\n");
                    countSkipped();
                    report(task, status, "");
                    result.shouldStop = true;
                    result.code = status;
                    return;
                }
                DlogFunc(DLOG_DEBUG, "Waiting for portal connection to re-established\n");
                if (waitForPortal(kPortalWaitSeconds)) {
                    DlogFunc(DLOG_DEBUG, "Portal connection established, retrying file %s download\n", name.c_str());
                    // No report and no count yet: the retried download is settled when it
                    // completes again.
                    result.shouldRetry = true;
                    return;
                }
            }
            DlogFunc(DLOG_ERROR, "Download file %s failed with IOException %s\n", name.c_str(), e.getFullText().c_str());
            countSkipped();
            report(task, 3, e.getFullText());
            // Leaves through handleCompletedTasks, which deletes the task, collects the others and
            // passes the exception on: a link that stays down ends the restore, not just this
            // file.
            throw IOException("Failed downloading file", e);
        case CaughtFailure::Kind::Refused:
            countSkipped();
            if (mCounter && mCounter->notRestored) mCounter->notRestored->count(e, RestoreFailures::Entry::File);
            report(task, 3, e.getFullText());
            // A code that refusesRun accepts ends the whole restore; with another code only this
            // file is left out and the pass continues.
            if (refusesRun(failure.code()))
                throw MsgException(failure.code(), "Failed downloading file: " + e.getFullText());
            DlogFunc(DLOG_ERROR, "getCacheFilesFromCloud: failed with MsgException %s\n", e.getFullText().c_str());
            break;
        case CaughtFailure::Kind::Canceled: {
            const int status = mProgCallback ? mProgCallback->getSyncStatus() : 0;
            DlogFunc(DLOG_DEBUG, "Restore has been stopped\n");
            if (status != 0) countSkipped();
            report(task, status, "");
            result.shouldStop = true;
            result.code = status;
            break;
        }
        default:
            report(task, 3, e.getFullText());
            DlogFunc(DLOG_ERROR, "getCacheFilesFromCloud: failed with exception %s\n", e.getFullText().c_str());
            countSkipped();
            if (mCounter && mCounter->notRestored) mCounter->notRestored->count(e, RestoreFailures::Entry::File);
        }
    }
}

// Waits for each outstanding task, reports it, counts it if it was not restored, and deletes it
// without a retry; a failed one is reported as status 3 with no text.
void RestoreDownloadHandler::discardPendingTasks() {
    while (mPendingCount != 0) {
        DownloadFileTask_IF* task = nullptr;
        if (mCompletedQueue->pop(task)) {
            // A failed pop yields no task, but the count must still fall or the loop might not
            // end.
            --mPendingCount;
            continue;
        }
        const bool failed = task->getException() != nullptr;
        if (failed || task->getResult() != 0) countSkipped();
        if (failed)
            report(task, 3, "");
        else
            report(task, task->getResult(), task->getStatistics().getErrMsg());
        delete task;
        --mPendingCount;
    }
}

int RestoreDownloadHandler::waitForAllTasks() {
    TaskCompletionResult result;
    for (;;) {
        handleCompletedTasks(result);
        if (result.shouldStop) {
            // handleCompletedTasks has already discarded the rest when it reports a stop, so the
            // count is 0 here and this returns at once.
            discardPendingTasks();
            return result.code;
        }
        if (mPendingCount == 0) return 0;
        DownloadFileTask_IF* task = nullptr;
        if (mCompletedQueue->pop(task)) {
            DlogFunc(DLOG_ERROR, "RestoreDownloadHandler - queue failed while waiting for all tasks. res: %d\n", 1);
            return 0;
        }
        // The pop served only to wait until a task finishes. The task goes back to the front so
        // that handleCompletedTasks settles it like the others, in its turn.
        mCompletedQueue->push_front(task, 0);
    }
}

void RestoreDownloadHandler::terminate() { mDownloadManager->term(); }

int RestoreDownloadHandler::endIfStopped() {
    const int status = mProgCallback ? mProgCallback->getSyncStatus() : 0;
    if (status == 0) return 0;
    // Ends the transfers first, so that the wait below need not last until they complete on their
    // own. The status read above is returned whatever code that wait yields.
    terminate();
    waitForAllTasks();
    return status;
}
