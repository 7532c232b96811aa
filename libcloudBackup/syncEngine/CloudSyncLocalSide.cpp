// The engine's local side: the disk-space and locked-file monitor of each
// sync run, and which listened items stay out of sync.
#include "libcloudBackup/syncEngine/CloudSync.h"

#include "common/BoostThread.h"
#include "common/Dlog.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"

// Runs the file system monitor on its own thread and answers which items stay out of sync.
// Starting first stops any earlier monitor, then publishes the new one under monitorMutex before
// its thread begins. The thread holds raw pointers to the monitor and the cache writer, so both
// must outlive it.
void CloudSync::startFileSystemMonitor() {
    stopFileSystemMonitor();
    auto monitor = std::make_unique<FileSystemMonitor>(this);
    FileSystemMonitor* running = monitor.get();
    SyncCacheWriter* writer = cacheWriter.get();
    {
        std::lock_guard<std::mutex> lock(monitorMutex);
        fileSystemMonitor = std::move(monitor);
    }
    boost::function<void()> body = [running, writer] { running->runMonitor(writer); };
    fileSystemMonitorThread = std::make_unique<BoostThread>(body);
}

void CloudSync::stopFileSystemMonitor() {
    std::unique_ptr<FileSystemMonitor> monitor;
    {
        std::lock_guard<std::mutex> lock(monitorMutex);
        // Taken out under the lock, so registerLockedFile finds null from now on. Stopping and
        // joining happen outside the lock, and the monitor is destroyed after the join, when its
        // thread no longer uses it.
        monitor = std::move(fileSystemMonitor);
    }
    if (monitor) monitor->stopMonitor();
    if (fileSystemMonitorThread && fileSystemMonitorThread->mThread) {
        fileSystemMonitorThread->mThread->interrupt();
        fileSystemMonitorThread->mThread->join();
    }
    fileSystemMonitorThread.reset();
}

void CloudSync::registerLockedFile(long long folderId, const std::string& relativePath) {
    std::lock_guard<std::mutex> lock(monitorMutex);
    // Without a running monitor the locked file is not recorded.
    if (fileSystemMonitor) fileSystemMonitor->registerLockedFile(folderId, relativePath);
}

void CloudSync::onDownloadRetry(TransferFolder* folder, ExceptionsTypes::ExceptionType type) {
    DlogFunc(DLOG_DEBUG, "Retry downloads of folder %lld that failed with %s", folder->getFolderId(),
             ExceptionsTypes::toString(type).c_str());
    // The stop frees the download side before it stops this monitor.
    std::lock_guard<std::mutex> lock(downloadTaskLock);
    if (downloadTask) downloadTask->onUpdate(folder, type);
}

bool CloudSync::shouldBeExcluded(long long folderId, bool isDir, const std::string& dirPath,
                                 const std::string& name) {
    // Directories are tested against the folder's own exclude list, files against the name
    // patterns. A directory of an unknown folder is not excluded.
    if (isDir) {
        std::shared_ptr<FolderData> folder = getFolderData(folderId);
        return folder && folder->isInExcludeFolders(dirPath, name);
    }
    return isInExcludeList(name, dirPath, name);
}
