// Streamed reads of files the sync has not downloaded yet.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"
#include "libcloudBackup/syncTransfer/ConcurrentCloudFileInputStream.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

// The value is kept here and also handed to the registry, whose setter is static and so is not
// tied to this task.
void CloudSyncDownloadTask::setStreamReadAheadInKB(int kb) {
    mStreamReadAheadKB = kb;
    CloudStreamRegistry::setStreamReadAheadInKB(kb);
}

// Finds the file in the sync cache, queues its full download and then opens a stream on it. Null
// is the one sign of failure: for a file without a row, a folder without its cloud folder, and any
// exception, which is logged and goes no further.
ConcurrentCloudFileInputStream* CloudSyncDownloadTask::downloadStreamingFile(long long folderId,
                                                                             const std::string& path,
                                                                             const std::string& name,
                                                                             SyncCacheDownloadFiles* files) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Streaming path:%s name:%s\n", path.c_str(), name.c_str());
    try {
        CloudFile file;
        if (!files->getReader()->getLocalFile(folderId, path, name, file)) return nullptr;
        const std::shared_ptr<TransferFolder> folder = getFolderData(folderId, &file, nullptr, false);
        // The cloud folder is checked before anything is queued, because the stream cannot be
        // opened without it.
        if (!folder || !folder->getCloudFolder()) {
            DlogFunc(DLOG_WARNING, "cannot streamfile - no folder data\n");
            return nullptr;
        }
        // The whole file still comes in the background; the stream serves
        // reads until then.
        insertToDownloadQueue(folder.get(), &file, files->getWriter(), files->getReader(), nullptr, true);
        // Opened after the queueing, so if this throws the caller gets null but the background
        // download stays requested.
        return CloudStreamRegistry::getStreamRegistry().getfileStream(
            mCloudSync->getCloudFS(), folder->getCloudFolder(), "0", &file, folder->getLocalFS(),
            mCloudSync->getFileSync(), &mConcurrentDownloadManager, mCloudSync->getCloudSyncCounters());
    } catch (...) {
        DlogFunc(DLOG_INFO, "Could not stream %s\n", name.c_str());
        return nullptr;
    }
}
