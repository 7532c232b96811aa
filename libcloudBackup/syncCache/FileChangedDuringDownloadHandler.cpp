/*
 * Answers both questions from the download-queue row found by GUID. isFileDeleted reads the row
 * and keeps it; an isFileRenamed that follows for the same GUID uses that row up, and another GUID
 * or a repeated rename question causes a fresh read.
 */
#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"

std::unique_ptr<DownloadQueueFile> FileChangedDuringDownloadHandler::queuedRow(const CloudFile& cloudFile) {
    const bool reuse = mLastReadValid && mLastReadGuid == cloudFile.mGuid;
    mLastReadValid = false;
    if (reuse) return std::move(mLastRead);
    mLastRead.reset();
    return mReader->getFileFromDownloadQueue(cloudFile.mGuid);
}

bool FileChangedDuringDownloadHandler::isFileDeleted(const CloudFile& cloudFile) {
    // Cleared before the read, so that a read that throws leaves no older row to be reused.
    mLastReadValid = false;
    mLastRead = mReader->getFileFromDownloadQueue(cloudFile.mGuid);
    mLastReadGuid = cloudFile.mGuid;
    mLastReadValid = true;
    // A missing row counts as deleted, just like a row marked so.
    return !mLastRead || mLastRead->mDeleted;
}

bool FileChangedDuringDownloadHandler::isFileRenamed(CloudFile& cloudFile) {
    const std::unique_ptr<DownloadQueueFile> queued = queuedRow(cloudFile);
    if (!queued) return false;
    if (!queued->parentFound) {
        DlogFunc(DLOG_ERROR, "isFileRenamed: Failed to find parent folder in DB (parent guid %s-%lld)",
                 queued->parentGuid.device.c_str(), queued->parentGuid.version);
        throw Exception("Parent folder was not updated yet");
    }
    // A difference in attributes or date alone returns false and leaves cloudFile untouched.
    if (queued->mName == cloudFile.mName && queued->mPath == cloudFile.mPath) return false;
    cloudFile.mGuid = queued->mGuid;
    cloudFile.mGvsn = queued->mGvsn;
    cloudFile.mPath = queued->mPath;
    cloudFile.mName = queued->mName;
    cloudFile.mAttributes = queued->mAttributes;
    cloudFile.mModifiedDate = queued->mModifiedDate;
    cloudFile.mDeleted = queued->mDeleted;
    return true;
}
