/*
 * Runs the threads of one backup and turns their separate reports into a single result. A worker's
 * handle sits in mRunningThreads until its report moves it to mEndedThreads and wakes the owner's
 * thread, which blocks in waitForThreads. That loop waits for the workers, joins them, and then
 * either leaves or, once a lost connection is back, clears the result and starts them again. mLock
 * guards the result and the handles; the progress callback holds a second copy of the status, kept
 * in step because the stop tests read it.
 */
#include "libcloudBackup/backupSets/BackupThreadManager.h"

#include "common/Dlog.h"
#include "common/Threads.h"
#include "common/UptimeWait.h"
#include "fileSync/FileSync.h"
#include "fileSync/ManagementStatus.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libmodules/LogEnums.h"

namespace {

// A lost connection the run waits out is no failure yet: the run says it waits.
const char* const kWaitingText = "Waiting for the portal connection";
const char* const kBackingUpText = "Backing up files";

thread_local bool tIsScanThread = false;

void traceBackup(const char* format, int value) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, format, value);
}

// Threads of the run begin with every signal blocked, so that signals stay
// with the main loop.
std::unique_ptr<std::thread> startBlocked(std::function<void()> body) {
    SignalsBlockedScope blocked;
    return std::make_unique<std::thread>(std::move(body));
}

}  // namespace

BackupThreadManager::BackupThreadManager(CloudFS*, FileSync* fileSync, CloudTransaction* transaction,
                                         SyncProgCallback* callback, std::string transactionId,
                                         ManagementStatus* managementStatus, NetworkSharesHandler* sharesHandler)
    : mFileSync(fileSync),
      mTransaction(transaction),
      mProgressCallback(callback),
      mManagementStatus(managementStatus),
      mSharesHandler(sharesHandler),
      mTransactionId(std::move(transactionId)) {
    mBodies.scan = [this](DataSet fileTypes) {
        mTransaction->threadScanFiles(this, fileTypes, mSharesHandler);
    };
    mBodies.upload = [this] { mTransaction->threadUploadFiles(this); };
    mBodies.send = [this] { mFileSync->threadSendMissingBlocks(this, mProgressCallback, mTransactionId); };
    mBodies.commit = [this] { mFileSync->threadBackupCommitFiles(this, mProgressCallback, mTransactionId); };
}

BackupThreadManager::~BackupThreadManager() {
    mResumeAfterReconnect = false;
    waitForThreads();
}

void BackupThreadManager::startThreads(DataSet fileTypes) {
    mResumeAfterReconnect = false;
    if (mFileSync) mFileSync->clearUploadFiles();
    // joinScan raises mFinished to end a scan left from an earlier start, so the flag can be
    // lowered only after it; the other way round the new scan would see itself as interrupted.
    joinScan();
    mFinished = false;
    auto scan = mBodies.scan;
    mScanThread = startBlocked([scan, fileTypes] {
        tIsScanThread = true;
        scan(fileTypes);
    });
    restartThreads();
}

void BackupThreadManager::restartThreads() {
    std::lock_guard<std::mutex> gate(mStartGate);
    if (mFileSync) mFileSync->initThreads();
    startWorker(mBodies.upload);
    startWorker(mBodies.send);
    startWorker(mBodies.commit);
}

// The caller, restartThreads, holds mStartGate until all three workers are in mRunningThreads.
// Without that gate a body that fails at once could report before its handle is in the map;
// finishLocked would find nothing to move, and the entry added later would keep waitForWorkers
// waiting for ever.
void BackupThreadManager::startWorker(const std::function<void()>& body) {
    std::unique_ptr<std::thread> thread = startBlocked([this, body] {
        // Not before every worker of this start is registered.
        { std::lock_guard<std::mutex> gate(mStartGate); }
        body();
    });
    std::lock_guard<std::mutex> lock(mLock);
    const std::thread::id id = thread->get_id();
    mRunningThreads[id] = std::move(thread);
}

