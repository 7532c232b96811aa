// On-demand downloads: one stub fetched now at the first request priority,
// or joined while its download (background or on demand) runs.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/DownloadFileSyncCallback.h"
#include "libcloudBackup/syncTransfer/DownloadRequest.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"
#include "libcloudBackup/syncTransfer/OnDemandDownloadsStatus.h"
#include "libcloudBackup/syncTransfer/PendingSyncFile.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"
#include "libcloudBackup/syncTransfer/WaitForDownloadCompletion.h"

#include <mutex>

// Fills one local stub at a caller's request and blocks until its content arrives or the attempt
// fails. The database row found by path and name leads to a second lookup by guid, and both must
// pass a series of checks before anything is started. The decision between joining a running
// download and starting a new one is made under mDownloadsMutex, through the entry for the guid in
// mDownloads. Either way the caller waits on a completion object on its own stack, which is listed
// among the entry's waiters. Failures come back as false, and the on-demand counter is put back on
// each path that raised it and returns.
bool CloudSyncDownloadTask::downloadPriorityFile(long long folderId, const std::string& path,
                                                 const std::string& name, SyncCacheDownloadFiles* files,
                                                 SyncProgCallback* progress) {
    SyncCacheReader* reader = files->getReader();
    CloudFile record;
    if (!reader->getLocalFile(folderId, path, name, record)) {
        BACKUP_TRACE("On demand download failed: %s / %s not found in db", path.c_str(), name.c_str());
        return false;
    }
    BACKUP_TRACE("Downloading on demand path:%s name:%s", path.c_str(), name.c_str());
    std::shared_ptr<TransferFolder> folder = getFolderData(folderId, &record, nullptr, true);
    if (!folder) {
        DlogFunc(DLOG_WARNING, "On demand download failed: %s / %s - no folderId: %s", path.c_str(), name.c_str(),
                 std::to_string(folderId).c_str());
        return false;
    }
    if (!folder->hasSyncKnowledge()) {
        DlogFunc(DLOG_INFO, "On demand download failed: %s / %s - cloud folder %s not initialized", path.c_str(),
                 name.c_str(), std::to_string(folderId).c_str());
        return false;
    }
    // Two rows are in play from here: record supplies the portal name and version of the download,
    // while localFile supplies the local path that is checked and filled.
    CloudFile localFile;
    if (!reader->getLocalFile(folderId, record.mGuid, localFile)) {
        BACKUP_TRACE("On demand download failed: guid %s , %lld was not found", record.mGuid.device.c_str(),
                     record.mGuid.version);
        return false;
    }
    // The local name is a record's, like every name the decisions apply.
    if (!isSafeRecordPath(localFile.mPath, localFile.mName, false)) {
        DlogFunc(DLOG_ERROR, "On demand download failed: unsafe path of a record (folder %lld)", folderId);
        return false;
    }
    const std::string root = localRoot(folder.get());
    const std::string relative = localFile.getRelativeName();
    const std::string local = root + "/" + relative;
    const FileGuid guid = record.mGuid;

    // The lock covers the disk checks, the search of mDownloads and the insertion of a new entry.
    // Released in between, two callers could both find no entry for one guid and start the same
    // download twice.
    std::unique_lock<std::mutex> lock(mDownloadsMutex);
    if (mCloudSync->shouldTerm()) return false;
    if (!SyncFolderOps::exists(root, relative)) {
        // Nothing is there to fill: the item went away locally.
        BACKUP_TRACE("On demand download failed: %s does not exist", local.c_str());
        return false;
    }
    // A file that is no longer a stub has its content already, so this counts as success and no
    // counter has been touched yet.
    if (!FSUtils::isStub(local.c_str())) return true;
    // The same file is being handled as a stub under another version, so the version read into
    // record is not the one being put in place. With equal versions the request goes on.
    if (mHandledStubSet && mHandledStub.guid == record.mGuid && mHandledStub.gvsn != record.mGvsn) {
        BACKUP_TRACE("Failing on demand download: updating stub for %s", local.c_str());
        return false;
    }
    CloudFolder* cloudFolder = folder->getCloudFolder();
    if (!cloudFolder) {
        DlogFunc(DLOG_ERROR, "downloadPriorityFile: can't download %s - folder %s is not attached", relative.c_str(),
                 folder->getName().c_str());
        return false;
    }
    CloudSyncCounters* counters = mCloudSync->getCloudSyncCounters();
    // From here each return must be preceded by decreaseOnDemandCounter.
    counters->increaseOnDemandCounter();
    WaitForDownloadCompletion completion;
    bool result = false;

    const auto running = mDownloads.find(guid);
    if (running != mDownloads.end()) {
        // An entry can exist without a task. The caller then gets no progress reports but still
        // waits for the result.
        if (running->second.task) running->second.task->registerSyncProgCallback(progress);
        running->second.waiters.push_back(&completion);
        // Its result may be queued already, waiting for a batch to fill.
        mRequestsQueue->flush();
        // The wait may last as long as the download, and other users of mDownloads need the mutex
        // meanwhile, so it is released first.
        lock.unlock();
        try {
            result = completion.waitForResult();
        } catch (...) {
            // A throwing wait is turned into false so that control still reaches the counter
            // below.
            result = false;
        }
        counters->decreaseOnDemandCounter();
        return result;
    }

    std::vector<SyncProgCallback*> callbacks;
    if (mSyncProgress) callbacks.push_back(mSyncProgress);
    if (mOnDemandStatus) callbacks.push_back(mOnDemandStatus.get());
    if (progress) callbacks.push_back(progress);
    PortalSyncKnowledgeData* knowledge = nullptr;
    // This read comes before the entry is added to mDownloads, so a failure here has only the
    // counter to undo and leaves no entry for others to join.
    try {
        knowledge = getPortalSyncKnowledge(static_cast<unsigned long long>(folderId), reader);
    } catch (const Exception& e) {
        // A stop closes the cache under the read: the caller gets false and
        // the counter goes back.
        BACKUP_TRACE("On demand download failed for %s: %s", local.c_str(), e.what());
        counters->decreaseOnDemandCounter();
        return false;
    }
    CloudFS* cloudFS = mCloudSync->getCloudFS();
    const FileDownload download{cloudFolder, record.getFileFullName(), &record, &localFile, folder->getLocalFS(),
                                folder->getLocalFS(), "0", OVERWRITE_ALWAYS, folder->isExtendedAttributesEnabled()};
    auto* task = new PendingSyncFile(
        cloudFS, mCloudSync->getFileSync(), download, callbacks,
        SyncedFolderDownload{folder.get(), mConflictHandler->getCheckHandler(), reader, knowledge, true},
        cloudFS->getChunkThrottle());
    std::unique_ptr<DownloadRequest> request = std::make_unique<DownloadRequest>(task);
    // The entry is complete, with task and waiter, before the mutex is released. The next caller
    // for this guid therefore takes the joining branch above.
    DownloadsMapEntry& entry = mDownloads[guid];
    entry.task = task;
    entry.waiters.push_back(&completion);
    lock.unlock();

    // The status entry is keyed by name and is removed under the same name once the wait is over,
    // whatever the result.
    if (mOnDemandStatus) mOnDemandStatus->addFileToDownloadsStatus(name, record.mSize);
    try {
        mVersionConflictHandler.removeFileFromMap(record.mGvsn);
        mCloudSync->saveCloudSyncKnowledge(folderId, mCloudSync->getSyncCacheWriter());
        // The file's queue entry is dropped before the task is registered, so that the queue does
        // not offer the same file for a second download.
        deleteFileFromDownloadQueue(folderId, reader, files->getWriter(), record);
        mConcurrentDownloadManager.registerOnDemandDownloadTask(
            task, new DownloadFileSyncCallback(request.get(), nullptr, files->getWriter(), this));
        // Blocks until the waiter registered in the map entry gets its result. The completion
        // object lives on this stack, so the method has to stay here while the download may still
        // signal it.
        result = completion.waitForResult();
        // No results thread follows an on-demand download to save it.
        if (result) mCloudSync->saveCloudSyncKnowledge(folderId, mCloudSync->getSyncCacheWriter());
        if (!result) {
            // A failed download need not carry an exception, so the pointer is tested before its
            // text is traced.
            if (DownloadTaskException* failure = task->getException())
                BACKUP_TRACE("On demand download failed for %s: %s ; %s", local.c_str(),
                             failure->getMessage().c_str(), failure->getDetail().c_str());
        }
    } catch (const Exception& e) {
        BACKUP_TRACE("On demand download failed for %s: %s", local.c_str(), e.what());
        // The failure may come from any step of the block, even before the task was registered.
        // The download is reported as failed here, so that the entry made above is not left to a
        // download that never ran.
        updateFileDownloaded(false, task, files->getWriter(), nullptr);
        result = false;
    } catch (...) {
        BACKUP_TRACE("On demand download failed for %s: general exception", local.c_str());
        updateFileDownloaded(false, task, files->getWriter(), nullptr);
        result = false;
    }
    if (mOnDemandStatus) mOnDemandStatus->delFileToDownloadsStatus(name);
    // The request goes last because the callback was built on it and the task is still read in the
    // failure branches above.
    request.reset();
    counters->decreaseOnDemandCounter();
    return result;
}
