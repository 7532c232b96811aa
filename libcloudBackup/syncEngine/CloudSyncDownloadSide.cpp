// The engine's part in the download side's life: it makes the task from the
// configuration and ends it.
#include "libcloudBackup/syncEngine/CloudSync.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/SSLConf.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/ManagementStatus.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

namespace {

// Used when the configuration names no value.
// A small file's download waits mostly on its three round trips: this many
// at once keep the link busy, while the chunk throttle bounds the memory.
constexpr int kBackgroundDownloads = 32;
constexpr int kDownloadThreads = 4;
constexpr int kFilesPerIteration = 1000;
constexpr int kStreamReadAheadKB = 5120;

}  // namespace

CloudSyncDownloadTask* CloudSync::createDownloadTask() {
    const int threads = readConfig("/config/cloudsync/numberOfSyncDownloadThreads").intValue(kDownloadThreads);
    const int readAhead = readConfig("/config/cloudsync/streamReadAheadInKB").intValue(kStreamReadAheadKB);
    const int perIteration =
        readConfig("/config/cloudsync/downloadMetaDataNumFilesPerIteration").intValue(kFilesPerIteration);
    const int background = readConfig("/config/cloudsync/numberOfBackgroundDownloads").intValue(kBackgroundDownloads);
    const bool noTransactions = readConfig("/config/cloudsync/disableDownloadMetaDataInTransactions").boolValue(false);
    // One task at a time: the old one goes before the new one registers.
    {
        std::lock_guard<std::mutex> lock(downloadTaskLock);
        downloadTask.reset();
    }
    auto task = std::make_unique<CloudSyncDownloadTask>(syncManager, syncModule, this, background, threads, readAhead,
                                                        perIteration, noTransactions);
    std::lock_guard<std::mutex> lock(downloadTaskLock);
    downloadTask = std::move(task);
    return downloadTask.get();
}

void CloudSync::StopDownloadTask(const std::string& reason) {
    if (downloadTask) downloadTask->term(reason);
}

// Both entries hold the removal lock for the whole call, so termSync waits
// for them before it deletes the task; once it closed the lock they answer
// false without touching the task.
bool CloudSync::downloadFile(long long folderId, const std::string& path, SyncProgCallback* progress) {
    RemoveLockHolder hold(removeLock);
    if (!hold.held()) return false;
    CloudSyncDownloadTask* task = currentDownloadTask();
    if (!task || !syncCacheDownloadFiles) return false;
    std::string directory;
    std::string name;
    CloudUtils::splitFile(path, directory, name);
    return task->downloadPriorityFile(folderId, directory, name, syncCacheDownloadFiles.get(), progress);
}

ConcurrentCloudFileInputStream* CloudSync::openStreamingFile(long long folderId, const std::string& path) {
    RemoveLockHolder hold(removeLock);
    if (!hold.held()) return nullptr;
    CloudSyncDownloadTask* task = currentDownloadTask();
    if (!task || !syncCacheDownloadFiles) return nullptr;
    std::string directory;
    std::string name;
    CloudUtils::splitFile(path, directory, name);
    return task->downloadStreamingFile(folderId, directory, name, syncCacheDownloadFiles.get());
}

bool CloudSync::populateFiles(long long folderId, const std::string& path, bool force) {
    RemoveLockHolder hold(removeLock);
    if (!hold.held()) return false;
    CloudSyncDownloadTask* task = currentDownloadTask();
    if (!task || !syncCacheDownloadFiles) return false;
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, "populateFiles was called on folder ID %lld which isn't synced", folderId);
        return false;
    }
    return task->populateFiles(folder.get(), path, syncCacheDownloadFiles.get(), force);
}

// A scan runs inside a run, whose task exists before the scan starts; the
// removal lock keeps it while the row is queued.
void CloudSync::insertFileToDownloadQueue(long long folderId, SyncCacheWriter* writer, SyncCacheReader* reader,
                                          CloudFile* file) {
    RemoveLockHolder hold(removeLock);
    if (!hold.held()) return;
    CloudSyncDownloadTask* task = currentDownloadTask();
    if (!task) {
        DlogFunc(DLOG_WARNING, "insertFileToDownloadQueue: no download side for folder %lld\n", folderId);
        return;
    }
    task->insertFileToDownloadQueue(folderId, writer, reader, file, nullptr, false);
}

CloudSyncDownloadTask* CloudSync::currentDownloadTask() {
    std::lock_guard<std::mutex> lock(downloadTaskLock);
    return downloadTask.get();
}

void CloudSync::threadCloudSyncGetFromPortal() {
    try {
        // A run without its sync connection or cache has nothing to ask.
        if (!cloudFS || !fileSync || !syncCacheDownloadFiles)
            DlogFunc(DLOG_ERROR, "threadCloudSyncGetFromPortal: no connection to portal\n");
        else
            downloadTask->syncFromPortal(cloudFS.get(), fileSync.get(), dynamic_cast<ManagementStatus*>(syncModule),
                                         progressCallback.get(), syncCacheDownloadFiles.get());
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.isException())
            DlogFunc(DLOG_ERROR, "threadCloudSyncReadFromPortal failed: %s\n", failure.message().c_str());
        else if (failure.kind() == CaughtFailure::Kind::Interrupted)
            DlogFunc(DLOG_DEBUG, "threadCloudSyncGetFromPortal: interrupted\n");
        else if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "threadCloudSyncGetFromPortal: Uncaught exception %s\n", failure.what().c_str());
        else
            DlogFunc(DLOG_ERROR, "threadCloudSyncGetFromPortal: Uncaught exception of unknown type\n");
    }
    try {
        downloadTask->setRunning(false);
        SSLConf::instance().clearThreadStorage();
        DlogFunc(DLOG_INFO, "threadCloudSyncReadFromPortal finished\n");
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadCloudSyncGetFromPortal: Exception while cleaning resources\n");
    }
}

void CloudSync::joinGetFromPortalThread() {
    if (!getFromPortalThread) return;
    if (getFromPortalThread->mThread && getFromPortalThread->mThread->joinable()) getFromPortalThread->mThread->join();
    getFromPortalThread.reset();
}
