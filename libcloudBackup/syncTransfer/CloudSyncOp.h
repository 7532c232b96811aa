#pragma once
// The requests a streamed read queues for its task's next step: the map
// list of the file, one map file, one chunk, or one read-ahead chunk.
// execute() sends the request with the reply callbacks of DownloadReplyCallbacks
// (every failure in the reply reaches the error handler); abort() cancels
// the status a reader may wait on, so that no reader waits for a request
// that will never go out.
//
// Ownership: everything an op points to is borrowed from its task and
// outlives it; execute() takes the cancellable object (also when it throws).
// Threads: built on the readers' threads, run or aborted on the manager's
// scheduling worker (or by the task when it stops).
#include "fileSync/StreamChunkData.h"
#include "libcloudBackup/syncTransfer/RemoteFileMap.h"

#include <string>

class CancellableObj;
class CloudFolder;
class CloudFS;
class RequestHandler;
class StreamBuilder;

// The request record of one listed chunk of a streamed file: what the
// chunk reply callback needs, and the list entry whose status readers wait
// on. Owned by the task; lives as long as the task's chunk list.
class StreamChunkRequest : public DownloadChunkData {
public:
    StreamChunkRequest(StreamChunkData* entry, bool skipIdCheck)
        : DownloadChunkData(entry->getChunkId(), entry->getLength(), entry->getOffset(), false, skipIdCheck),
          mEntry(entry) {}
    StreamChunkData* entry() const { return mEntry; }
    long long endOffset() const { return getOffset() + getLength(); }

private:
    StreamChunkData* mEntry;
};

class CloudSyncOp {
public:
    virtual ~CloudSyncOp() = default;
    virtual void execute(RequestHandler* replyQueue, CancellableObj* cancellable) = 0;
    virtual void abort() = 0;
};

class GetMapFileOp : public CloudSyncOp {
public:
    GetMapFileOp(const std::string& snapshot, const std::string& path, const std::string& name, CloudFolder* folder,
                 CloudFS* cloudFS, MapFileRequestor* requestor, SyncErrorHandler_IF* errorHandler,
                 RemoteDataStatus* status)
        : mSnapshot(snapshot),
          mPath(path),
          mName(name),
          mFolder(folder),
          mCloudFS(cloudFS),
          mRequestor(requestor),
          mErrorHandler(errorHandler),
          mStatus(status) {}
    void execute(RequestHandler* replyQueue, CancellableObj* cancellable) override;
    void abort() override { mStatus->cancelIfNotAvailable(); }

private:
    std::string mSnapshot;
    std::string mPath;
    std::string mName;
    CloudFolder* mFolder;
    CloudFS* mCloudFS;
    MapFileRequestor* mRequestor;
    SyncErrorHandler_IF* mErrorHandler;
    RemoteDataStatus* mStatus;
};

class ReadMapFileOp : public CloudSyncOp {
public:
    ReadMapFileOp(CloudFS* cloudFS, CloudFolder* folder, RemoteFileMap* entry, DataChunkRequestor* requestor,
                  SyncErrorHandler_IF* errorHandler)
        : mCloudFS(cloudFS), mFolder(folder), mEntry(entry), mRequestor(requestor), mErrorHandler(errorHandler) {}
    void execute(RequestHandler* replyQueue, CancellableObj* cancellable) override;
    void abort() override { mEntry->status.cancelIfNotAvailable(); }

private:
    CloudFS* mCloudFS;
    CloudFolder* mFolder;
    RemoteFileMap* mEntry;
    DataChunkRequestor* mRequestor;
    SyncErrorHandler_IF* mErrorHandler;
};

class ReadChunkOp : public CloudSyncOp {
public:
    ReadChunkOp(StreamChunkRequest* chunk, CloudFolder* folder, StreamBuilder* builder,
                SyncErrorHandler_IF* errorHandler, DataChunkRequestor* requestor, CloudFS* cloudFS)
        : mChunk(chunk),
          mFolder(folder),
          mBuilder(builder),
          mErrorHandler(errorHandler),
          mRequestor(requestor),
          mCloudFS(cloudFS) {}
    void execute(RequestHandler* replyQueue, CancellableObj* cancellable) override;
    void abort() override { mChunk->entry()->getStatus().cancelIfNotAvailable(); }
    StreamChunkRequest* getChunk() const { return mChunk; }

private:
    StreamChunkRequest* mChunk;
    CloudFolder* mFolder;
    StreamBuilder* mBuilder;
    SyncErrorHandler_IF* mErrorHandler;
    DataChunkRequestor* mRequestor;
    CloudFS* mCloudFS;
};

// Sends only when it is the one that moves its chunk to requested: a
// reader or another read-ahead may have asked for the chunk meanwhile.
class ReadAheadChunkOp : public ReadChunkOp {
public:
    using ReadChunkOp::ReadChunkOp;
    void execute(RequestHandler* replyQueue, CancellableObj* cancellable) override;
    // Whether the chunk still waits for somebody to ask for it.
    bool isStillNeeded() const { return getChunk()->entry()->getStatus().getDataAvailability() == DataNotRequested; }
};
