// The end of every download of the download side: a success is recorded in
// the sync cache and the callers waiting for the file are told, for the
// background downloads by the results thread a batch at a time, which also
// records their failures and removes their queue rows.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderIface.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <boost/thread/thread.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

// An exception held on the task outweighs a result code of 0, so both are checked before its row
// may be written.
bool CloudSyncDownloadTask::downloadSucceeded(DownloadFileTask_IF* task) {
    return task->getResult() == 0 && task->getException() == nullptr;
}

// Marks the file as synced and writes its local row in one transaction, so that neither is stored
// without the other. A missing folder or file, or a failed commit, is thrown, since the callers
// take a normal return as proof that the row is written. When recordDownloadedFiles calls this for
// a whole batch, the transaction here is nested in the one of the batch.
void CloudSyncDownloadTask::writeDownloadedRow(DownloadFileTask_IF* task, SyncCacheWriter* writer) {
    auto* folder = dynamic_cast<TransferFolder*>(task->getFolderData());
    CloudFile* file = task->getCloudFile();
    if (!folder || !file) throw Exception("writeDownloadedRow: download without folder or file");
    SyncCacheTransaction transaction(*writer);
    writer->updateFileSynced(folder->getFolderId(), file->mGuid, FILE_SYNC_IN_SYNC, file->mPath);
    writeLocalSyncRow(folder, file, task->getLocalFile(), writer, task->getPlacedItem());
    if (!transaction.commit()) throw Exception("writeDownloadedRow: commit failed");
}

// Must follow a successful writeDownloadedRow for the same task: that call has checked the folder
// and the file, which are used here without a test. It also keeps the knowledge and the listeners
// from hearing of a file whose row was not written.
void CloudSyncDownloadTask::announceDownloaded(DownloadFileTask_IF* task, SyncProgCallback* progress) {
    auto* folder = dynamic_cast<TransferFolder*>(task->getFolderData());
    CloudFile* file = task->getCloudFile();
    SyncKnowledge none;
    recordSuccess(folder->getFolderId(), file, none, task->isShouldUpdateKnowledge());
    if (!mCloudSync->isStubsEnabled()) {
        if (FileChangeEventSenderIface* sender = mCloudSync->getFileChangeEventSender()) {
            // A file at the top of the folder has an empty mPath; joining that too would leave a
            // separator at the end of the directory.
            const std::string directory =
                file->mPath.empty() ? folder->getLocalPath() : folder->getLocalPath() + CLOUD_DIR_SEP + file->mPath;
            // The event carries 1 when the task has a local file and 2 when it has none.
            sender->updateEvent(directory, file->mName, task->getLocalFile() ? 1 : 2);
        }
    }
    if (progress)
        progress->fileSyncEnded({folder->getFolderId(), folder->getOwner()}, file->mName, file->mPath,
                                task->getStartTime(), RS_SYNC_OK, task->getConflictDetails(), task->getStatistics(),
                                file->mIsNew, 0);
}

void CloudSyncDownloadTask::updateFileDownloadedSuccessfully(DownloadFileTask_IF* task, SyncCacheWriter* writer,
                                                             SyncProgCallback* progress) {
    // Null means the caller has no writer of its own; the one of the cloud sync is used then.
    SyncCacheWriter* cacheWriter = writer ? writer : mCloudSync->getSyncCacheWriter();
    // The knowledge takes the version only once its row is committed, so a
    // crash in between only has the portal offer a version the row holds.
    writeDownloadedRow(task, cacheWriter);
    announceDownloaded(task, progress);
}

// Queues a finished download with its size and whether anyone waits for it, which takes an entry
// in mDownloads with at least one waiter. Without a file the size is 0 and the download counts as
// not awaited.
void CloudSyncDownloadTask::handOverResult(DownloadRequest* request, DownloadRequestsQueue* queue) {
    CloudFile* file = request->getTask()->getCloudFile();
    const long long bytes = file ? file->mSize : 0;
    // Checked and pushed under the lock an on-demand join takes, so a
    // caller that joins either is seen here or flushes the queue itself.
    std::lock_guard<std::mutex> lock(mDownloadsMutex);
    auto found = file ? mDownloads.find(file->mGuid) : mDownloads.end();
    queue->push(request, bytes, found != mDownloads.end() && !found->second.waiters.empty());
}

