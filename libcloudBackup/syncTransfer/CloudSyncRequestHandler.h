#pragma once
// The engine's own work queue: one worker thread with a sync-cache reader
// of its own, so that work such as re-deriving the folders' status bits
// from the cache never blocks the engine's thread nor uses its reader.
// Ownership: made by the engine when a run's workers start and deleted
// when sync ends; the engine and the cache information are borrowed and
// outlive it. Any thread may queue; destruction belongs to the engine's
// thread and waits for the request that runs.
#include "libagent/IRequestInQueue.h"

#include <memory>
#include <mutex>

class RequestHandler;
class SyncCacheInfo;
class SyncCacheReader;
class SyncTransferServices;

class CloudSyncRequestHandler {
public:
    CloudSyncRequestHandler(SyncTransferServices* engine, SyncCacheInfo* info);
    virtual ~CloudSyncRequestHandler();
    CloudSyncRequestHandler(const CloudSyncRequestHandler&) = delete;
    CloudSyncRequestHandler& operator=(const CloudSyncRequestHandler&) = delete;

    // Takes the request; false (request deleted) while the engine stops or
    // when the queue refuses it.
    bool insertRequest(IRequestInQueue* request);
    // False when a healing is pending already or the engine stops.
    bool sendHealFoldersStatusesRequest();

private:
    SyncTransferServices* mEngine;
    std::unique_ptr<SyncCacheReader> mReader;
    std::unique_ptr<RequestHandler> mHandler;
};

// Re-derives every folder's status bits from the cache on the handler's
// worker. At most one exists in the process, from its creation (pending)
// until it is deleted (run, refused or discarded), so repeated asks of the
// idle tick are dropped meanwhile.
class RequestHealFoldersStatuses : public IRequestInQueue {
public:
    // Null when one is pending already; both borrowed, must outlive it.
    static std::unique_ptr<RequestHealFoldersStatuses> createRequest(SyncTransferServices* engine,
                                                                     SyncCacheReader* reader);
    static bool isPending();
    ~RequestHealFoldersStatuses() override;
    int execute() override;

private:
    RequestHealFoldersStatuses(SyncTransferServices* engine, SyncCacheReader* reader)
        : mEngine(engine), mReader(reader) {}

    static RequestHealFoldersStatuses* sPending;
    static std::mutex sPendingMutex;
    SyncTransferServices* mEngine;
    SyncCacheReader* mReader;
};
