// The rows of the background download queue: queueing, removal, failure
// and the disk-space criterion.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/DownloadQueueFile.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

// Resolves the parent folder's row before touching the queue, because the queue row carries the
// parent's GUID. A file directly under the root has an empty mPath and is queued with a
// default-constructed parent GUID. When the parent has no row, a temporary failure is recorded and
// nothing is queued.
void CloudSyncDownloadTask::insertFileToDownloadQueue(long long folderId, SyncCacheWriter* writer,
                                                      SyncCacheReader* reader, CloudFile* file,
                                                      ExceptionsRangeMap* exceptions, bool force) {
    FileGuid parentGuid;
    if (!file->mPath.empty()) {
        CloudFile parent;
        if (!getParentFolderRow(folderId, file->mPath, reader, parent)) {
            DlogFunc(DLOG_ERROR, "insertFileToDownloadQueue failed: Failed to find file %s/%s in DB (folder %lld)",
                     file->mPath.c_str(), file->mName.c_str(), folderId);
            handleDownloadFileFailure(folderId, file, exceptions, false,
                                      DownloadFailure{ExceptionsTypes::Temporary,
                                                      "Failed to insert file to download queue - folder not found"},
                                      true);
            return;
        }
        parentGuid = parent.mGuid;
    }
    // The mutex has to be recursive: insertToDownloadQueue already holds it when it calls this
    // method, and a plain mutex would deadlock here.
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    // Waiters are woken only when the writer reports true; insertToDownloadQueue wakes them
    // whatever the result.
    if (writer->insertFileToDownloadQueue(folderId, file->mGuid, file->mGvsn, parentGuid, file->mName,
                                          file->mAttributes, file->mModifiedDate, force))
        mQueueCondition.notify_all();
}

void CloudSyncDownloadTask::insertToDownloadQueue(TransferFolder* folder, CloudFile* file, SyncCacheWriter* writer,
                                                  SyncCacheReader* reader, ExceptionsRangeMap* exceptions,
                                                  bool force) {
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    try {
        insertFileToDownloadQueue(folder->getFolderId(), writer, reader, file, exceptions, force);
    } catch (...) {
        // Even a failed insert wakes the queue thread before the exception goes on. A wakeup with
        // nothing new is harmless, since the thread simply looks for a row again.
        mQueueCondition.notify_all();
        throw;
    }
    mQueueCondition.notify_all();
}

// Queues a file, never a folder, in two cases: its local row is not deleted but has the zero
// unique id, or the disk holds a stub at its name. Files under a caching path are left alone. Both
// inserts are unforced.
void CloudSyncDownloadTask::insertExistingFileToDownloadQueueIfNeeded(TransferFolder* folder, CloudFile* portalFile,
                                                                      CloudFile* localFile, SyncCacheWriter* writer,
                                                                      SyncCacheReader* reader,
                                                                      ExceptionsRangeMap* exceptions) {
    if (folder->isCaching(portalFile->mPath) || portalFile->mFileInfo.type != FSUtils::FILE_TYPE) return;
    const std::string relative = portalFile->getRelativeName();
    if (localFile && !localFile->mDeleted && localFile->mUniqueId == FileUniqueId::ZERO_UNIQUE_ID) {
        BACKUP_TRACE("Insert existing file %s from folderID %lld to download queue", relative.c_str(),
                     folder->getFolderId());
        insertToDownloadQueue(folder, portalFile, writer, reader, exceptions, false);
        return;
    }
    const std::string root = localRoot(folder);
    // The database test above comes first, so the disk is looked at only when that test did not
    // decide. The existence check guards the stub check from a name that is not there.
    if (mCloudSync->isStubsEnabled() && SyncFolderOps::exists(root, relative) &&
        FSUtils::isStub((root + "/" + relative).c_str())) {
        BACKUP_TRACE("Insert existing file %s (stub) from folderID %lld to download queue", relative.c_str(),
                     folder->getFolderId());
        insertToDownloadQueue(folder, portalFile, writer, reader, exceptions, false);
    }
}

void CloudSyncDownloadTask::deleteFromDownloadQueue(long long folderId, SyncCacheWriter* writer, CloudFile* file,
                                                    bool force) {
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    // During a stop the row and the cursor are both left untouched, so the row remains in the
    // queue table.
    if (mCloudSync->shouldTerm() || mStopping) {
        DlogFunc(DLOG_ERROR, "deleteFromDownloadQueue: avoid deleting file from download queue when sync was stopped");
        return;
    }
    // When the writer removes nothing, the cursor must keep its state too. After a removal mOffset
    // is set again from the cursor under the same lock, so the two agree.
    if (!writer->deleteFromDownloadQueue(folderId, file->mGuid, file->mGvsn, force)) return;
    mQueueCursor.removed(file->mGuid);
    mOffset = static_cast<long long>(mQueueCursor.inFlight());
}

// The file's download has ended or never started: a newer version queued
// meanwhile stays in the queue and must be taken again.
void CloudSyncDownloadTask::endInFlight(CloudFile* file) {
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    mQueueCursor.ended(file->mGuid);
    mOffset = static_cast<long long>(mQueueCursor.inFlight());
}

// Removes the row by the version the queue holds, not the caller's. If the caller's copy is of an
// older version than the queued one, the queued version is what reaches deleteFromDownloadQueue.
// Nothing happens when the GUID is not queued.
void CloudSyncDownloadTask::deleteFileFromDownloadQueue(long long folderId, SyncCacheReader* reader,
                                                        SyncCacheWriter* writer, CloudFile file) {
    std::unique_ptr<DownloadQueueFile> queued = reader->getFileFromDownloadQueue(file.mGuid);
    if (queued) deleteFromDownloadQueue(folderId, writer, queued.get(), false);
}

void CloudSyncDownloadTask::handleFileDownloadQueueFailure(long long folderId, CloudFile* file,
                                                           SyncCacheWriter* writer, const std::string& message) {
    // The folder may be gone by now. Its download metadata is then skipped, but the failure is
    // still recorded under the folder id.
    if (std::shared_ptr<TransferFolder> folder = mCloudSync->getTransferFolder(folderId))
        folder->insertExceptionInDownloadMetadata(ExceptionsTypes::Temporary, file->mGvsn);
    handleDownloadFileFailure(folderId, file, nullptr, true, DownloadFailure{ExceptionsTypes::Temporary, message},
                              true);
    // The row goes before the in-flight mark. The lock is released between the two calls, so with
    // the order reversed the queue thread could take the same row again before its removal. The
    // mark is ended even if the removal was skipped because of a stop.
    deleteFromDownloadQueue(folderId, writer, file, false);
    endInFlight(file);
}

size_t CloudSyncDownloadTask::getInFlightCount() {
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    return mQueueCursor.inFlight();
}

void CloudSyncDownloadTask::notifyDownloadThread() {
    // The queue thread looks for a row and begins its wait under this same mutex, so a
    // notification sent under it cannot fall between the two and be lost.
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    mQueueCondition.notify_all();
}

void CloudSyncDownloadTask::verifyFileDownloadCriteria(CloudFile* file) {
    // The limit itself still passes: with a limit of 1000, a file of 1000 is accepted and one of
    // 1001 throws.
    if (file->mSize > mDiskSpaceLimit) throw MsgException(codeValue(MsgCode::NoDiskSpace), "No available Disk Space");
}
