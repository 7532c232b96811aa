#pragma once
// The progress record's writer for the workers of a backup, restore or
// cloud-sync run: counts into its SyncTaskData, turns the first final status
// into a stop of the run (the module's backup threads and the dispatcher's
// waits), and writes one event-log record per file as far as the configured
// "backupLogFilesLevel" asks.
//
// Nothing passed is owned; the module, dispatcher and folder identifier may
// be null and must outlive the callback. Any worker thread may call it.
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/runProgress/SyncTaskData.h"

#include <mutex>
#include <string>

class DB;
class FolderIdentifier;
class RunTransferStop;
class SyncDispatcher;

class SyncTaskProgCallback : public SyncProgCallback {
public:
    static const char* const kFilesLogLevelPath;

    // cloudSyncMode: the caller counts transfers itself, so none are kept here.
    SyncTaskProgCallback(RunTransferStop* module, DB* db, SyncTaskData* data, SyncDispatcher* dispatcher,
                         FolderIdentifier* folderIdentifier, bool cloudSyncMode);
    SyncTaskProgCallback(const SyncTaskProgCallback&) = delete;
    SyncTaskProgCallback& operator=(const SyncTaskProgCallback&) = delete;

    int updateTotal(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) override;
    int updateChanged(const std::string& text, long long files, long long bytes,
                      E_BgTaskInternalStatus status) override;
    int updateTransferred(const std::string& text, int files, long long bytes, long long sentBytes) override;
    int updateSystemFiles(int files) override;
    int eraseTransferred(long long bytes) override;
    int updateDeleted(const std::string& text, E_BgTaskInternalStatus status, long long files) override;
    // Unless forced, only a running (0) or failed (3) run takes a new status.
    void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error, int& rc,
                       E_BgTaskInternalStatus internal, bool force) override;
    void updateAnalyzed(long long files) override;
    eRSSyncStatus getSyncStatus() override;
    std::string getMsg() override;
    int getRC() override;
    void setUpdatedTotal() override;
    int getTotalFiles() override;
    int getSystemFiles() override;
    void fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                   const tDateTime& start, eRSSyncStatus status, const std::string& message,
                   const FileSyncStatistics& statistics, const bool& isNew) override;
    void fileSyncEnded(const SyncedFolderRef& folder, const std::string& name, const std::string& path,
                       const tDateTime& start, eRSSyncStatus status, const std::string& message,
                       const FileSyncStatistics& statistics, const bool& isNew, eSyncDirection direction) override;
    void fileDeleted(const std::string& snapshot, const std::string& name, const std::string& path,
                     long long& size) override;

    // Calls waiting for portal replies return.
    void setSyncStatusCancel();
    // Sets any status, clears the error and result code, and lets the
    // dispatcher wait again (after a reconnect).
    void resetSyncStatus(eRSSyncStatus status, const std::string& text, E_BgTaskInternalStatus internal);
    void fileSyncDeleted(long long folderId, const std::string& name, const std::string& path, long long size,
                         const std::string& message, eSyncDirection direction, const std::string& folderOwner);
    void fileSyncDeletedFailed(long long folderId, const std::string& name, const std::string& path,
                               long long size, const std::string& message, eSyncDirection direction,
                               const std::string& folderOwner);

private:
    bool running() const { return mTaskData->mSyncStatus == RS_SYNC_OK; }
    std::string folderName(long long folderId);

    int mFilesLogLevel;
    DB* mDB;
    SyncTaskData* mTaskData;
    SyncDispatcher* mDispatcher;
    FolderIdentifier* mFolderIdentifier;
    RunTransferStop* mModule;
    bool mCloudSyncMode;
    std::recursive_mutex mTransferLock;
    // Makes the final-status decision one step; never held across the stop calls.
    std::mutex mStatusLock;
};