void BackupThreadManager::setThreadFinished(int status, const std::string& message, bool portalError) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        finishLocked(status, message, portalError);
    }
    mCondition.notify_all();
}

void BackupThreadManager::setThreadFinishedWithRetry(int status, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only a loss that is the run's first failure resumes it; an earlier
        // failure or a stop keeps the run ending.
        const bool resumes =
            mStatus == RS_SYNC_OK && (!mProgressCallback || mProgressCallback->getSyncStatus() == RS_SYNC_OK);
        // Two workers can lose the connection together. The first finds RS_SYNC_OK and sets the
        // flag; the second finds the failure already recorded and changes neither the flag nor the
        // text.
        if (resumes) mResumeAfterReconnect = true;
        finishLocked(status, message, false, resumes);
    }
    mCondition.notify_all();
}

void BackupThreadManager::finishLocked(int status, const std::string& message, bool portalError, bool waits) {
    // The callback's status is taken over first, so a stop requested from outside wins over the
    // errors it provokes: with RS_SYNC_CANCELLED there, a worker reporting RS_SYNC_FAILED leaves
    // the run cancelled.
    if (mStatus == RS_SYNC_OK && mProgressCallback) {
        mStatus = mProgressCallback->getSyncStatus();
        mErrorText = mProgressCallback->getMsg();
    }
    if (status != RS_SYNC_OK && mStatus == RS_SYNC_OK) {
        mStatus = static_cast<eRSSyncStatus>(status);
        mErrorText = message;
        if (mProgressCallback && mProgressCallback->getSyncStatus() == RS_SYNC_OK) {
            int rc = portalError ? RC_FAILURE : RC_RETRYABLE;
            // The status stops the other workers either way.
            mProgressCallback->setSyncStatus(static_cast<eRSSyncStatus>(status),
                                             waits ? kWaitingText : "Backup failure", message, rc,
                                             waits ? RUN_PHASE_RETRYING : RUN_PHASE_FAILED, true);
        }
    }
    // The scan has no entry in mRunningThreads. Its failure is stored a second time because, while
    // a lost connection is waited out, mStatus already holds the loss and would swallow it.
    if (tIsScanThread) {
        if (status != RS_SYNC_OK && mScanStatus == RS_SYNC_OK) {
            mScanStatus = static_cast<eRSSyncStatus>(status);
            mScanError = message;
        }
        return;
    }
    // A thread cannot join itself, so its handle is only parked for joinEndedWorkers. A second
    // report from the same worker, or a call from the owner's thread, finds no entry and ends
    // here.
    auto found = mRunningThreads.find(std::this_thread::get_id());
    if (found == mRunningThreads.end()) return;
    mEndedThreads.push_back(std::move(found->second));
    mRunningThreads.erase(found);
}

void BackupThreadManager::joinEndedWorkers() {
    std::vector<std::unique_ptr<std::thread>> ended;
    {
        std::lock_guard<std::mutex> lock(mLock);
        ended.swap(mEndedThreads);
    }
    for (const std::unique_ptr<std::thread>& thread : ended) thread->join();
}

void BackupThreadManager::stopAllThreads() {
    if (mFileSync) mFileSync->stopBackupThreads();
    // A run waiting for the portal hears of the stop at once.
    if (mManagementStatus) mManagementStatus->wakeWaiters();
}

// A failed status alone does not end the scan: the run may yet resume, and the workers then need
// the complete lists. mFinished ends it once the run is over.
bool BackupThreadManager::shouldStopScan() {
    if (mProgressCallback) {
        const eRSSyncStatus status = mProgressCallback->getSyncStatus();
        if (status == RS_SYNC_CANCELLED || status == RS_SYNC_PAUSED || status == RS_SYNC_TIMED_OUT) return true;
    }
    return mFinished;
}

bool BackupThreadManager::stoppedMeanwhile() {
    if (!mProgressCallback) return false;
    const eRSSyncStatus status = mProgressCallback->getSyncStatus();
    // RS_SYNC_FAILED does not count as a stop, because a connection loss reported with that status
    // stays in the callback while the run waits for the portal.
    if (status == RS_SYNC_OK || status == RS_SYNC_FAILED) return false;
    traceBackup("Backup has been stopped, while connection to portal lost, rc=%d\n", status);
    return true;
}

