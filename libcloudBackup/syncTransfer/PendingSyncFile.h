#pragma once
// The stepwise download of one file, as a task of a ConcurrentDownloadManager:
// asks for the file's map list, reads each map file, requests every chunk
// (at most one request per step), writes each chunk at its offset in a
// temporary file, and at the end checks the local file for changes and
// conflicts (sync mode), sets attributes and time, and renames the
// temporary file over the destination. The restore uses it without a
// FolderData (no sync checks).
//
// Ownership: the client, file sync, folder, file systems, progress
// callbacks, conflict handler, folder data, reader and request limit are
// borrowed and outlive the task; the cloud file and local record are
// copied. knowledge: a dummy holder is owned; a shared one carries one
// reference that the caller took and that the task gives back at its end.
// The owner deletes the task after the manager's callback (or after stop).
// Threads: steps on the manager's scheduling worker, the last one on its
// finishing worker, replies on its reply worker, chunk checks and writes on
// its write workers (a small file's on the reply worker), cancelDownload
// from any thread.
// Results (getResult, getException, ...) are read once the task has ended.
//
// Results: 0 done (also kept, deleted meanwhile or nothing to do); 1
// cancelled; 3 failed (getException holds the first failure); the run's
// non-zero status when the progress callbacks stopped it; the conflict
// handler's answer.
#include "common/FSUtils.h"
#include "fileSync/ChunkQueue.h"
#include "fileSync/FileDownload.h"
#include "fileSync/eOverwriteMode.h"
#include "libagent/Cancelator.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "libcloudBackup/syncTransfer/PendingTempFile.h"
#include "libcloudBackup/syncTransfer/RemoteFileMap.h"
#include "libcloudBackup/syncTransfer/SyncedFolderDownload.h"
#include "libcloudBackup/syncTransfer/TransferStatistics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ChangedFileHandler;
class CloudFS;
class CloudFile;
class CloudFolder;
class File;
class FileConflictHandler;
class FileSync;
class LocalFS;
class PendingFileConflictHandler;
class PlacedFiles;
class PortalSyncKnowledgeData;
class Semaphore;
class StreamBuilder;

class PendingSyncFile : public MapFileRequestor,
                        public DataChunkRequestor,
                        public SyncErrorHandler_IF,
                        public DownloadFileTask_IF,
                        public ConcurrentDownloadTask_IF,
                        public ObjectCountListener {
public:
    // download.path may start with a slash. synced.folderData null:
    // restore. Failures while setting up are kept (the task then ends at its
    // first step with result 3).
    PendingSyncFile(CloudFS* cloudFS, FileSync* fileSync, const FileDownload& download,
                    const std::vector<SyncProgCallback*>& callbacks, const SyncedFolderDownload& synced,
                    Semaphore* requestLimit);
    ~PendingSyncFile() override;
    PendingSyncFile(const PendingSyncFile&) = delete;
    PendingSyncFile& operator=(const PendingSyncFile&) = delete;

    void registerSyncProgCallback(SyncProgCallback* callback);
    // In place of the one made on the reader (tests).
    void setChangedFileHandler(std::unique_ptr<ChangedFileHandler> handler);

    // MapFileRequestor, DataChunkRequestor, SyncErrorHandler_IF.
    void setMapFileVector(std::unique_ptr<RemoteFileMapVector> maps) override;
    int addDataChunk(const char* chunkId, int length, long long offset, bool flag, const std::string& url,
                     bool skipIdCheck) override;
    // Asks for the next step while the map reply still counts as
    // outstanding, so nothing touches the task after its last request.
    void doneAddingDataChunks() override;
    void writeChunk(DownloadChunkData* chunk, char* data, MockFilesMode mode) override;
    // Queues the check and the write on the manager's write workers; they
    // count as a request of the task until they have run, so the task ends
    // after them, and a failed check fails the task as on the reply worker.
    // A small file's chunks are checked and written on the reply worker.
    void takeChunk(std::unique_ptr<DownloadChunkData> chunk, std::unique_ptr<char[]> data, int decoded,
                   const CloudFolder& folder) override;
    bool setException(DownloadTaskException* failure, bool retry) override;

    // ConcurrentDownloadTask_IF.
    void registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) override;
    bool sendNextRequest(RequestHandler* replyQueue) override;
    void cancelDownload() override;

    // DownloadFileTask_IF.
    FolderData_IF* getFolderData() override;
    CloudFile* getCloudFile() override { return mCloudFile.get(); }
    CloudFile* getLocalFile() override { return mLocalRecord.get(); }
    bool isShouldUpdateKnowledge() override { return mUpdateKnowledge; }
    FileSyncStatistics& getStatistics() override { return mStatistics.getFileStatistics(); }
    tDateTime getStartTime() override { return mStatistics.getStartTime(); }
    SyncProgCallback* getSyncProgCallback() override { return mStatistics.getSyncProgCallback(); }
    bool isConflictDropped() override;
    std::string getConflictDetails() override;
    DownloadTaskException* getException() override;
    int getResult() override;
    void reInit() override;
    bool isOldDownload() override { return false; }
    const PlacedItem* getPlacedItem() override;

    // ObjectCountListener: the last outstanding request ended.
    void notifyNoObjects() override;
    // A map-file reply was handled; nothing once cancelled.
    void notifyCanSchedule();
    void setTaskFailed();
    void clearChunkList();
    bool shouldFinish();
    bool isRetry();

