#pragma once
// Serves reads at any offset of one cloud file version before the file has
// been downloaded: only the chunks readers touch, and a read-ahead window
// ahead of each reader, are fetched into a temporary cache file beside the
// file, and readers block until their chunk is there. An on-demand task of
// a ConcurrentDownloadManager that never ends by itself: it keeps its slot
// until it is cancelled or deleted, and never turns the cache into the file.
//
// Every failure (a reply's, or a request that could not be sent) stops the
// whole stream: every waiting reader and every later read gets -1.
//
// Ownership: the folder, file system, client and stream builder are
// borrowed and outlive the task; the cloud file is copied; the cache file
// goes with the task. The stream registry deletes the task when its last
// reader has closed; readers take their contexts out first.
// Threads: readChunk on the readers' threads; steps on the manager's
// scheduling worker; replies and writeChunk on its reply worker;
// cancelDownload from any thread but those two.
#include "fileSync/CloudFile.h"
#include "fileSync/StreamingChunkList.h"
#include "libagent/Cancelator.h"
#include "libagent/ConcurrentQueue.h"
#include "libcloudBackup/syncTransfer/CloudStreamContext.h"
#include "libcloudBackup/syncTransfer/CloudSyncOp.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "fileSync/FileGuid.h"
#include "libcloudBackup/syncTransfer/RemoteFileMap.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

class CloudFolder;
class CloudFS;
class InputStream;
class LocalFS;
class PendingRegularFile;
class StreamBuilder;

class PendingStreamingTask : public ConcurrentDownloadTask_IF,
                             public MapFileRequestor,
                             public SyncErrorHandler_IF,
                             public DataChunkRequestor {
public:
    // Throws when the file's folder may not be written or the cache file
    // cannot be made. readAheadKB 0: no read-ahead.
    PendingStreamingTask(CloudFolder* folder, const std::string& snapshot, CloudFile* cloudFile, LocalFS* localFS,
                         CloudFS* cloudFS, StreamBuilder* builder, int readAheadKB);
    ~PendingStreamingTask() override;
    PendingStreamingTask(const PendingStreamingTask&) = delete;
    PendingStreamingTask& operator=(const PendingStreamingTask&) = delete;

    // ConcurrentDownloadTask_IF: nothing is scheduled before the first read.
    void registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) override;
    bool sendNextRequest(RequestHandler* replyQueue) override;
    // Stops the stream, waits for the request being handled and forgets
    // the listener (the caller settles the manager's slot).
    void cancelDownload() override;
    // cancelDownload, then tells the listener, when one is still set.
    void cancelAndComplete();

    // SyncErrorHandler_IF: the first failure stops the stream.
    bool setException(DownloadTaskException* failure, bool retry) override;
    // MapFileRequestor, DataChunkRequestor (the reply worker).
    void setMapFileVector(std::unique_ptr<RemoteFileMapVector> maps) override;
    int addDataChunk(const char* chunkId, int length, long long offset, bool flag, const std::string& url,
                     bool skipIdCheck) override;
    void doneAddingDataChunks() override;
    void writeChunk(DownloadChunkData* chunk, char* data, MockFilesMode mode) override;

    // One reader's read at offset: the bytes copied (never past the end of
    // the chunk that holds offset), 0 at or beyond the end of the file, or
    // -1 on any failure.
    int readChunk(char* buffer, long long offset, int size, CloudStreamContext* context);

    FileGuid getGuid() const { return mCloudFile.mGuid; }
    FileGuid getGvsn() const { return mCloudFile.mGvsn; }
    const CloudFile& getCloudFile() const { return mCloudFile; }
    unsigned long long getReadAheadWindow() const { return mReadAheadWindow; }
    std::unique_ptr<InputStream> getNewReader();
    void removeContext(CloudStreamContext* context) { mReadAheadContexts.removeContext(context); }

    bool verifyNoFailure();
    bool isCanceled();
    bool hasMapFile();
    bool hasCompletionListener();
    // A read-ahead op for the chunk at index while nobody asked for it,
    // else null. The caller owns it.
    ReadAheadChunkOp* buildReadAheadOp(int index);

private:
    void schedule();
    // Takes the op; false when the stream has stopped (the op was aborted).
    bool scheduleOp(CloudSyncOp* op);
    bool onFirstRead();
    bool listSingleBlocks();
    // True once the listed chunks reach offset; fetches map parts in order.
    bool fetchMapPartsUpTo(long long offset);
    int getRealChunkSize(int size);
    StreamChunkRequest* requestAt(int index);
    void streamingFailed();
    void cancelMapFileRequestsIfNeeded();
    void clearOpsToRunList();

    bool mScheduled = false;
    CloudFolder* mFolder;
    std::string mSnapshot;
    Cancelator mRequests;
    std::unique_ptr<DownloadTaskException> mException;
    TaskScheduler_IF* mScheduler = nullptr;
    DownloadCompletionListener* mListener = nullptr;
    CloudFS* mCloudFS;
    std::unique_ptr<RemoteFileMapVector> mMaps;
    unsigned long long mMapPartsRead = 0;
    StreamBuilder* mBuilder;
    StreamingChunkList mChunkList;
    // The request record of each listed chunk, at the same index.
    std::deque<StreamChunkRequest> mChunkRequests;
    std::mutex mChunksMutex;
    bool mCanceled = false;
    bool mFirstReadPending = true;
    CloudFile mCloudFile;
    std::unique_ptr<PendingRegularFile> mCacheFile;
    long long mNextChunkOffset = 0;
    unsigned long long mReadAheadWindow = 0;
    ConcurrentQueue<CloudSyncOp*> mOpsToRun;
    RemoteDataStatus mMapFileStatus{DataNotRequested};
    std::mutex mFirstReadMutex;
    std::recursive_mutex mStateMutex;
    std::mutex mWriteMutex;
    ReadAheadContextList mReadAheadContexts;
};
