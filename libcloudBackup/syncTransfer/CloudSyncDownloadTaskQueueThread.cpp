// The download-queue thread: takes the queued files in queue order, checks
// each and starts its download, whole-file for a file that exists locally,
// stepwise for a new file or a stub.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "common/Threads.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/DownloadQueueFile.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/DownloadFileSyncCallback.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

namespace {

// Counts turns of the queue loop, including those that find nothing to take, not downloads
// started. The counter goes back to 0 on the 1000th turn, so the next checkpoint comes on the
// 2000th.
constexpr int kPassesPerCheckpoint = 1000;

}  // namespace

// Replaces both queue threads. The old ones are moved out of their slots and ended without
// mQueueThreadsMutex held, so closeQueueThreads is not blocked while they finish. The new threads
// keep the raw files pointer and this, so both objects must outlive them.
void CloudSyncDownloadTask::startQueueThreads(SyncCacheDownloadFiles* files) {
    std::unique_ptr<boost::thread> results = takeQueueThread(mDownloadResultsThread);
    std::unique_ptr<boost::thread> queue = takeQueueThread(mDownloadQueueThread);
    termThread(results);
    termThread(queue);
    std::lock_guard<std::mutex> lock(mQueueThreadsMutex);
    // Threads started after term took the slots would outlive it.
    if (mQueueThreadsClosed) return;
    // On POSIX a new thread inherits the signal mask of its creator, so this scope has to be open
    // before either thread is created.
    SignalsBlockedScope blocked;
    mDownloadResultsThread = std::make_unique<boost::thread>(
        [this, files] { threadDownloadFileResponseHandler(mRequestsQueue.get(), files); });
    mDownloadQueueThread = std::make_unique<boost::thread>([this, files] { threadDownloadFromQueueHandler(files); });
}

// Leaves the slot empty and hands the thread to the caller, who must end it. A second call gets
// null, so two callers can't both end the same thread.
std::unique_ptr<boost::thread> CloudSyncDownloadTask::takeQueueThread(std::unique_ptr<boost::thread>& slot) {
    std::lock_guard<std::mutex> lock(mQueueThreadsMutex);
    return std::move(slot);
}

// Setting the flag and taking the thread happen under one hold of the lock. A concurrent
// startQueueThreads has therefore either stored its thread already, and it is returned here, or it
// sees the flag and starts none. The results thread stays in its slot and needs to be ended
// separately.
std::unique_ptr<boost::thread> CloudSyncDownloadTask::closeQueueThreads() {
    std::lock_guard<std::mutex> lock(mQueueThreadsMutex);
    mQueueThreadsClosed = true;
    return std::move(mDownloadQueueThread);
}

// Interrupts the thread only while it waits for rows. The flag changes under mQueueMutex, so a
// thread busy starting a download is seen as not waiting and is left to notice the stop at its
// next shouldTerm check.
void CloudSyncDownloadTask::termThreadDownloadFromQueueIfWaiting(boost::thread* thread) {
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    if (thread && mQueueThreadWaiting) thread->interrupt();
}

// Call with mQueueMutex held, since removals and ended downloads change the same cursor from other
// threads. Null means there is nothing to take now; downloads may still be running.
std::unique_ptr<DownloadQueueFile> CloudSyncDownloadTask::nextQueuedFile(SyncCacheReader* reader,
                                                                          CloudFile& localFile) {
    // Rows whose download runs are skipped by their GUID, not by a count
    // that drifts when a row is queued again or removed behind our back.
    return mQueueCursor.takeNext(*reader, localFile);
}

