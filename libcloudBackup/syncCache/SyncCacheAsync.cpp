/*
 * Answers the upload and download counters from memory and refreshes them through requests that
 * the handler runs with this object's own reader. A static flag for each counter is set when its
 * request is created and cleared by the request's destructor, which limits each kind to one
 * pending recount; clearing the download flag also wakes blocked callers. Requests reach the
 * handler through queue(), which deletes a refused one, so the flag is cleared on that path too.
 */
#include "libcloudBackup/syncCache/SyncCacheAsync.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/RequestGetNumFilesInDownload.h"
#include "libcloudBackup/syncCache/RequestGetNumNotSyncedFiles.h"
#include "libcloudBackup/syncCache/RequestUpdateFileSyncedByFolderID.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

bool RequestGetNumNotSyncedFiles::mGetNumNotSyncedFilesRunning = false;
std::mutex RequestGetNumNotSyncedFiles::mGetNumNotSyncedFilesMutex;
bool RequestGetNumFilesInDownload::sGetNumFilesInDownloadRunning = false;
std::mutex RequestGetNumFilesInDownload::sGetNumFilesInDownloadMutex;
boost::condition_variable_any RequestGetNumFilesInDownload::sNumDownloadRequestAvailableCond;

std::unique_ptr<RequestGetNumNotSyncedFiles> RequestGetNumNotSyncedFiles::createRequestIfNotRunning(
    SyncCacheReader* reader) {
    {
        // Test and set share one lock, so of two callers arriving together just one goes on to
        // create a request.
        std::lock_guard<std::mutex> lock(mGetNumNotSyncedFilesMutex);
        if (mGetNumNotSyncedFilesRunning) return nullptr;
        mGetNumNotSyncedFilesRunning = true;
    }
    try {
        return std::make_unique<RequestGetNumNotSyncedFiles>(reader);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Failed creating GetNumNotSyncedFiles request");
        // Without this a failed allocation would leave the flag set with no request to clear it,
        // and no later recount could be created. The lock above has been released by now;
        // setIsRunning() takes the same non-recursive mutex.
        setIsRunning(false);
        return nullptr;
    }
}

void RequestGetNumNotSyncedFiles::setIsRunning(bool running) {
    std::lock_guard<std::mutex> lock(mGetNumNotSyncedFilesMutex);
    mGetNumNotSyncedFilesRunning = running;
}

bool RequestGetNumNotSyncedFiles::isRunning() {
    std::lock_guard<std::mutex> lock(mGetNumNotSyncedFilesMutex);
    return mGetNumNotSyncedFilesRunning;
}

// Clearing the flag here and not at the end of execute() also covers a request that is discarded
// before it ran.
RequestGetNumNotSyncedFiles::~RequestGetNumNotSyncedFiles() { setIsRunning(false); }

int RequestGetNumNotSyncedFiles::execute() {
    mReader->setFilesToUploadCounter(mReader->getTotalUploadingFiles());
    return 0;
}

std::unique_ptr<RequestGetNumFilesInDownload> RequestGetNumFilesInDownload::createRequestIfNotRunning(
    SyncCacheReader* reader) {
    {
        std::lock_guard<std::mutex> lock(sGetNumFilesInDownloadMutex);
        if (sGetNumFilesInDownloadRunning) return nullptr;
        sGetNumFilesInDownloadRunning = true;
    }
    try {
        return std::make_unique<RequestGetNumFilesInDownload>(reader);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Failed creating GetNumFilesInDownload request");
        setIsRunning(false);
        return nullptr;
    }
}

void RequestGetNumFilesInDownload::setIsRunning(bool running) {
    std::lock_guard<std::mutex> lock(sGetNumFilesInDownloadMutex);
    sGetNumFilesInDownloadRunning = running;
    // Waiters test the flag under this same mutex, so the change cannot slip in between a waiter's
    // test and its wait.
    if (!running) sNumDownloadRequestAvailableCond.notify_all();
}

bool RequestGetNumFilesInDownload::isRunning() {
    std::lock_guard<std::mutex> lock(sGetNumFilesInDownloadMutex);
    return sGetNumFilesInDownloadRunning;
}

RequestGetNumFilesInDownload::~RequestGetNumFilesInDownload() { setIsRunning(false); }

int RequestGetNumFilesInDownload::execute() {
    mReader->setFilesToDownloadCounter(mReader->getTotalDownloadingFiles());
    return 0;
}

