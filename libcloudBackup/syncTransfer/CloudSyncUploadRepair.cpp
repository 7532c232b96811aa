// Repair of files of this device that the cache holds as not synced while
// the portal's knowledge already covers their version: GetChanges offers
// only versions beyond that knowledge, so each gets a fresh version number.
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"

#include "common/BoostThread.h"
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSync.h"
#include "libcloudBackup/syncCache/FilesInUploadIterator.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <boost/function.hpp>

bool CloudSyncUploadTask::portalAllowsRepair() {
    if (!engine->isPortalVersionBefore("5.0.77")) return true;
    return engine->isPortalVersionBefore("5.0.0") && !engine->isPortalVersionBefore("4.1.65");
}

std::unique_ptr<BoostThread> CloudSyncUploadTask::startRepairThread(bool fix, bool startTransfer,
                                                                    SyncCacheWriter* writer) {
    boost::function<void()> body = [this, fix, startTransfer, writer] {
        fixFilesInUploadThread(fix, startTransfer, writer);
    };
    return std::make_unique<BoostThread>(body);
}

void CloudSyncUploadTask::fixFilesAfterStart(bool fixRequested, SyncCacheWriter* writer) {
    // Readied here, before any upload: the repair thread starts the transfer
    // threads when it ends, which may be after the portal's first uploads.
    if (fileSync) fileSync->initParamsForCloudSync();
    if (!portalAllowsRepair()) {
        startTransferThreads(writer);
        if (fixRequested) DlogFunc(DLOG_INFO, "Portal version doesn't support fixing not synced files\n");
        return;
    }
    std::lock_guard<std::mutex> lock(repairLock);
    startRepair = startRepairThread(fixRequested, true, writer);
}

void CloudSyncUploadTask::fixFilesAfterAttach(SyncCacheWriter* writer) {
    if (!portalAllowsRepair()) {
        DlogFunc(DLOG_INFO, "Portal version doesn't support fixing not synced files\n");
        return;
    }
    std::lock_guard<std::mutex> lock(repairLock);
    // After a stop the slots were emptied for good: a repair started now
    // would outlive term's join.
    if (attachRepair || mShouldTerm) return;
    attachRepair = startRepairThread(true, false, writer);
}

void CloudSyncUploadTask::fixFilesInUploadThread(bool fix, bool startTransfer, SyncCacheWriter* writer) {
    if (fix && !mShouldTerm) {
        try {
            std::unique_ptr<SyncCacheReader> reader =
                SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
            long long currentFolder = -1;
            if (!mShouldTerm) fixNotSyncedFiles(currentFolder, reader.get(), writer);
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            if (failure.kind() == CaughtFailure::Kind::Interrupted) return;
            if (failure.is<std::exception>())
                DlogFunc(DLOG_ERROR, "Caught exception (%s) in fixFilesInUploadThread, mShouldTerm=%d\n",
                         failure.what().c_str(), mShouldTerm ? 1 : 0);
            else
                DlogFunc(DLOG_ERROR, "Caught unknown exception in fixFilesInUploadThread, mShouldTerm=%d\n",
                         mShouldTerm ? 1 : 0);
        }
    }
    if (startTransfer && !mShouldTerm) startTransferThreads(writer);
}

std::map<long long, std::unique_ptr<SyncKnowledge>> CloudSyncUploadTask::portalKnowledgeOfFoldersToRepair(
    SyncCacheReader* reader, const std::string& device) {
    std::map<long long, std::unique_ptr<SyncKnowledge>> known;
    std::unique_ptr<FilesInUploadIterator> files = reader->getNotSyncedFilesList();
    while (!mShouldTerm && files->nextImpl()) {
        const long long folderId = files->getFolderId();
        if (files->getCloudFile()->mGvsn.device != device || known.count(folderId)) continue;
        std::unique_ptr<SyncKnowledge>& knowledge = known[folderId];
        std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
        if (!folder || !folder->shouldSyncFolder()) continue;
        knowledge = std::make_unique<SyncKnowledge>();
        cloudFS->getPortalKnowledge(folderId, *knowledge);
    }
    return known;
}

