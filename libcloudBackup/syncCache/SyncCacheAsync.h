#pragma once
// Hands out the sync cache's upload and download counters at once and
// recounts them from the database on a worker thread of its own, when
// asked or when a counter went negative; a recount of each kind is queued
// or running at most once in the process. Also changes the sync status of
// a folder's files in the background.
// Ownership: the engine creates one per opened cache, after the writer;
// info and writer are borrowed and must outlive it; it owns its reader and
// its request handler. Any thread may call it; only
// getNumFilesInDownloadBlocking waits for the database.
#include "fileSync/eFileSyncStatus.h"
#include "libagent/RequestHandler.h"

#include <memory>

class IRequestInQueue;
class SyncCacheInfo;
class SyncCacheReader;
class SyncCacheWriter;

class SyncCacheAsync {
public:
    SyncCacheAsync(SyncCacheInfo* info, SyncCacheWriter* writer);
    virtual ~SyncCacheAsync();
    SyncCacheAsync(const SyncCacheAsync&) = delete;
    SyncCacheAsync& operator=(const SyncCacheAsync&) = delete;

    // Takes ownership; a refused request is logged and deleted.
    void insertRequest(IRequestInQueue* request);
    // A negative counter is reported as 0 and recounted.
    int getNumNotSyncedFiles(bool force);
    int getNumFilesInDownload(bool force);
    // Waits for a running download recount and answers the value after it.
    int getNumFilesInDownloadBlocking(bool force);
    bool sendRequestGetNumNotSyncedFiles();
    bool sendRequestGetNumFilesInDownload();
    void sendRequestUpdateFileSyncedByFolderID(long long folderId, eFileSyncStatus newStatus,
                                               eFileSyncStatus oldStatus);

private:
    bool queue(IRequestInQueue* request);

    SyncCacheInfo* mInfo;
    SyncCacheWriter* mWriter;
    std::unique_ptr<SyncCacheReader> mReader;
    std::unique_ptr<RequestHandler> mHandler;
};