private:
    class LastStep;

    void createTarget();
    void schedule();
    void storeFailure(std::unique_ptr<DownloadTaskException> failure, bool retry);
    void endWith(int result, std::unique_ptr<DownloadTaskException> failure);
    void discardTarget();
    std::string destinationFullPath(const std::string& rel) const;
    // A new file's name taken by an item not known to the cache: that item
    // stays, the download fails with result 3.
    void keepLocalItem(const std::string& destination);
    void tellPlaced(const std::string& destination);
    void getMapFile(RequestHandler* replyQueue);
    void readMapFile(RequestHandler* replyQueue);
    void getChunkFromCloud(RequestHandler* replyQueue);
    void downloadCompleted();
    // The last step, on the manager's finishing worker: failed as the step
    // that ended the task saw it; nothing but the target's discarding once
    // cancelled.
    void finish(bool failed);
    void endStep();
    void releaseKnowledge();

    CloudFS* mCloudFS;
    std::string mSnapshot;
    StreamBuilder* mStreamBuilder;
    std::unique_ptr<PendingFileConflictHandler> mConflictHandler;
    eOverwriteMode mMode;
    std::unique_ptr<CloudFile> mCloudFile;
    CloudFolder* mFolder;
    bool mSyncMode;
    bool mApplyAttributes;
    std::unique_ptr<CloudFile> mLocalRecord;
    std::string mLocalPath;
    std::unique_ptr<File> mLocalFile;
    LocalFS* mLocalFS;
    LocalFS* mTempFS;
    DownloadCompletionListener* mListener = nullptr;
    TaskScheduler_IF* mScheduler = nullptr;
    std::unique_ptr<ChangedFileHandler> mChangedHandler;
    std::recursive_mutex mStateMutex;
    std::unique_ptr<RemoteFileMapVector> mMaps;
    size_t mNextMapPart = 0;
    bool mFinished = false;
    bool mFailed = false;
    bool mCanceled = false;
    bool mRetry = false;
    ChunkQueue mChunks;
    bool mChunkRequested = false;
    bool mMapComplete = false;
    std::unique_ptr<DownloadTaskException> mException;
    PortalSyncKnowledgeData* mKnowledge;
    std::mutex mWriteMutex;
    TransferStatistics mStatistics;
    std::unique_ptr<PendingTempFile> mTarget;
    // Under mWriteMutex, as mTarget.
    PlacedItem mPlaced;
    // Under mWriteMutex: discarded, or a write failed; later writes of
    // chunks still with the write workers are dropped.
    bool mTargetGivenUp = false;
    unsigned long long mNextChunkOffset = 0;
    FolderData_IF* mFolderData;
    PlacedFiles* mPlacedFiles;
    bool mUpdateKnowledge;
    int mResult = 3;
    Cancelator mRequests;
    Semaphore* mRequestLimit;
    bool mScheduled = false;
    bool mEnded = false;
    FileConflictHandler* mFileConflictHandler;
};