bool BackupThreadManager::shouldStopBackup() { return stoppedMeanwhile(); }

void BackupThreadManager::waitForWorkers() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mLock);
            // While the status is good, the wait has no limit. After a failure this inner loop is
            // skipped, so each outer pass repeats the stop request and waits at most
            // kStopRepeatSeconds for the map to empty.
            while (!mRunningThreads.empty() && mStatus == RS_SYNC_OK) {
                DlogFunc(DLOG_INFO, "All backup threads started running. wait for backup completion\n");
                mCondition.wait(lock);
            }
            if (mRunningThreads.empty()) return;
        }
        DlogFunc(DLOG_INFO, "Backup should finish. Wait for all threads to exit\n");
        stopAllThreads();
        rs_wait_uptime_on(mLock, mCondition, rs_uptime_ms(), kStopRepeatSeconds * 1000,
                          [this] { return mRunningThreads.empty(); });
    }
}

bool BackupThreadManager::waitForReconnect() {
    if (stoppedMeanwhile()) return false;
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Waiting for portal connection to re-established\n");
    // Without the connection's status no return could be told.
    if (!mManagementStatus) return false;
    const bool connected =
        mManagementStatus->waitConnected(kReconnectWaitSeconds * 1000, [this] { return stoppedMeanwhile(); });
    return connected && !stoppedMeanwhile();
}

void BackupThreadManager::waitForThreads() {
    for (;;) {
        waitForWorkers();
        // A worker that reported may still be stopping its stage: none may
        // outlive the run, nor touch the transfer once it starts again.
        joinEndedWorkers();
        if (!mResumeAfterReconnect || !waitForReconnect()) break;

        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mScanStatus != RS_SYNC_OK) {
                // The scan failed meanwhile: its failure ends the run.
                mStatus = mScanStatus;
                mErrorText = mScanError;
                mResumeAfterReconnect = false;
                break;
            }
            if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Portal connection established, continue backup\n");
            mResumeAfterReconnect = false;
            // A leftover failure would make waitForWorkers stop the new workers straight away.
            mStatus = RS_SYNC_OK;
            mErrorText.clear();
        }
        // The callback must be good again before the workers start, since finishLocked copies its
        // status into mStatus at their first report.
        if (mProgressCallback) {
            int rc = 0;
            mProgressCallback->setSyncStatus(RS_SYNC_OK, kBackingUpText, "", rc, RUN_PHASE_BACKING_UP, true);
        }
        restartThreads();
    }
    mResumeAfterReconnect = false;
    joinScan();
    failOnUnconfirmedFiles();
}

void BackupThreadManager::failOnUnconfirmedFiles() {
    if (!mFileSync) return;
    std::map<int, UploadFileData> listed;
    mFileSync->getUploadFileList(listed);
    if (listed.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStatus != RS_SYNC_OK) return;
        for (const auto& entry : listed)
            DlogFunc(DLOG_ERROR, "Backup: the portal never confirmed %s\n", entry.second.name.c_str());
        // Called from the owner's thread, this only records the result and passes it to the
        // callback with RC_RETRYABLE.
        finishLocked(RS_SYNC_FAILED, "Files sent that the portal did not confirm: " + std::to_string(listed.size()),
                     false);
    }
    mCondition.notify_all();
}

void BackupThreadManager::joinScan() {
    // Raised before the join, or the join would last until the scan had gone through everything.
    mFinished = true;
    if (!mScanThread) return;
    if (mScanThread->joinable()) mScanThread->join();
    mScanThread.reset();
}

eRSSyncStatus BackupThreadManager::getStatus() {
    std::lock_guard<std::mutex> lock(mLock);
    return mStatus;
}

std::string BackupThreadManager::getErrorText() {
    std::lock_guard<std::mutex> lock(mLock);
    return mErrorText;
}