// Each turn does one of three things: starts the download of one row, reports that the queue has
// drained, or waits for a wakeup. The thread ends on a stop or an interruption, and also on any
// exception that escapes a turn, which is logged and leaves mDownloadStatus at 3.
void CloudSyncDownloadTask::threadDownloadFromQueueHandler(SyncCacheDownloadFiles* files) {
    int passes = 0;
    // The results of the downloads this thread starts wait to fill a batch
    // only while it goes on starting more; whenever it stops they are due.
    struct ResultsHeld {
        DownloadRequestsQueue& results;
        ~ResultsHeld() { results.hold(false); }
    } held{*mRequestsQueue};
    // Told once per emptying, outside the queue's lock.
    bool drainedTold = false;
    try {
        for (;;) {
            if (mCloudSync->shouldTerm()) return;
            if (++passes >= kPassesPerCheckpoint) {
                passes = 0;
                files->wal_checkpoint();
            }
            std::unique_ptr<DownloadQueueFile> row;
            CloudFile localFile;
            bool drained = false;
            {
                // The lookup and the start of the wait share one hold of the lock. A row inserted
                // after an empty lookup can then only be announced once the thread is waiting, so
                // its wakeup is not missed.
                std::unique_lock<std::recursive_mutex> lock(mQueueMutex);
                row = nextQueuedFile(files->getReader(), localFile);
                if (row) {
                    mOffset = static_cast<long long>(mQueueCursor.inFlight());
                } else if (!drainedTold && mQueueCursor.inFlight() == 0) {
                    drained = true;
                } else {
                    // Checked again under the lock: a stop announced after the check at the top of
                    // the loop but before this lock was taken would otherwise leave the thread
                    // waiting with no further wakeup.
                    if (mCloudSync->shouldTerm()) return;
                    held.results.hold(false);
                    mQueueThreadWaiting = true;
                    try {
                        // The wait unlocks the recursive mutex by one level only, so this must
                        // remain the thread's outermost hold, or nobody could insert rows
                        // meanwhile. The lock is taken again before an interruption is thrown, so
                        // the flag is also cleared under it.
                        mQueueCondition.wait(lock);
                    } catch (const boost::thread_interrupted&) {
                        // Only the stop interrupts a waiting queue thread.
                        mQueueThreadWaiting = false;
                        BACKUP_TRACE("threadDownloadFromQueueHandler interrupted (waiting)");
                        return;
                    }
                    mQueueThreadWaiting = false;
                    // A wakeup says only that something may have changed, so the row is looked up
                    // afresh. Spurious wakeups cost one more turn.
                    continue;
                }
            }
            if (drained) {
                drainedTold = true;
                mCloudSync->downloadQueueDrained();
                continue;
            }
            // A new row makes the next emptying worth reporting again.
            drainedTold = false;
            held.results.hold(true);
            startQueuedDownload(row.get(), localFile, files);
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        // An interruption outside the wait is also a normal end and leaves mDownloadStatus as it
        // was.
        if (failure.kind() == CaughtFailure::Kind::Interrupted) {
            BACKUP_TRACE("threadDownloadFromQueueHandler interrupted");
            return;
        }
        if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler uncaught exception: %s", failure.what().c_str());
        else
            DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler unknown exception");
        mDownloadStatus = 3;
    }
}

// Checks one row and passes it to a download manager. Rows that can't be downloaded go through
// fail, which records the failure, removes the row and ends its in-flight mark, so a bad row does
// not stop the loop. The order matters: the folder must be known before its paths are built, and
// the name is checked before it is used on disk.
void CloudSyncDownloadTask::startQueuedDownload(DownloadQueueFile* row, CloudFile& localFile,
                                                SyncCacheDownloadFiles* files) {
    SyncCacheWriter* writer = files->getWriter();
    const long long folderId = row->folderId;
    std::shared_ptr<TransferFolder> folder = getFolderData(folderId, row, nullptr, true);
    auto fail = [&](const std::string& message) { handleFileDownloadQueueFailure(folderId, row, writer, message); };
    if (!folder) return fail("Failed to download file: folder data is missing");
    if (!row->parentFound) return fail("Failed to download file: parent folder is missing");
    const std::string relative = row->getRelativeName();
    // A forced row is downloaded even where the folder is caching. An unforced one is dropped
    // without recording a failure, because the choice of caching made it needless.
    if (!row->forceDownload && folder->isCaching(row->mPath)) {
        BACKUP_TRACE("threadDownloadFromQueueHandler: discarding download for %s - folder was selected as caching",
                     relative.c_str());
        deleteFromDownloadQueue(folderId, writer, row, true);
        return;
    }
    if (!isSafeRecordPath(row->mPath, row->mName, false)) return fail("Failed to download file: invalid name");
    const std::string root = localRoot(folder.get());
    // With root /r, a path of a/b gives /r/a/b, while an empty path gives /r itself without a
    // trailing slash.
    const std::string parent = row->mPath.empty() ? root : root + "/" + row->mPath;
    FSUtils::FileInfo parentInfo;
    const bool parentExists = FSUtils::getFileInfo(parent.c_str(), parentInfo, false, false);
    if (!parentExists || parentInfo.isStub) {
        // A missing or stub parent is filled level by level from the top;
        // a failure was recorded there.
        if (!populateAllParentLevels(folder.get(), row, files)) return;
    } else if (parentInfo.type != FSUtils::DIR_TYPE) {
        DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler: can't download %s, parent %s is not a folder, type: %d",
                 relative.c_str(), parent.c_str(), static_cast<int>(parentInfo.type));
        return fail("Failed to download file: direct parent type is invalid");
    }
    if (row->mFileInfo.type == FSUtils::DIR_TYPE) {
        DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler: can't download %s - configured as folder and not as file",
                 relative.c_str());
        return fail("Failed to download file: configured as folder");
    }
    CloudFolder* cloudFolder = folder->getCloudFolder();
    if (!cloudFolder) {
        DlogFunc(DLOG_ERROR, "threadDownloadFromQueueHandler: can't download %s - folder %s is not attached",
                 relative.c_str(), folder->getName().c_str());
        return fail("Failed to download file: folder is not attached");
    }
    LocalFS* localFS = folder->getLocalFS();
    // A new file has nothing at its name to look at: the download itself
    // checks the name before it puts the file there.
    bool targetIsStub = false;
    if (!row->mIsNew) {
        // The object from getFile belongs to the caller, so it is held in a unique_ptr and freed
        // once the stub flag is read.
        const std::unique_ptr<File> target(localFS->getFile(row->getFileFullName()));
        targetIsStub = target->getInfo().isStub;
    }
    FileConflictHandler* conflicts = mConflictHandler->getCheckHandler();
    // Only an existing file with real content takes this way. A stub has a row but no content, so
    // it falls through to the stepwise download together with new files.
    if (!row->mIsNew && !targetIsStub) {
        PortalSyncKnowledgeData* knowledge = getPortalSyncKnowledge(static_cast<unsigned long long>(folderId),
                                                                    files->getReader());
        const FileDownload download{cloudFolder, row->getFileFullName(), row, &localFile, localFS, localFS, "0",
                                    OVERWRITE_ALWAYS, folder->isExtendedAttributesEnabled()};
        std::unique_ptr<DownloadFileTask> task = DownloadFileTask::buildSyncDownloadTask(
            mCloudSync->getFileSync(), download, mSyncProgress,
            SyncedFolderDownload{folder.get(), conflicts, files->getReader(), knowledge, true}, std::string());
        // The plain pointer is kept because release empties the unique_ptr. The request receives
        // the task, the callback receives the request, and the manager is called with the task
        // itself.
        DownloadFileTask* raw = task.get();
        auto* request = new DownloadRequest(task.release());
        mDownloadManager.download(raw, new DownloadFileSyncCallback(request, mRequestsQueue.get(), writer, this));
        return;
    }
    // A new file has no local counterpart, so null is passed instead of the localFile object; a
    // stub passes its row.
    startStepwiseDownload(folder.get(), cloudFolder, row, row->mIsNew ? nullptr : &localFile, files);
}