int RequestUpdateFileSyncedByFolderID::execute() {
    // Equal statuses leave nothing to move; the request ends with 0, the same result as a
    // completed update.
    if (mNewStatus == mOldStatus) {
        DlogFunc(DLOG_ERROR, "RequestUpdateFileSyncedByFolderID: old and new statuses are the same (%d)",
                 static_cast<int>(mNewStatus));
        return 0;
    }
    // The look through the reader spares the writer an update when the folder has no file in the
    // old status.
    if (mReader->isFolderContainsFilesWithStatus(mFolderId, mOldStatus))
        mWriter->updateFileSyncedByFolderID(mFolderId, mNewStatus, mOldStatus);
    return 0;
}

SyncCacheAsync::SyncCacheAsync(SyncCacheInfo* info, SyncCacheWriter* writer)
    : mInfo(info),
      mWriter(writer),
      mReader(SyncCacheReader::createSyncCacheReader(info, false)),
      mHandler(std::make_unique<RequestHandler>()) {}

SyncCacheAsync::~SyncCacheAsync() {
    mHandler->stop();
    mReader->interrupt();
    // Deletes the requests still queued, which clears their flags and wakes
    // blocked callers, then joins the worker.
    mHandler.reset();
    // The reader goes last because requests hold its raw pointer until the handler has let go of
    // them.
    mReader.reset();
}

bool SyncCacheAsync::queue(IRequestInQueue* request) {
    // A null request is the normal answer of createRequestIfNotRunning() while a recount is
    // pending, so it is not logged.
    if (!request) return false;
    if (mHandler->insert(request, 0, false)) return true;
    DlogFunc(DLOG_ERROR, "Failed to insert request to SyncCacheAsync handler");
    // After a refusal the request still belongs to this method. For a recount, the delete also
    // clears its flag; otherwise the flag would block further recounts.
    delete request;
    return false;
}

void SyncCacheAsync::insertRequest(IRequestInQueue* request) { queue(request); }

int SyncCacheAsync::getNumNotSyncedFiles(bool force) {
    int value = mInfo->getFilesToUploadCounter();
    // A counter of -2, for example, is set to 0 and 0 is returned, while the recount queued below
    // brings the real total for a later call. The error is logged only when the caller did not
    // force a recount anyway.
    if (value < 0) {
        if (!force) DlogFunc(DLOG_ERROR, "getNumNotSyncedFiles: filesToUploadCounter = %d is negative!", value);
        mInfo->setFilesToUploadCounter(0);
        value = 0;
        force = true;
    }
    // release() gives up the unique_ptr, so from here queue() is responsible for the request, null
    // included.
    if (force) queue(RequestGetNumNotSyncedFiles::createRequestIfNotRunning(mReader.get()).release());
    return value;
}

int SyncCacheAsync::getNumFilesInDownload(bool force) {
    int value = mInfo->getFilesToDownloadCounter();
    if (value < 0) {
        if (!force) DlogFunc(DLOG_ERROR, "getNumFilesInDownload: filesToDownloadCounter = %d is negative!", value);
        mInfo->setFilesToDownloadCounter(0);
        value = 0;
        force = true;
    }
    if (force) queue(RequestGetNumFilesInDownload::createRequestIfNotRunning(mReader.get()).release());
    return value;
}

int SyncCacheAsync::getNumFilesInDownloadBlocking(bool force) {
    // With force false and a counter of 0 or more nothing is queued, yet a recount that is already
    // pending is still waited for. If the new request is refused, its flag is clear again on
    // return and the loop need not wait for it.
    getNumFilesInDownload(force);
    {
        std::unique_lock<std::mutex> lock(RequestGetNumFilesInDownload::sGetNumFilesInDownloadMutex);
        // The flag clears only when the request is deleted after it ran, so
        // the counter read below includes the recount. A wake-up for any
        // other reason would return early, hence the loop.
        while (RequestGetNumFilesInDownload::sGetNumFilesInDownloadRunning)
            RequestGetNumFilesInDownload::sNumDownloadRequestAvailableCond.wait(lock);
    }
    return mInfo->getFilesToDownloadCounter();
}

// False also when a recount is pending already, since no new request is created then.
bool SyncCacheAsync::sendRequestGetNumNotSyncedFiles() {
    return queue(RequestGetNumNotSyncedFiles::createRequestIfNotRunning(mReader.get()).release());
}

bool SyncCacheAsync::sendRequestGetNumFilesInDownload() {
    return queue(RequestGetNumFilesInDownload::createRequestIfNotRunning(mReader.get()).release());
}

void SyncCacheAsync::sendRequestUpdateFileSyncedByFolderID(long long folderId, eFileSyncStatus newStatus,
                                                           eFileSyncStatus oldStatus) {
    // No flag limits this kind: each call queues a request of its own, even for the same folder.
    queue(new RequestUpdateFileSyncedByFolderID(mReader.get(), mWriter, folderId, newStatus, oldStatus));
}
