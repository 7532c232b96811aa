#include "libcloudBackup/syncCache/FileChangedDuringDownloadHandler.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"

bool FileChangedDuringDownloadHandler::isFileDeleted(const CloudFile& cloudFile) {
    const std::unique_ptr<DownloadQueueFile> queued =
        mReader->getFileFromDownloadQueue(cloudFile.mGuidDevice, cloudFile.mGuidVersion);
    return !queued || queued->mDeleted;
}

bool FileChangedDuringDownloadHandler::isFileRenamed(CloudFile& cloudFile) {
    const std::unique_ptr<DownloadQueueFile> queued =
        mReader->getFileFromDownloadQueue(cloudFile.mGuidDevice, cloudFile.mGuidVersion);
    if (!queued) return false;
    if (!queued->parentFound) {
        DlogFunc(DLOG_ERROR, "isFileRenamed: Failed to find parent folder in DB (parent guid %s-%lld)",
                 queued->parentGuidDevice.c_str(), queued->parentGuidVersion);
        throw Exception("Parent folder was not updated yet");
    }
    if (queued->mName == cloudFile.mName && queued->mPath == cloudFile.mPath) return false;
    cloudFile.mGuidDevice = queued->mGuidDevice;
    cloudFile.mGuidVersion = queued->mGuidVersion;
    cloudFile.mGvsnDevice = queued->mGvsnDevice;
    cloudFile.mGvsnVersion = queued->mGvsnVersion;
    cloudFile.mPath = queued->mPath;
    cloudFile.mName = queued->mName;
    cloudFile.mAttributes = queued->mAttributes;
    cloudFile.mModifiedDate = queued->mModifiedDate;
    cloudFile.mDeleted = queued->mDeleted;
    return true;
}