void CloudSyncUploadTask::fixNotSyncedFiles(long long& currentFolder, SyncCacheReader* reader,
                                            SyncCacheWriter* writer) {
    const std::string device = engine->getDeviceUuid();
    long long restamped = 0;
    int batch = 0;
    bool unsaved = false;
    long long lastVersion = 0;
    SyncKnowledge batchKnowledge;
    auto saveCurrent = [&] {
        if (!unsaved) return;
        engine->updateAndSaveCloudSyncKnowledge(currentFolder, FileVersion(device, lastVersion), batchKnowledge,
                                                writer);
        unsaved = false;
    };
    try {
        // The portal stores a file before it answers the commit, and the
        // marks wait for their batch: the knowledge is asked first and the
        // list read once every commit sent by then is settled, so that a
        // version the portal held when it answered is marked synced by the
        // time it is read, and only files left behind get a new version.
        std::map<long long, std::unique_ptr<SyncKnowledge>> known = portalKnowledgeOfFoldersToRepair(reader, device);
        if (fileSync) fileSync->waitUntilCommitsSettled(mShouldTerm);
        std::unique_ptr<FilesInUploadIterator> files = reader->getNotSyncedFilesList();
        SyncKnowledge* portalKnowledge = nullptr;
        while (!mShouldTerm && files->nextImpl()) {
            const CloudFile& file = *files->getCloudFile();
            const long long folderId = files->getFolderId();
            if (file.mGvsn.device != device) continue;
            if (folderId != currentFolder) {
                saveCurrent();
                batch = 0;
                currentFolder = folderId;
                const auto found = known.find(folderId);
                portalKnowledge = found == known.end() ? nullptr : found->second.get();
            }
            if (!portalKnowledge || !portalKnowledge->isInKnowledge(file.mGvsn)) continue;
            const long long version = writer->updateFileGvsnVersion(folderId, file.mGuid);
            const FileVersion restampedVersion(device, version);
            ++restamped;
            ++batch;
            lastVersion = version;
            if (batch % REPAIR_SAVE_BATCH == 0) {
                engine->updateAndSaveCloudSyncKnowledge(folderId, restampedVersion, batchKnowledge, writer);
                unsaved = false;
            } else {
                engine->updateCloudSyncKnowledgeSuccess(folderId, restampedVersion, batchKnowledge);
                unsaved = true;
            }
            DlogFunc(DLOG_INFO,
                     "fixFilesInUploadThread (folderID=%lu): Updated GVSN version to: %lu for file: %s (path: %s, "
                     "guid_device=%s, guid_version=%lu)\n",
                     static_cast<unsigned long>(folderId), static_cast<unsigned long>(version), file.mName.c_str(),
                     file.mPath.c_str(), file.mGuid.device.c_str(), static_cast<unsigned long>(file.mGuid.version));
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted) failure.rethrow();
        if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "Caught exception (%s) in fixNotSyncedFiles, mShouldTerm=%d\n", failure.what().c_str(),
                     mShouldTerm ? 1 : 0);
        else
            DlogFunc(DLOG_ERROR, "Caught unknown exception in fixNotSyncedFiles, mShouldTerm=%d\n", mShouldTerm ? 1 : 0);
    }
    if (restamped == 0) {
        DlogFunc(DLOG_INFO, "Didn't update any file not marked as synced\n");
        return;
    }
    saveCurrent();
    DlogFunc(DLOG_INFO, "Completed updating files not marked as synced\n");
    engine->setForceGetUploadCounterFromDB();
    // The new versions are changes to offer: a change request waiting for
    // local changes looks again now rather than at its time-out.
    engine->notifyFilesChanges();
}