// Takes the entry of the file out of mDownloads and tells its waiters how the download ended. List
// and entry go under one lock, so a caller either got onto the list in time and is told here, or
// finds no entry. A second call for the same file finds nothing and does nothing, unless a new
// entry was made in between.
void CloudSyncDownloadTask::endWaits(CloudFile* file, bool success) {
    if (!file) return;
    std::vector<DownloadCompletionCallback*> waiters;
    {
        std::lock_guard<std::mutex> lock(mDownloadsMutex);
        auto found = mDownloads.find(file->mGuid);
        if (found != mDownloads.end()) {
            waiters.swap(found->second.waiters);
            mDownloads.erase(found);
            if (mDownloads.empty()) mDownloadsEmpty.notify_all();
        }
    }
    // The callbacks run without the lock: mDownloadsMutex is not recursive, so a callback that
    // came back to this class and took it would deadlock. Each has its own catch, so that one
    // failing callback does not keep the others waiting.
    for (DownloadCompletionCallback* waiter : waiters) {
        try {
            waiter->downloadCompleted(success);
        } catch (...) {
            DlogFunc(DLOG_WARNING, "endWaits: completion callback failed for %s", file->getFileFullName().c_str());
        }
    }
}

// Finishes one download at once, outside any batch. The waiters come last, when the row is already
// committed, and they are told of a failure when recording throws a standard exception, even if
// the download itself went well.
void CloudSyncDownloadTask::updateFileDownloaded(bool success, DownloadFileTask_IF* task, SyncCacheWriter* writer,
                                                 SyncProgCallback* progress) {
    CloudFile* file = task->getCloudFile();
    if (success) {
        try {
            updateFileDownloadedSuccessfully(task, writer, progress);
        } catch (const std::exception&) {
            DlogFunc(DLOG_WARNING, "updateFileDownloaded: failed to update download success for: %s",
                     file ? file->getFileFullName().c_str() : "");
            success = false;
        }
    }
    endWaits(file, success);
}

// Writes the rows of all successes in one transaction first, and one by one if that fails, so that
// a single bad row does not cost the others theirs. With three successes of which the second
// cannot be written, the shared transaction is lost, the single writes store the first and the
// third, and the waiters hear true, false, true.
void CloudSyncDownloadTask::recordDownloadedFiles(const std::vector<std::unique_ptr<DownloadRequest>>& batch,
                                                  SyncCacheWriter* writer) {
    std::vector<DownloadFileTask_IF*> succeeded;
    std::vector<DownloadFileTask_IF*> others;
    for (const std::unique_ptr<DownloadRequest>& request : batch) {
        DownloadFileTask_IF* task = request->getTask();
        // Tasks without a folder or a file count as unsuccessful whatever their result, since
        // there is no row to write for them.
        if (task->getFolderData() && task->getCloudFile() && downloadSucceeded(task))
            succeeded.push_back(task);
        else
            others.push_back(task);
    }
    std::vector<bool> recorded(succeeded.size(), false);
    // Counts the successes whose waiters have been told. It lives outside the try so that the
    // handler below goes on where the loop stopped: if announcing index 1 of 3 throws, index 0 is
    // done and 1 and 2 are ended with false.
    size_t ended = 0;
    try {
        try {
            SyncCacheTransaction transaction(*writer);
            for (DownloadFileTask_IF* task : succeeded) writeDownloadedRow(task, writer);
            // Set only after the outer commit: until then the rows written by the loop can still
            // be rolled back with it.
            if (transaction.commit()) recorded.assign(succeeded.size(), true);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_WARNING, "recordDownloadedFiles: the rows of %zu downloads failed together: %s",
                     succeeded.size(), e.what());
        }
        // The shared transaction has left its scope by now, so each write here commits on its own.
        // After a successful shared commit every entry is skipped.
        for (size_t i = 0; i < succeeded.size(); ++i) {
            if (recorded[i]) continue;
            try {
                writeDownloadedRow(succeeded[i], writer);
                recorded[i] = true;
            } catch (const std::exception&) {
                DlogFunc(DLOG_WARNING, "recordDownloadedFiles: failed to update download success for: %s",
                         succeeded[i]->getCloudFile()->getFileFullName().c_str());
            }
        }
        for (; ended < succeeded.size(); ++ended) {
            DownloadFileTask_IF* task = succeeded[ended];
            if (recorded[ended]) announceDownloaded(task, task->getSyncProgCallback());
            endWaits(task->getCloudFile(), recorded[ended]);
        }
    } catch (...) {
        // Nobody may be left waiting for a file whatever went wrong.
        for (; ended < succeeded.size(); ++ended) endWaits(succeeded[ended]->getCloudFile(), false);
        for (DownloadFileTask_IF* task : others) endWaits(task->getCloudFile(), false);
        throw;
    }
    for (DownloadFileTask_IF* task : others) endWaits(task->getCloudFile(), false);
}

