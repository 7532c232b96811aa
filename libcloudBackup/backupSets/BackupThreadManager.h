#pragma once
// The four threads of one cloud backup run: the scan (the transaction's
// threadScanFiles), the upload (threadUploadFiles) and the chunk transfer's
// sender and commit threads. The manager starts them, keeps the first
// failure as the run's result, asks the others to stop after it, and when a
// worker ended because the portal connection broke, waits for the
// connection's return and starts the three workers again; the scan is never
// restarted, its work lists stay valid. Every wait runs on the uptime clock.
//
// The backup thread builds one per run, calls startThreads and then
// waitForThreads, reads the result and the counters, and deletes it. The
// run's threads report through setThreadFinished; a worker may still put
// its stage in order after its report, so every worker is joined before
// the workers are started again and before waitForThreads returns. Any
// thread may call stopAllThreads. The transaction, transfer, callback,
// connection status and shares handler are borrowed and outlive the manager.
// Lock order: the transaction's list lock, the start gate, then mLock.
#include "db/DataSet.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "fileSync/SyncProgCallback.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CloudFS;
class CloudTransaction;
class FileSync;
class ManagementStatus;
class NetworkSharesHandler;

class BackupThreadManager : public BackupThreadManagerIface {
public:
    // How long a run waits for the connection after a loss (fifteen times
    // fifteen seconds).
    static constexpr unsigned kReconnectWaitSeconds = 225;
    // How often the stop request is repeated while workers remain.
    static constexpr unsigned kStopRepeatSeconds = 60;

    BackupThreadManager(CloudFS* cloudFS, FileSync* fileSync, CloudTransaction* transaction,
                        SyncProgCallback* callback, std::string transactionId, ManagementStatus* managementStatus,
                        NetworkSharesHandler* sharesHandler);
    // Waits for the workers (without resuming) and joins the scan.
    ~BackupThreadManager() override;
    BackupThreadManager(const BackupThreadManager&) = delete;
    BackupThreadManager& operator=(const BackupThreadManager&) = delete;

    void startThreads(DataSet fileTypes);
    void restartThreads();
    // Returns when the workers are gone and the scan is joined.
    void waitForThreads();

    // BackupThreadManagerIface: every thread of the run, as its last act.
    std::mutex& getStartLock() override { return mStartGate; }
    void setThreadFinished(int status, const std::string& message, bool portalError) override;
    void setThreadFinishedWithRetry(int status, const std::string& message) override;
    void incrementFailedLocalFiles() override { ++mSkippedFiles; }
    void incrementFailedFiles() override { ++mFailedFiles; }

    void stopAllThreads();
    // The scan's stop test and its interruption point.
    bool shouldStopScan();
    bool isInterrupted() const { return mFinished; }
    bool shouldStopBackup();

    void incrementSkippedFiles() { ++mSkippedFiles; }
    void incrementSkippedFolders() { ++mSkippedFolders; }

    // Read after waitForThreads.
    eRSSyncStatus getStatus();
    std::string getErrorText();
    unsigned long long getFailedFiles() const { return mFailedFiles; }
    unsigned long long getSkippedFiles() const { return mSkippedFiles; }
    unsigned long long getSkippedFolders() const { return mSkippedFolders; }

    // Test seam, set before startThreads: the thread bodies (by default
    // the transaction's and the transfer's).
    struct ThreadBodies {
        std::function<void(DataSet)> scan;
        std::function<void()> upload;
        std::function<void()> send;
        std::function<void()> commit;
    };
    void setThreadBodies(ThreadBodies bodies) { mBodies = std::move(bodies); }

private:
    // waits: the failure is a lost connection that the run waits out.
    void finishLocked(int status, const std::string& message, bool portalError, bool waits = false);
    void startWorker(const std::function<void()>& body);
    // Returns once no worker runs, repeating the stop request while a
    // failure waits for the others; not under mLock.
    void waitForWorkers();
    // Joins the workers that have reported; not under mLock.
    void joinEndedWorkers();
    // Whether the connection came back before the wait's end or a stop.
    bool waitForReconnect();
    // A run whose workers all ended well still fails while the transfer
    // lists files it sent that the portal never confirmed.
    void failOnUnconfirmedFiles();
    // Whether the run's callback says it was stopped (not 0 and not failed).
    bool stoppedMeanwhile();
    void joinScan();

    FileSync* mFileSync;
    CloudTransaction* mTransaction;
    SyncProgCallback* mProgressCallback;
    ManagementStatus* mManagementStatus;
    NetworkSharesHandler* mSharesHandler;
    std::string mTransactionId;
    std::atomic<unsigned long long> mFailedFiles{0};
    std::atomic<unsigned long long> mSkippedFiles{0};
    std::atomic<unsigned long long> mSkippedFolders{0};

    std::mutex mLock;
    std::condition_variable mCondition;
    std::map<std::thread::id, std::unique_ptr<std::thread>> mRunningThreads;  // under mLock
    // Workers that have reported and are not joined yet.
    std::vector<std::unique_ptr<std::thread>> mEndedThreads;  // under mLock
    eRSSyncStatus mStatus = RS_SYNC_OK;                                       // under mLock
    std::string mErrorText;                                                   // under mLock
    // The scan's own failure, kept apart so that a resume never hides it.
    eRSSyncStatus mScanStatus = RS_SYNC_OK;  // under mLock
    std::string mScanError;                  // under mLock
    std::mutex mStartGate;
    std::atomic<bool> mResumeAfterReconnect{false};
    std::atomic<bool> mFinished{false};
    std::unique_ptr<std::thread> mScanThread;
    std::thread::id mScanThreadId;

    ThreadBodies mBodies;
};
