// The folder's side of a change-feed reply: versions that fail while the
// reply is applied are collected, and the reply's end folds them into the
// knowledge together with the portal's answer to the ranges sent.
#include "libcloudBackup/syncEngine/FolderData.h"

#include "libcloudBackup/syncCache/SyncCacheWriter.h"

void FolderData::setInDownloadMetadata(bool on) {
    std::lock_guard<std::mutex> lock(downloadMetadataMutex);
    inDownloadMetadata = on;
    downloadMetadataExceptions.clear();
}

void FolderData::insertExceptionInDownloadMetadata(ExceptionsTypes::ExceptionType type, const FileVersion& version) {
    {
        std::lock_guard<std::mutex> lock(downloadMetadataMutex);
        if (inDownloadMetadata) downloadMetadataExceptions.insert(type, version.device, version.version);
    }
    updateCloudSyncKnowledgeFailure(type, version);
}

void FolderData::deleteResolvedExceptions(ExceptionsRangeMap& fromPortal, SyncKnowledge& portalKnowledge,
                                          const ExceptionsRangeMap& resolved, SyncCacheReader* reader) {
    SyncKnowledge* knowledge = getSyncKnowledge(reader);
    {
        std::lock_guard<std::mutex> lock(downloadMetadataMutex);
        fromPortal.insert(&downloadMetadataExceptions);
        if (knowledge) knowledge->deleteResolvedExceptions(fromPortal, portalKnowledge, resolved, cloudSync->getDeviceUuid());
        inDownloadMetadata = false;
        downloadMetadataExceptions.clear();
    }
    if (knowledge) knowledge->saveCloudSyncKnowledgeToDB(cloudSync->getSyncCacheWriter());
}
