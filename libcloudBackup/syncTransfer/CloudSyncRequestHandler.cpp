/*
 * Runs cache work for the sync engine on a separate worker and lets one folder healing exist at a
 * time. sendHealFoldersStatusesRequest gets its request from createRequest, insertRequest hands it
 * to the queue, and execute() then calls back into the engine with the handler's own reader. A
 * static pointer under its mutex marks the healing as pending until the request's destructor
 * clears it.
 */
#include "libcloudBackup/syncTransfer/CloudSyncRequestHandler.h"

#include "common/Dlog.h"
#include "libagent/RequestHandler.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"

#include <mutex>

RequestHealFoldersStatuses* RequestHealFoldersStatuses::sPending = nullptr;
std::mutex RequestHealFoldersStatuses::sPendingMutex;

std::unique_ptr<RequestHealFoldersStatuses> RequestHealFoldersStatuses::createRequest(SyncTransferServices* engine,
                                                                                      SyncCacheReader* reader) {
    std::lock_guard<std::mutex> lock(sPendingMutex);
    if (sPending) return nullptr;
    std::unique_ptr<RequestHealFoldersStatuses> request(new RequestHealFoldersStatuses(engine, reader));
    sPending = request.get();
    return request;
}

bool RequestHealFoldersStatuses::isPending() {
    std::lock_guard<std::mutex> lock(sPendingMutex);
    return sPending != nullptr;
}

RequestHealFoldersStatuses::~RequestHealFoldersStatuses() {
    // The destructor takes the lock itself, so a request must not be deleted by code that holds
    // sPendingMutex.
    std::lock_guard<std::mutex> lock(sPendingMutex);
    if (sPending == this) sPending = nullptr;
}

int RequestHealFoldersStatuses::execute() {
    mEngine->healFoldersStatuses(mReader);
    return 0;
}

CloudSyncRequestHandler::CloudSyncRequestHandler(SyncTransferServices* engine, SyncCacheInfo* info)
    : mEngine(engine),
      mReader(SyncCacheReader::createSyncCacheReader(info, false)),
      mHandler(std::make_unique<RequestHandler>()) {}

CloudSyncRequestHandler::~CloudSyncRequestHandler() {
    mHandler->stop();
    // A query of the running request returns now instead of holding the stop.
    mReader->interrupt();
    // Requests keep a raw pointer to the reader, so the queue goes before the reader does.
    mHandler.reset();
    mReader.reset();
}

bool CloudSyncRequestHandler::insertRequest(IRequestInQueue* request) {
    std::unique_ptr<IRequestInQueue> owned(request);
    if (!owned || mEngine->shouldTerm()) return false;
    if (!mHandler->insert(owned.get(), 0, false)) {
        DlogFunc(DLOG_ERROR, "Failed to insert request to cloud sync handler\n");
        return false;
    }
    owned.release();
    return true;
}

bool CloudSyncRequestHandler::sendHealFoldersStatusesRequest() {
    // With a healing pending, createRequest gives null, which insertRequest answers with false.
    return insertRequest(RequestHealFoldersStatuses::createRequest(mEngine, mReader.get()).release());
}
