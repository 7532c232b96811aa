#pragma once
// One file to bring down from the portal, for a restore or for a synced
// folder: carries what FileSync::DownloadFile needs, runs it once on the
// calling thread and keeps the outcome (result, statistics, the failure
// captured as a DownloadTaskException, conflict details) for its owner.
// Ownership: engine, folder, file systems, progress callback, conflict
// handler, folder data and the sync cache reader are borrowed and must
// outlive the task; the records, the maps read ahead, the completion
// callback, the statistics and the captured failure are owned. A sync task holds one reference on
// the shared portal knowledge holder per run and gives it back at the end
// of the run; a restore task makes a dummy holder per run and deletes it.
// Threads: downloadFile runs on one thread; cancel may come from another.
#include "fileSync/CloudFS.h"
#include "fileSync/FetchedMaps.h"
#include "fileSync/FileDownload.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/PlacedItem.h"
#include "fileSync/eOverwriteMode.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskCallback.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "libcloudBackup/syncTransfer/ManagedDownload.h"
#include "libcloudBackup/syncTransfer/SyncedFolderDownload.h"

#include <boost/thread/thread.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CloudFolder;
class FileConflictHandler;
class FileSync;
class LocalFS;
class PortalSyncKnowledgeData;
class SyncCacheReader;
class SyncKnowledge;

class DownloadFileTask : public DownloadFileTask_IF, public ManagedDownload {
public:
    static const std::string NO_CONFLICT_CREATED;
    static const std::string EMPTY_CONFLICT_MESSAGE;
    // An empty knowledge for callers that have none.
    static SyncKnowledge& dummyKnowledge();

    static std::unique_ptr<DownloadFileTask> buildRestoreDownloadTask(FileSync* sync, const FileDownload& download,
                                                                      SyncProgCallback* progress);
    // synced.knowledge: the shared holder, on which the caller took a
    // reference for this task's first run.
    static std::unique_ptr<DownloadFileTask> buildSyncDownloadTask(FileSync* sync, const FileDownload& download,
                                                                   SyncProgCallback* progress,
                                                                   const SyncedFolderDownload& synced,
                                                                   const std::string& conflictDetails);
    ~DownloadFileTask() override;

    void setCallback(DownloadTaskCallback* callback) override;
    // The maps read ahead for the file; every later run uses them.
    void setFetchedMaps(std::unique_ptr<FetchedMaps> fetched) { mFetched = std::move(fetched); }
    DownloadTaskCallback* getCallback() override { return mCallback.get(); }
    std::string getFileName() const override;
    // Whether something is at the target now (a file whose chunks a
    // download may copy rather than fetch). The next run starts from what
    // was found, without looking again.
    bool targetExists();
    // No failure leaves it (see getException).
    void downloadFile() override;
    // Without a thread the task is marked cancelled: result 1, kind 3
    // "cancel download".
    void cancel(boost::thread* thread) override;
    size_t heldBytes() const override;

    FolderData_IF* getFolderData() override { return mFolderData; }
    CloudFile* getCloudFile() override { return mCloudFile.get(); }
    CloudFile* getLocalFile() override { return mLocalFile.get(); }
    bool isShouldUpdateKnowledge() override { return mShouldUpdateKnowledge; }
    FileSyncStatistics& getStatistics() override { return *mStatistics; }
    tDateTime getStartTime() override { return mStartTime; }
    SyncProgCallback* getSyncProgCallback() override { return mProgress; }
    bool isConflictDropped() override { return mConflictDropped; }
    std::string getConflictDetails() override;
    const PlacedItem* getPlacedItem() override { return mPlaced.known() ? &mPlaced : nullptr; }
    DownloadTaskException* getException() override;
    int getResult() override;
    // Ready to run again: fresh statistics, zero start time, no failure,
    // no callback, and a portal knowledge holder for the next run.
    void reInit() override;

private:
    DownloadFileTask(FileSync* sync, const FileDownload& download, SyncProgCallback* progress);
    void capture(std::unique_ptr<DownloadTaskException> failure);
    void releaseKnowledge();
    void takeKnowledge();

    FileSync* mSync;
    CloudFolder* mFolder;
    std::string mPath;
    std::unique_ptr<CloudFile> mCloudFile;
    std::unique_ptr<CloudFile> mLocalFile;
    LocalFS* mLocalFS;
    LocalFS* mTempFS;
    TargetFolderCache* mTempFolders;
    SyncProgCallback* mProgress;
    std::string mSnapshot;
    eOverwriteMode mMode;
    bool mRestoreAttributes;
    tDateTime mStartTime;
    bool mConflictDropped = false;
    bool mShouldUpdateKnowledge = false;
    FileConflictHandler* mConflictHandler = nullptr;
    FolderData_IF* mFolderData = nullptr;
    SyncCacheReader* mReader = nullptr;
    std::string mConflictDetails;
    std::unique_ptr<DownloadTaskCallback> mCallback;
    std::unique_ptr<FileSyncStatistics> mStatistics;
    std::mutex mMutex;
    bool mFinished = false;
    int mResult = 3;
    std::unique_ptr<DownloadTaskException> mException;
    std::vector<RestoreChunkData> mRestoreChunks;
    std::unique_ptr<FetchedMaps> mFetched;
    // The target as targetExists found it, for the next run only.
    std::unique_ptr<File> mTarget;
    PlacedItem mPlaced;
    // Dummy: owned for one run; shared: one reference held for one run.
    PortalSyncKnowledgeData* mKnowledge = nullptr;
    PortalSyncKnowledgeData* mSharedKnowledge = nullptr;
};
