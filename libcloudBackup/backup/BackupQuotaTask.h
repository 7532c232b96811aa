#pragma once
// The backup quota calculation: how many files, and how many bytes, the
// current backup selection amounts to. It walks the run's shares with the
// backup's own selection (backup sets, filter rules and the application
// files the storage layer adds) without talking to the portal, and keeps
// the figures until the next calculation. While it runs it is listed as
// "Calculate backup quota" among the background tasks.
//
// The module owns one for its life. calcQuota runs on the module's quota
// thread; setRunning, isRunning, shouldCalcQuota and termCalcQuota may be
// called from any thread; the figures are read by the status on the main
// loop while the thread counts (atomics); the storage layer's callbacks
// arrive on the main loop and the thread polls their state once a second.
#include "fileSync/SyncProgCallback.h"
#include "libagent/BgTasker.h"
#include "libagent/TaskEnums.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class CloudTransaction;
class SyncModule;

struct BackupQuotaData {
    std::atomic<int> totalFiles{0};
    std::atomic<long long> totalSize{0};
    std::atomic<int> bgTaskId{0};
    std::atomic<int> taskStatus{TASK_STATUS_WAITING};  // E_TaskRunningStatus
    std::atomic<int> runStatus{RS_SYNC_OK};            // eRSSyncStatus
    std::atomic<long long> lastEndTime{0};            // seconds since the epoch
    // The progress text, under its own lock: the thread writes it, the
    // registry reads it.
    void setText(const std::string& text);
    std::string text();
    void initialize();

private:
    std::mutex mTextLock;
    std::string mText = "Calculate backup quota";
};

class BackupQuotaTaskProgCallback : public SyncProgCallback {
public:
    explicit BackupQuotaTaskProgCallback(BackupQuotaData* data) : mData(data) {}
    int updateTotal(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) override;
    eRSSyncStatus getSyncStatus() override;

private:
    BackupQuotaData* mData;
};

class BackupQuotaTask : public BgTasker, public BackupStorageIface::Callback {
public:
    static constexpr int kReportFiles = 1000;
    static constexpr long kReportSeconds = 3;
    static constexpr long kMinInterval = 900;
    enum ListAppState {
        State_PrepareListAppFiles = 0,
        State_ListAppAborted = 1,
        State_ListAppReady = 2,
        State_ListAppClearing = 3,
        State_ListAppCleared = 4,
    };

    // storage: cloned; null leaves the calculation without application files.
    BackupQuotaTask(SyncModule* module, BackupStorageIface* storage);
    ~BackupQuotaTask() override;
    BackupQuotaTask(const BackupQuotaTask&) = delete;
    BackupQuotaTask& operator=(const BackupQuotaTask&) = delete;

    void setRunning(bool running);
    bool isRunning();
    // Until the quota thread has marked itself not running.
    void waitStopped();
    // Not running and more than 900 seconds since the last end.
    bool shouldCalcQuota();
    // Asks a running calculation to stop at its next report.
    void termCalcQuota();
    // The quota thread: counts the transaction's shares; rethrows failures.
    void calcQuota(CloudTransaction* transaction, DataSet applicationSelection, DataSet externalDBBackup);
    // 1 when the storage layer aborted the listing, else the merge's result.
    int getListAppFiles(DataSet applicationSelection, DataSet externalDBBackup, DataSet& includeTree,
                        DataSet& excludeTree, FilterRulesVec& rules);
    void clearStorage(bool flag, SyncProgCallback* callback);
    void finishCalcQuota(E_TaskRunningStatus status);
    void setResult(DataSet& result);
    void StopTask();

    const BackupQuotaData& data() const { return mQuotaData; }

    // BgTasker.
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& text,
                     DataSet& result) override;
    // BackupStorageIface::Callback (main loop).
    void storageReady(const std::string& root, const std::vector<BackupStorageIface::Volume>& volumes,
                      bool flag) override;
    void storageAborted(const std::string& text, bool preBackupFailed, bool rebootFlag) override;
    void storageClear(bool failed, const std::string& text) override;

protected:
    // One progress report of the walk: updateTotal of the progress callback;
    // the run status answers.
    virtual int report(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status);

private:
    // Reports the storage layer's status while the thread waits for it;
    // the run status answers.
    int reportStorageStatus();
    void releaseListing(bool success);
    // Waits up to a second for the listing to leave state.
    void waitForListing(int state);
    // The storage's answers: the new state, and the waiter woken.
    void setListingState(int state);

    BackupQuotaData mQuotaData;
    std::unique_ptr<BackupQuotaTaskProgCallback> mProgCallback;
    CloudTransaction* mTransaction = nullptr;
    bool mRunning = false;  // under mMutex
    std::recursive_mutex mMutex;
    std::condition_variable_any mCond;
    SyncModule* mSyncModule;
    std::unique_ptr<BackupStorageIface> mStorage;
    std::atomic<int> mListAppState{State_PrepareListAppFiles};
};