// A new file or a stub: fetched map by map and chunk by chunk in the
// concurrent manager, where an on-demand request can join it.
void CloudSyncDownloadTask::startStepwiseDownload(TransferFolder* folder, CloudFolder* cloudFolder,
                                                  DownloadQueueFile* row, CloudFile* localFile,
                                                  SyncCacheDownloadFiles* files) {
    PortalSyncKnowledgeData* knowledge =
        getPortalSyncKnowledge(static_cast<unsigned long long>(folder->getFolderId()), files->getReader());
    std::vector<SyncProgCallback*> progress;
    // The list stays empty when there is no sync progress, so the task is never given a null
    // callback.
    if (mSyncProgress) progress.push_back(mSyncProgress);
    CloudFS* cloudFS = mCloudSync->getCloudFS();
    const FileDownload download{cloudFolder, row->getFileFullName(), row, localFile, folder->getLocalFS(),
                                folder->getLocalFS(), "0", OVERWRITE_ALWAYS, folder->isExtendedAttributesEnabled()};
    // Built before the lock is taken, so mDownloads never points to a half-made task and the lock
    // is held only briefly. On both discard paths below, the unique_ptr frees the task.
    auto task = std::make_unique<PendingSyncFile>(
        cloudFS, mCloudSync->getFileSync(), download, progress,
        SyncedFolderDownload{folder, mConflictHandler->getCheckHandler(), files->getReader(), knowledge, true,
                             &folder->getPlacedFiles()},
        cloudFS->getChunkThrottle());
    const std::string relative = row->getRelativeName();
    {
        // Checked and entered under one hold of the lock, so an on-demand
        // request of the same file either joins this download or was first.
        std::unique_lock<std::mutex> lock(mDownloadsMutex);
        const FileGuid guid = row->mGuid;
        // Only a different version of the stub being handled blocks the download. If the GUID and
        // version both match, the row goes on to the next check.
        if (mHandledStubSet && mHandledStub.guid == row->mGuid && mHandledStub.gvsn != row->mGvsn) {
            // Unlocked before the failure is handled, because that path takes mQueueMutex and
            // writes to the database. Holding both mutexes would impose a lock order on the rest
            // of the class.
            lock.unlock();
            DlogFunc(DLOG_INFO, "threadDownloadFromQueueHandler: discarding download for %s - updating stub",
                     relative.c_str());
            return handleFileDownloadQueueFailure(folder->getFolderId(), row, files->getWriter(),
                                                  "Failed to download file: updating stub");
        }
        // The existing entry belongs to another download of the same GUID, so it must not be
        // overwritten. This row is removed with a temporary failure and the other download carries
        // on.
        if (mDownloads.count(guid) != 0) {
            lock.unlock();
            DlogFunc(DLOG_INFO,
                     "threadDownloadFromQueueHandler: discarding download for %s - already downloading on demand",
                     relative.c_str());
            return handleFileDownloadQueueFailure(folder->getFolderId(), row, files->getWriter(),
                                                  "Failed to download file: currently in download on demand");
        }
        // The map stores a plain pointer and does not own the task, so the entry has to be gone
        // before the task is freed.
        mDownloads[guid].task = task.get();
    }
    // Ownership is given up only here, after the last discard path, so the earlier returns don't
    // leak the task.
    PendingSyncFile* raw = task.release();
    auto* request = new DownloadRequest(raw);
    mConcurrentDownloadManager.registerBgDownloadTask(
        raw, new DownloadFileSyncCallback(request, mRequestsQueue.get(), files->getWriter(), this));
}