// Records the failure of one download; a success returns early, its row being the work of
// recordDownloadedFiles. An exception on the task goes before its result code, and is thrown again
// here so that one handler can sort it by kind. What stops or disturbs the whole run is also left
// in mDownloadStatus, while the failure of a single file leaves that alone.
void CloudSyncDownloadTask::handleDownloadResult(DownloadFileTask_IF* task) {
    auto* folder = dynamic_cast<TransferFolder*>(task->getFolderData());
    CloudFile* file = task->getCloudFile();
    FileSyncStatistics& statistics = task->getStatistics();
    const tDateTime start = task->getStartTime();
    const long long folderId = folder ? folder->getFolderId() : 0;
    mCloudSync->resetCurrentDownloadFileData();
    auto fail = [&](const std::string& message, eRSSyncStatus status) {
        handleDownloadFileFailure(folderId, file, nullptr, statistics, start, false,
                                  DownloadFailure{ExceptionsTypes::Temporary, message, status}, true);
    };
    // Read once, so that the log level, the message and the disconnect decision below agree even
    // if a stop arrives halfway.
    const bool stopping = mCloudSync->shouldTerm();
    try {
        if (DownloadTaskException* failure = task->getException()) failure->rethrow();
        const int result = task->getResult();
        if (result == 0 || result == 6) return;
        // These codes are passed on as the sync status of the file; result 2, for example, is
        // recorded as status 2 and also becomes mDownloadStatus.
        if (result == 1 || result == 2 || result == 5) {
            BACKUP_TRACE("Sync get files has been stopped");
            fail(statistics.getErrMsg(), static_cast<eRSSyncStatus>(result));
            mDownloadStatus = result;
        } else if (result == 4) {
            // Recorded like the codes of the last branch, but without touching mDownloadStatus.
            fail(statistics.getErrMsg(), RS_SYNC_FAILED);
        } else {
            fail(statistics.getErrMsg(), RS_SYNC_FAILED);
            mDownloadStatus = result;
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        switch (failure.kind()) {
        case CaughtFailure::Kind::Connection: {
            const std::string name = file ? file->getFileFullName() : std::string();
            BACKUP_TRACE("Disconnected while downloading file %s", name.c_str());
            if (!stopping)
                DlogFunc(DLOG_ERROR, "Download file %s failed with IOException %s", name.c_str(),
                         failure.message().c_str());
            else
                BACKUP_TRACE("Download file %s failed with IOException %s", name.c_str(), failure.message().c_str());
            fail(stopping ? mCloudSync->getSyncError() : failure.message(), RS_SYNC_FAILED);
            // A connection lost because the sync is stopping or about to restart is expected and
            // must not make the management side disconnect as well.
            if (!stopping && !mCloudSync->isShouldTermAndStartSyncFlagSet()) {
                if (ManagementModule* management = mCloudSync->getManagementModule())
                    management->requestDisconnectAfterTransferDisconnection();
            }
            mDownloadStatus = 1;
            break;
        }
        case CaughtFailure::Kind::Refused:
            if (folder) {
                // Rebuilt with its code, because handleFileException works from the exception and
                // not from a ready message and status.
                MsgException refusal(failure.code(), failure.message());
                handleFileException(folder, refusal, file, nullptr, statistics, start, false, true);
            }
            break;
        case CaughtFailure::Kind::Canceled:
        case CaughtFailure::Kind::Permanent:
        case CaughtFailure::Kind::Failure:
            if (!stopping) DlogFunc(DLOG_ERROR, "Download file: failed with exception %s", failure.message().c_str());
            // During a stop the exception is mostly a consequence of it, so the error of the sync
            // is recorded as the reason.
            fail(stopping ? mCloudSync->getSyncError() : failure.message(), RS_SYNC_FAILED);
            break;
        case CaughtFailure::Kind::Locking:
            fail("Internal error - boost lock error", RS_SYNC_FAILED);
            break;
        case CaughtFailure::Kind::Interrupted:
            // Not a failure of the file: it goes up to the results thread, which ends its loop on
            // it.
            throw;
        case CaughtFailure::Kind::Unknown:
            fail("Internal error", RS_SYNC_FAILED);
            break;
        }
    }
}

// Runs until a stop is seen and the queue is empty, so results handed over before the stop are
// still recorded. A batch that throws is logged and marked in mDownloadStatus, and the loop goes
// on with the next one; only an interruption ends it early.
void CloudSyncDownloadTask::threadDownloadFileResponseHandler(DownloadRequestsQueue* queue,
                                                              SyncCacheDownloadFiles* files) {
    for (;;) {
        std::vector<std::unique_ptr<DownloadRequest>> batch = queue->popBatch();
        if (batch.empty()) {
            // After term the queue answers at once: leave instead of spinning.
            if ((mCloudSync->shouldTerm() || mStopping || queue->isTerminating()) && queue->empty()) return;
            continue;
        }
        try {
            handleDownloadResults(batch, files);
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            if (failure.kind() == CaughtFailure::Kind::Interrupted) return;
            if (failure.is<std::exception>())
                DlogFunc(DLOG_ERROR, "threadDownloadFileResponseHandler uncaught exception: %s", failure.what().c_str());
            else
                DlogFunc(DLOG_ERROR, "threadDownloadFileResponseHandler unknown exception");
            mDownloadStatus = 3;
        }
    }
}

// The queue rows go with the knowledge of their folders in one commit: a
// row is removed only once the knowledge saved with it holds what the
// download recorded.
void CloudSyncDownloadTask::handleDownloadResults(const std::vector<std::unique_ptr<DownloadRequest>>& batch,
                                                  SyncCacheDownloadFiles* files) {
    // The files are on disk already: a stop arriving meanwhile waits for
    // their rows and their waiters, which only this batch can give them.
    boost::this_thread::disable_interruption uninterrupted;
    SyncCacheWriter* writer = files->getWriter();
    // Rows and waiters come first and outside mQueueMutex, so a waiting caller is not held up by
    // the failure handling and the queue cleanup that follow.
    recordDownloadedFiles(batch, writer);
    for (const std::unique_ptr<DownloadRequest>& request : batch) handleDownloadResult(request->getTask());
    std::set<long long> knowledgeToSave;
    // Held from the first removed queue row until after release. The transaction is declared later
    // and so is destroyed earlier: when an exception leaves this method, the rollback is done
    // before another thread can get the mutex and read the queue.
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    // Whatever the commit says the files are no longer in flight, and a
    // newer version queued during their downloads is waiting to be taken.
    // Rows removed inside a transaction that did not commit are queued still.
    auto release = [&](bool committed) {
        for (const std::unique_ptr<DownloadRequest>& request : batch)
            if (request->getTask()->getFolderData() && request->getTask()->getCloudFile())
                endInFlight(request->getTask()->getCloudFile());
        // The cursor may already have passed these rows; without the rescan they would stay in the
        // queue without being offered again.
        if (!committed) mQueueCursor.rescan();
        mQueueCondition.notify_all();
    };
    SyncCacheTransaction transaction(*writer);
    try {
        for (const std::unique_ptr<DownloadRequest>& request : batch) {
            DownloadFileTask_IF* task = request->getTask();
            auto* folder = dynamic_cast<TransferFolder*>(task->getFolderData());
            if (!folder || !task->getCloudFile()) continue;
            // A set, so that a batch of 50 files from two folders saves two knowledges at most and
            // not 50.
            if (task->isShouldUpdateKnowledge()) knowledgeToSave.insert(folder->getFolderId());
            deleteFromDownloadQueue(folder->getFolderId(), writer, task->getCloudFile(), false);
        }
        for (long long folderId : knowledgeToSave) mCloudSync->saveCloudSyncKnowledge(folderId, writer);
    } catch (...) {
        // The files must leave the in-flight set on this path too, or later versions of them would
        // stay blocked.
        release(false);
        throw;
    }
    const bool committed = transaction.commit();
    release(committed);
    // Rolled back by a step inside: the rows stay queued and are offered again.
    if (!committed)
        DlogFunc(DLOG_ERROR, "handleDownloadResults: the commit of %zu results was rolled back\n", batch.size());
}
