// The portal's own requests on the sync connection: the ten workers that
// take them in arrival order and serve them by type, SetStatus, the upload
// task of a run, and the change listeners of the run's folders.
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"
#include "libcloudBackup/syncTransfer/FileChangeListenerLinux.h"
#include "libcloudBackup/syncTransfer/SyncPortalRequest.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/function.hpp>

namespace {

// Requests are served by a pool of threads that sleep on one condition variable. A worker takes a
// sequence number from the connection's dispatcher under syncRequestMutex and serves it with the
// mutex free, so requests are picked up one at a time but handled side by side. The type read from
// the request's stream then selects a method of the upload task or the status handler.
// createTasksIfNeeded has to run before the workers start, or upload requests find no task and are
// only logged and released. Folder listeners are made in one step and begin to watch in a second.
bool isUploadRequest(int type) {
    switch (type) {
        case CloudSyncUploadTask::REQUEST_GET_CHANGES:
        case CloudSyncUploadTask::REQUEST_GET_EXCEPTIONS:
        case CloudSyncUploadTask::REQUEST_UPLOAD_FILE:
        case CloudSyncUploadTask::REQUEST_EXCEPTIONS_UPLOADED:
        case CloudSyncUploadTask::REQUEST_GET_SYNC_FILES:
        case CloudSyncUploadTask::REQUEST_FILE_CHANGE_LOG:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The writer and reader pointers are taken once and captured by value, so all workers share the
// same pair for their whole life, and both must stay alive until the pool has been joined. Threads
// are appended to the vector, so a second call without a stop in between would add another set.
void CloudSync::startCloudSyncSendToPortalThreads() {
    SyncCacheWriter* writer = cacheWriter.get();
    SyncCacheReader* reader = cacheReader.get();
    for (int i = 0; i < SEND_TO_PORTAL_THREADS; ++i) {
        sendToPortalThreads.push_back(startThread([this, writer, reader] { threadCloudSyncSendToPortal(writer, reader); }));
        ++sendToPortalThreadCount;
    }
}

void CloudSync::stopCloudSyncSendToPortalThreads() {
    // Only signalled here and waited for at the very end, so that the threads of fileSync can wind
    // down while the workers are being joined.
    if (fileSync) fileSync->signalStopThreads();
    for (std::unique_ptr<BoostThread>& worker : sendToPortalThreads) {
        // Interrupted before the wake-up, so that a worker woken looks at
        // its interruption and does not wait again.
        if (worker && worker->mThread) worker->mThread->interrupt();
        {
            // A worker holds this mutex from its interruption point until the wait lets go of it.
            // Taking it here puts the notify either before that point, which then sees the
            // interruption, or after the worker is really waiting.
            std::lock_guard<std::mutex> wake(syncRequestMutex);
            syncRequestCondition.notify_all();
        }
        if (worker && worker->mThread && worker->mThread->joinable()) worker->mThread->join();
        worker.reset();
    }
    sendToPortalThreads.clear();
    sendToPortalThreadCount = 0;
    if (fileSync) fileSync->waitForThreads();
}

// The inner handler sorts and logs the failures it knows and rethrows the rest to the outer one,
// so that nothing leaves the thread function. The loop lies inside both, so a failure that gets
// this far ends the worker.
void CloudSync::threadCloudSyncSendToPortal(SyncCacheWriter* writer, SyncCacheReader* reader) {
    try {
        try {
            while (!shouldTerminate) {
                SyncDispatcher* dispatcher = nullptr;
                int seq = -1;
                {
                    // The dispatcher and every stop signal under this mutex,
                    // so a wake-up cannot fall between the look and the wait.
                    std::unique_lock<std::mutex> lock(syncRequestMutex);
                    for (;;) {
                        // Looked at before the dispatcher, so that a stop wins over requests still
                        // waiting.
                        if (shouldTerminate) break;
                        dispatcher = syncConnector ? syncConnector->getSyncDispatcher() : nullptr;
                        // No connector or no dispatcher yet counts as no request: the worker waits
                        // until it is notified and then asks again.
                        if (dispatcher && dispatcher->isBackupRequestWaiting()) break;
                        boost::this_thread::interruption_point();
                        syncRequestCondition.wait(lock);
                    }
                    if (shouldTerminate) break;
                    // Taken under the same lock as the check, so no other worker of the pool can
                    // get in between isBackupRequestWaiting and this call.
                    seq = dispatcher->getBackupRequest();
                }
                // A worker interrupted while it was taking a request ends here, with the mutex
                // free and before any of the request is read.
                boost::this_thread::interruption_point();
                if (seq >= 0) serveSyncRequest(dispatcher, seq, writer, reader);
            }
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            if (failure.kind() == CaughtFailure::Kind::Interrupted)
                DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal interrupted\n");
            else if (failure.isException())
                DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal exit with failure: %s\n", failure.message().c_str());
            else if (failure.is<boost::exception>())
                DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal exit with boost failure: %s\n",
                         boost::current_exception_diagnostic_information().c_str());
            else if (failure.is<std::exception>())
                DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal exit with std failure: %s\n", failure.what().c_str());
            else
                failure.rethrow();
        }
    } catch (const std::exception& error) {
        DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal: Uncaught exception %s\n", error.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal: Uncaught exception of unknown type\n");
    }
    DlogFunc(DLOG_INFO, "Exiting thread SyncSendToPortal\n");
}

// A request that fails is logged and released (its sequence closes); the
// worker takes the next one, so that bad requests cannot use up the pool.
// Only the interruption of a stopping run ends the worker.
void CloudSync::serveSyncRequest(SyncDispatcher*, int seq, SyncCacheWriter* writer, SyncCacheReader* reader) {
    // The stream reads from the receiver, so the receiver is declared first. When an interruption
    // is rethrown below, unwinding destroys them in reverse order, the same order as the explicit
    // resets at the end.
    std::unique_ptr<KolpReceiver> receiver;
    std::unique_ptr<TLVInputStream> request;
    const bool trace = gDLevel & DBG_BACKUP;
    try {
        if (!cloudFS) throw Exception("Failed to create request stream");
        // The receiver is owned here from now on. A null one becomes an exception, which the
        // handler below logs like any other failed request.
        receiver.reset(cloudFS->getSyncRequest(seq));
        if (!receiver) throw Exception("Failed to create request stream");
        request = std::make_unique<TLVInputStream>(seq, receiver->getStream(), false);
        const int type = request->getType();
        CloudSyncUploadTask* upload = uploadTask.get();
        // Tested once for the whole group, so that the upload cases below can use the pointer
        // unchecked. SetStatus and unknown types get past it without an upload task.
        if (isUploadRequest(type) && !upload) throw Exception("No upload task for request " + std::to_string(type));
        switch (type) {
            case CloudSyncUploadTask::REQUEST_GET_CHANGES:
                if (trace) DlogFunc(DLOG_DEBUG, "Received request GetChanges. Seq : %d\n", seq);
                upload->sendChangedFilesToPortal(seq, request.get(), receiver.get(), &filesChanged,
                                                 writer, reader);
                break;
            case CloudSyncUploadTask::REQUEST_GET_EXCEPTIONS:
                if (trace) DlogFunc(DLOG_DEBUG, "Received request GetExceptions. Seq : %d\n", seq);
                upload->sendExceptionFilesToPortal(seq, request.get(), receiver.get(), reader);
                break;
            case CloudSyncUploadTask::REQUEST_UPLOAD_FILE:
                if (trace) DlogFunc(DLOG_DEBUG, "Received request UploadFile. Seq : %d\n", seq);
                upload->handleUploadFileRequest(seq, request.get(), receiver.get(), writer);
                break;
            case CloudSyncUploadTask::REQUEST_EXCEPTIONS_UPLOADED:
                upload->handleExceptionsUploaded(receiver.get());
                break;
            case CloudSyncUploadTask::REQUEST_GET_SYNC_FILES:
                upload->handleGetSyncFilesRequest(seq, request.get(), receiver.get(), reader, writer);
                break;
            case CloudSyncUploadTask::REQUEST_FILE_CHANGE_LOG:
                upload->handleFileChangeLogRequest(request.get(), receiver.get(), writer);
                break;
            case CloudSyncUploadTask::REQUEST_SET_STATUS:
                if (trace) DlogFunc(DLOG_DEBUG, "Received request SetStatus\n");
                handleSetStatusRequest(request.get(), receiver.get());
                break;
            default:
                // Not thrown, only logged: control still reaches the release below.
                DlogFunc(DLOG_ERROR, "Received an unknown request: %d\n", type);
                break;
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        // The interruption of a stopping run is no std::exception: it ends the worker.
        if (!failure.is<std::exception>()) failure.rethrow();
        DlogFunc(DLOG_ERROR, "threadCloudSyncSendToPortal: request %d failed: %s\n", seq, failure.what().c_str());
    }
    request.reset();
    receiver.reset();
}

// The stream is read in order, the folder id first and then the bits, so the bits are read only
// once the folder is known. A failed parse and an id that is not in the map take the same way out,
// and folderId starts at -1 for the log.
void CloudSync::handleSetStatusRequest(TLVInputStream* stream, KolpReceiver* receiver) {
    long long folderId = -1;
    const bool parsed = SyncPortalRequest::readSetStatusFolder(stream, folderId);
    std::shared_ptr<FolderData> folder = parsed ? getFolderData(folderId) : nullptr;
    if (!folder) {
        DlogFunc(DLOG_ERROR, "handleSetStatusRequest: Failed to find folder id %lld in map\n", folderId);
        return;
    }
    const int bits = SyncPortalRequest::readSetStatusBits(stream);
    folder->setStatusFromPortal(static_cast<uint32_t>(bits));
    receiver->close();
}

// A run without folders has no upload side; the rest of the run (scans,
// the workers, which then release upload requests unserved) still starts.
void CloudSync::createTasksIfNeeded() {
    // Before the full scan starts: a scan that ends at once starts the
    // download side, which needs its task.
    if (!downloadTask) createDownloadTask();
    // An existing task is kept for the next run; fixDbBeforeSyncFinish calls reset on it before
    // the workers start.
    if (uploadTask) return;
    try {
        // Built before the lock is taken, so currentUploadTask waits only for the move and not for
        // the constructor. The exchange reads and clears fixNotSyncedFilesFlag in one step, so
        // only one task receives a request to fix.
        auto task = std::make_unique<CloudSyncUploadTask>(syncManager, syncModule, this, cloudFS.get(),
                                                          cacheWriter.get(), progressCallback.get(), fileSync.get(),
                                                          fixNotSyncedFilesFlag.exchange(false));
        std::lock_guard<std::mutex> lock(uploadTaskLock);
        uploadTask = std::move(task);
    } catch (const Exception& error) {
        // uploadTask stays null after this, which serveSyncRequest and fixDbBeforeSyncFinish both
        // test for.
        DlogFunc(DLOG_ERROR, "fixDbBeforeSyncFinish: Caught exception %s\n", error.getMessage().c_str());
    }
}

// The lock covers the read of the pointer, not its use. No ownership passes to the caller, so the
// result is good only as long as uploadTask holds that task.
CloudSyncUploadTask* CloudSync::currentUploadTask() {
    std::lock_guard<std::mutex> lock(uploadTaskLock);
    return uploadTask.get();
}

// Folders that have a listener are skipped, so the same map can be passed again after folders were
// added. The listener is given raw pointers to cacheReader2 and to the folder's placed files,
// which both have to outlive it.
void CloudSync::createFileChangeListeners(const std::map<long long, std::shared_ptr<FolderData>>& folders) {
    for (const auto& [id, folder] : folders) {
        if (folder->getFileChangeListener()) continue;
        folder->setFileChangeListener(
            cacheReader2.get(),
            std::make_unique<FileChangeListenerLinux>(id, folder->getRealPath(), folder->getLocalFS(),
                                                      cacheReader2.get(), FileChangeHandlers::allOf(*this),
                                                      nullptr, &folder->getPlacedFiles()));
    }
}

void CloudSync::startFileChangeListener(const std::map<long long, std::shared_ptr<FolderData>>& folders) {
    for (const auto& entry : folders) {
        // The cast gives null both for a folder without a listener and for a listener of another
        // type, and either is passed over. The isWatching test keeps a repeated call from setting
        // up a watch twice.
        auto* listener = dynamic_cast<FileChangeListenerLinux*>(entry.second->getFileChangeListener());
        if (!listener || listener->isWatching()) continue;
        const int rc = listener->initWatchDir();
        // A folder that cannot be watched is logged, and the loop goes on to the others.
        if (rc != 0) DlogFunc(DLOG_ERROR, "Failed to watch folder %lld for changes (%d)\n", entry.first, rc);
    }
}
