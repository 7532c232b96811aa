// Applying a portal folder or file locally, and how every failure of the
// download side is recorded: as an exception range of the folder's
// knowledge that the portal offers again later.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/DownloadQueueFile.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderIface.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

namespace {

// A missing record and one marked deleted count alike, so every caller that asks live() must still
// test the pointer itself where the two cases differ.
bool live(const CloudFile* record) { return record && !record->mDeleted; }

}  // namespace

// Refuses to create anything while the parent path is not fully in place. The false return is no
// dead end: downloadDirFromCloud turns it into a Temporary exception, so the portal offers the
// folder again once its parents may have arrived.
bool CloudSyncDownloadTask::createLocalDir(TransferFolder* folder, CloudFile* portalFile, const std::string& relative) {
    if (!isParentPopulated(folder, portalFile)) {
        DlogFunc(DLOG_ERROR, "createDir failed: Not all path %s populated", portalFile->mPath.c_str());
        return false;
    }
    return SyncFolderOps::makeDir(localRoot(folder), relative, SyncFolderOps::DIR_MODE);
}

// Brings one portal folder to disk in three cases: no live local record, a live record with the
// same path and name, and a live record under another name. Every path returns 0, also after a
// failure, because failures travel through the exceptions and the knowledge and must not stop the
// folders and files that follow. The local record is written only after the disk work has
// succeeded, so a failed folder never looks as if it were in sync.
int CloudSyncDownloadTask::downloadDirFromCloud(TransferFolder* folder, CloudFile* portalFile, CloudFile* localFile,
                                                ExceptionsRangeMap* exceptions, SyncKnowledge& knowledge,
                                                bool updateKnowledge, SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string newPath = portalFile->getRelativeName();
    BACKUP_TRACE("Create directory %s (sync)", newPath.c_str());
    // Records a failure and supplies the return value in one step. A folder moves no content,
    // hence the dummy statistics and the zero start time.
    auto fail = [&](ExceptionsTypes::ExceptionType type, const std::string& message) {
        handleDownloadFileFailure(folderId, portalFile, exceptions, FileSyncStatistics::dummyFileSyncStatistics,
                                  tDateTime(0), false, DownloadFailure{type, message}, updateKnowledge);
        return 0;
    };
    if (!live(localFile)) {
        // With stubs on and a caching folder, the stub call takes over completely: no directory is
        // made here, and neither the record nor the progress report below is reached.
        if (mCloudSync->isStubsEnabled() && folder->isCaching(portalFile->mPath)) {
            createStubIfNeeded(folder, portalFile, localFile, updateKnowledge, files, exceptions);
            return 0;
        }
        // This tests the pointer and not live(): something on disk without any record is a local
        // change the scan has not stored yet, and taking it over would hide that change. It
        // becomes a version conflict and is tried again. A record marked deleted does not count as
        // such a change, so creation goes ahead.
        if (!localFile && SyncFolderOps::exists(root, newPath))
            return fail(ExceptionsTypes::VersionConflict, "Folder ignored - local change is not reflected in local DB yet");
        if (!createLocalDir(folder, portalFile, newPath))
            return fail(ExceptionsTypes::Temporary, "Failed creating folder on local file system");
    } else if (localFile->mPath == portalFile->mPath && localFile->mName == portalFile->mName) {
        BACKUP_TRACE("Directory %s exists", newPath.c_str());
        // The name is unchanged but may have turned from a file into a folder. The file has to go
        // first, since a directory cannot be made where a file lies. If the type already matches,
        // nothing on disk changes here and only the metadata and the record are refreshed below.
        if (localFile->mFileInfo.type != FSUtils::DIR_TYPE) {
            BACKUP_TRACE("Directory %s exists as file. Delete and create as folder", newPath.c_str());
            if (SyncFolderOps::remove(root, newPath) != FS_RC_SUCCESS)
                return fail(ExceptionsTypes::Temporary, "Failed deleting file on local file system");
            if (!createLocalDir(folder, portalFile, newPath))
                return fail(ExceptionsTypes::Temporary, "Failed creating folder on local file system (changed from file)");
        }
    } else {
        // The record is live but the portal has another path or name. What happens depends on what
        // really lies on disk: old name gone means create, both there means keep, a file at the
        // old name means replace, and otherwise rename. With "a/x" recorded and "b/x" from the
        // portal, an existing directory "a/x" is renamed and its contents move with it.
        const std::string oldPath = localFile->getRelativeName();
        BACKUP_TRACE("Rename directory %s  old name %s", newPath.c_str(), oldPath.c_str());
        struct stat oldInfo;
        const bool oldThere = SyncFolderOps::stat(root, oldPath, oldInfo);
        const bool newThere = SyncFolderOps::exists(root, newPath);
        if (!oldThere) {
            if (!SyncFolderOps::exists(root, oldPath) && !createLocalDir(folder, portalFile, newPath))
                return fail(ExceptionsTypes::Temporary,
                            "Failed creating folder on local file system (original folder was not in file system)");
        } else if (newThere) {
            // Both there: the new one is recorded, the old one left alone.
        } else if (!S_ISDIR(oldInfo.st_mode)) {
            // A file holds the old name while the portal now has a folder, so there is nothing
            // worth renaming: the file is removed and a fresh directory is made under the new
            // name.
            SyncFolderOps::remove(root, oldPath);
            if (!createLocalDir(folder, portalFile, newPath))
                return fail(ExceptionsTypes::Temporary, "Failed creating folder on local file system (renamed from file)");
        } else {
            // Starts as an error so that a parent path not yet populated takes the same failure
            // path as a failed rename. In that case r stays FS_RC_ERROR and the type below becomes
            // Temporary; only FS_RC_PERMISSION gives FileSystemPermission.
            eFileSystemRC r = FS_RC_ERROR;
            if (isParentPopulated(folder, portalFile))
                r = SyncFolderOps::rename(root, oldPath, newPath);
            else
                DlogFunc(DLOG_ERROR, "renameFile failed: Not all path %s populated", portalFile->mPath.c_str());
            if (r != FS_RC_SUCCESS) {
                DlogFunc(DLOG_ERROR, "Rename directory %s to %s failed", (root + "/" + oldPath).c_str(),
                         (root + "/" + newPath).c_str());
                handleDownloadFileFailure(
                    folderId, portalFile, exceptions, false,
                    DownloadFailure{
                        r == FS_RC_PERMISSION ? ExceptionsTypes::FileSystemPermission : ExceptionsTypes::Temporary,
                        "Rename failed - " + folder->getLocalFS()->getFileSystemErrorMsg(r)},
                    updateKnowledge);
                return 0;
            }
        }
    }
    // Asked again after all the branches, because they reach this point by different ways.
    // Metadata and the progress report need something at the new path, while the record is written
    // in either case.
    const bool present = SyncFolderOps::exists(root, newPath);
    if (present) setLocalFileMetaData(folder, newPath, portalFile);
    insertFileToLocalSync(folder, portalFile, localFile, knowledge, updateKnowledge, files->getWriter());
    restartTransaction(files, folder);
    if (present && mSyncProgress)
        mSyncProgress->fileSyncEnded({folderId, folder->getOwner()}, portalFile->mName, portalFile->mPath, tDateTime(0),
                                     RS_SYNC_OK, "", FileSyncStatistics::dummyFileSyncStatistics, true, 0);
    return 0;
}

// Decides what a portal file needs and leaves the fetching of content to the download queue. It
// runs in order: rename, stop check, criteria, stub or plain record, queue, knowledge. A non-zero
// result comes only from the stop check and carries the sync status; a failed rename leaves as an
// exception and is not recorded here.
int CloudSyncDownloadTask::downloadFileFromCloud(TransferFolder* folder, CloudFile* portalFile, CloudFile* localFile,
                                                 ExceptionsRangeMap* exceptions, SyncKnowledge& knowledge,
                                                 bool updateKnowledge, SyncCacheDownloadFiles* files,
                                                 SyncCacheReader* reader) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    SyncCacheWriter* writer = files->getWriter();
    const std::string newPath = portalFile->getRelativeName();
    if (live(localFile) && (localFile->mPath != portalFile->mPath || localFile->mName != portalFile->mName)) {
        const std::string oldPath = localFile->getRelativeName();
        BACKUP_TRACE("Rename file to %s. Previous Name %s ", newPath.c_str(), oldPath.c_str());
        // Stays an error when the parent path is not populated, so that case throws below just
        // like a failed rename and the database keeps the old name.
        eFileSystemRC r = FS_RC_ERROR;
        if (isParentPopulated(folder, portalFile))
            r = SyncFolderOps::rename(root, oldPath, newPath);
        else
            DlogFunc(DLOG_ERROR, "renameFile failed: Not all path %s populated", portalFile->mPath.c_str());
        if (r != FS_RC_SUCCESS)
            throw Exception("downloadFileFromCloud: rename file " + oldPath + " failed - error: " +
                            std::to_string(static_cast<int>(r)));
        // Follows the rename on disk, so that the row never names a path the file has not reached.
        // The row is found by the old path and name, which localFile still holds, and only this
        // one row is changed.
        writer->updateFilePathAndNameNonRecursive(folderId, portalFile->mPath, portalFile->mName, localFile->mPath,
                                                  localFile->mName);
        restartTransaction(files, folder);
    }
    BACKUP_TRACE("Download file %s (sync)", newPath.c_str());
    if (mSyncProgress) {
        // Asked before anything is queued or added to the knowledge, so a stopped run leaves this
        // version open. A rename made above remains, and its row already agrees with it.
        const eRSSyncStatus status = mSyncProgress->getSyncStatus();
        if (status != RS_SYNC_OK) {
            BACKUP_TRACE("Sync get files has been stopped");
            return status;
        }
    }
    verifyFileDownloadCriteria(portalFile);
    const bool stubs = mCloudSync->isStubsEnabled();
    bool accepted = false;
    // Both tests are taken before any stub is made and describe what was at the path on entry. The
    // steps below rely on that earlier state, so moving them after createStubIfNeeded would change
    // which files are queued.
    const std::string fullPath = root + "/" + newPath;
    const bool there = SyncFolderOps::exists(root, newPath);
    const bool isStub = there && FSUtils::isStub(fullPath.c_str());
    bool madeStub = false;
    if (stubs && portalFile->mFileInfo.type == FSUtils::FILE_TYPE) {
        // A stub is left out only if the record is live, the path holds no stub and the record has
        // a real unique id. A record with id 77 and ordinary content keeps its content; no record,
        // a deleted one, a stub on disk or a zero id all lead to createStubIfNeeded. If that
        // returns false the file is finished here, with nothing queued and no event sent.
        if (!(live(localFile) && !isStub && localFile->mUniqueId != FileUniqueId::ZERO_UNIQUE_ID)) {
            madeStub = true;
            if (!createStubIfNeeded(folder, portalFile, localFile, updateKnowledge, files, exceptions)) return 0;
        }
    } else {
        // True means this method itself must add the version to the knowledge at the end. The stub
        // branch leaves it false.
        accepted = true;
        // A zero unique id marks a row without an inode. insertFileWithoutInode writes the row and
        // updates the knowledge itself, so accepted goes back to false to keep the version from
        // being counted twice.
        if (localFile && localFile->mUniqueId == FileUniqueId::ZERO_UNIQUE_ID) {
            insertFileWithoutInode(writer, folder, portalFile, localFile, knowledge, updateKnowledge);
            accepted = false;
        }
    }
    // Only a stub made just now changed what lies at the path.
    const bool present = madeStub ? SyncFolderOps::exists(root, newPath) && !FSUtils::isStub(fullPath.c_str())
                                  : there && !isStub;
    // A caching folder with no real content at the path needs no download, and that is the one
    // case skipped. A caching folder with real content present must still get the new version, and
    // a folder that does not cache always does.
    if (!(folder->isCaching(portalFile->mPath) && !present)) {
        if (!isStub) {
            // Read inside the batch's transaction: a version queued earlier
            // in the same batch is seen without committing it first.
            if (std::unique_ptr<DownloadQueueFile> queued = writer->getQueuedRow(portalFile->mGuid)) {
                // A newer version replaces the one still waiting, so the older exception is
                // withdrawn first. If version 12 of a file is queued and 15 arrives, 12 leaves the
                // folder's exceptions and 15 is entered below; otherwise 12 would stay open
                // although nobody fetches it any more.
                if (SyncKnowledge* own = folder->getSyncKnowledge(reader)) own->eraseException(queued->mGvsn);
            }
            // The version stays an exception until the queue has fetched it.
            handleDownloadFileFailure(folderId, portalFile, exceptions, true,
                                      DownloadFailure{ExceptionsTypes::DownloadQueueException, ""}, true);
            // The call above is silent, as waiting in the queue is no failure to report, and it
            // passes true for the knowledge whatever this method was given. The version must not
            // be counted as a success as well, or it would seem finished before its content is
            // here.
            accepted = false;
        }
        // Comes after the look-up of an earlier queue row, which still has to show the older
        // version.
        insertToDownloadQueue(folder, portalFile, writer, reader, exceptions, present);
    }
    if (accepted) {
        // The version is settled, so its count of conflict retries is dropped too. updateKnowledge
        // limits only the change to the knowledge, not this clean-up.
        mVersionConflictHandler.removeFileFromMap(portalFile->mGvsn);
        if (updateKnowledge) mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsn, knowledge);
    }
    // Only stub set-ups send the event. The path is joined only when there is one: "/data" with
    // "docs" gives "/data/docs", and an empty path gives "/data" without a slash at the end. The
    // code sent is 2 if any local record was passed, even a deleted one, and 1 if there was none.
    if (stubs) {
        if (FileChangeEventSenderIface* sender = mCloudSync->getFileChangeEventSender())
            sender->updateEvent(portalFile->mPath.empty() ? folder->getLocalPath()
                                                          : folder->getLocalPath() + "/" + portalFile->mPath,
                                portalFile->mName, localFile ? 2 : 1);
    }
    return 0;
}

// Stores the row as in sync under the zero unique id and then enters the version as a success. The
// row goes first so that the knowledge does not claim a version the table lacks.
void CloudSyncDownloadTask::insertFileWithoutInode(SyncCacheWriter* writer, TransferFolder* folder,
                                                   CloudFile* portalFile, CloudFile* localFile,
                                                   SyncKnowledge& knowledge, bool updateKnowledge) {
    writer->insertCloudFileToFilesTable(folder->getFolderId(), portalFile, FileUniqueId::ZERO_UNIQUE_ID, localFile,
                                        FILE_SYNC_IN_SYNC, folder->isExtendedAttributesEnabled());
    updateCloudSyncKnowledgeSuccess(folder->getFolderId(), portalFile->mGvsn, knowledge, updateKnowledge);
}

// ---- Failures

void CloudSyncDownloadTask::handleDownloadFileFailure(long long folderId, CloudFile* file,
                                                      ExceptionsRangeMap* exceptions,
                                                      const FileSyncStatistics& statistics, const tDateTime& startTime,
                                                      bool silent, DownloadFailure failure, bool updateKnowledge) {
    // Copied before the type is settled; the conflict handler counts by this version, not by name,
    // so a new version of the same file starts with a fresh count.
    const FileVersion version = file->mGvsn;
    if (failure.type == ExceptionsTypes::VersionConflict) {
        // Conflicts are counted per version. Once the handler calls one permanent, it is recorded
        // as Temporary with its own message, so it is asked for again at the pace of that type. A
        // failure of any other kind ends the run of conflicts and clears the count.
        if (mVersionConflictHandler.setErrorAndCheckIfPermanent(version)) {
            failure.message = "Maximum version conflict retries reached";
            failure.type = ExceptionsTypes::Temporary;
        }
    } else {
        mVersionConflictHandler.removeFileFromMap(version);
    }
    if (!silent) {
        // A failed deletion has its own report. Ordinary failures are not reported while the sync
        // is restarting, since the files are then taken up again, but the log line below is still
        // written.
        if (file->mDeleted) {
            if (mSyncProgress)
                mSyncProgress->fileSyncDeletedFailed(folderId, file->mName, file->mPath, 0, failure.message, 0,
                                                     mCloudSync->getFolderOwner(folderId));
        } else if (!mCloudSync->isSyncRestarting() && mSyncProgress) {
            mSyncProgress->fileSyncEnded({folderId, mCloudSync->getFolderOwner(folderId)}, file->mName, file->mPath,
                                         startTime, failure.status, failure.message, statistics, file->mIsNew, 0);
        }
        if (!failure.message.empty())
            DlogFunc(DLOG_ERROR, "Download file: failed with MsgException %s", failure.message.c_str());
    }
    // The two targets are independent: updateKnowledge governs the folder's stored knowledge,
    // while the caller's map, if given, always gets the version. Both use failure.type after the
    // conflict rule above may have changed it.
    if (updateKnowledge) mCloudSync->updateCloudSyncKnowledgeFailure(folderId, failure.type, file->mGvsn);
    if (exceptions) exceptions->insert(failure.type, file->mGvsn.device, file->mGvsn.version);
    // Inside the feed's open transaction of this folder the knowledge goes
    // with the batch: its commit saves it, and a rollback would undo a save
    // made now as well.
    if (isInFeedTransactionOf(folderId)) return;
    // Reached by callers outside the feed's batch, for whom no later commit would carry the
    // change, so it is written at once.
    mCloudSync->saveCloudSyncKnowledge(folderId, mCloudSync->getSyncCacheWriter());
}

// For failures with no transfer behind them: supplies empty statistics and a zero start time.
void CloudSyncDownloadTask::handleDownloadFileFailure(long long folderId, CloudFile* file,
                                                      ExceptionsRangeMap* exceptions, bool silent,
                                                      const DownloadFailure& failure, bool updateKnowledge) {
    handleDownloadFileFailure(folderId, file, exceptions, FileSyncStatistics::dummyFileSyncStatistics, tDateTime(0),
                              silent, failure, updateKnowledge);
}

// Turns an exception from a transfer into an exception type and records it. The type decides when
// the version is asked for again; codes without a case of their own become Temporary.
void CloudSyncDownloadTask::handleFileException(TransferFolder* folder, MsgException& exception, CloudFile* file,
                                                ExceptionsRangeMap* exceptions, FileSyncStatistics& statistics,
                                                const tDateTime& startTime, bool silent, bool updateKnowledge) {
    const long long folderId = folder->getFolderId();
    // While the engine is ending, the exception is probably only a result of that, so the engine's
    // own error is reported instead.
    const std::string message = mCloudSync->shouldTerm() ? mCloudSync->getSyncError() : exception.getMessage();
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
    switch (toMsgCode(exception.getCode())) {
    case MsgCode::FileIncomplete:
        type = ExceptionsTypes::FileIncomplete;
        break;
    case MsgCode::NoDiskSpace:
        type = ExceptionsTypes::NoDiskSpaceAvailable;
        if (FileSystemMonitor* monitor = mCloudSync->getFileSystemMonitor())
            monitor->registerSpaceListener(folderId, folder->getLocalPath(), file->mSize);
        // Keeps the smallest size that did not fit: after failures at 500 and 300 the limit is
        // 300, and a later one at 400 leaves it there. onUpdate lifts it again when space is
        // reported.
        if (file->mSize < mDiskSpaceLimit) mDiskSpaceLimit = file->mSize;
        folder->addSyncStatus(4);
        break;
    case MsgCode::FileLocked:
        // The locked case does more than choose a type: it also registers the file, so it goes
        // through the shared helper.
        type = handleLockedError(folderId, file);
        break;
    case MsgCode::InvalidFileName:
        type = ExceptionsTypes::InvalidFileName;
        break;
    case MsgCode::VersionConflict:
        type = ExceptionsTypes::VersionConflict;
        break;
    default:
        break;
    }
    handleDownloadFileFailure(folderId, file, exceptions, statistics, startTime, silent, DownloadFailure{type, message},
                              updateKnowledge);
}

// The counterpart of handleFileException for file system return codes. A lock is judged by the
// local record, because that is the item held open, while the failure is booked on the portal's
// version. localFile must therefore be set when rc is FS_RC_LOCKED.
void CloudSyncDownloadTask::updateCloudSyncKnowledgeFailure(eFileSystemRC rc, long long folderId,
                                                            CloudFile* portalFile, CloudFile* localFile,
                                                            ExceptionsRangeMap* exceptions,
                                                            const std::string& message, bool updateKnowledge) {
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
    if (rc == FS_RC_INVALID_NAME)
        type = ExceptionsTypes::InvalidFileName;
    else if (rc == FS_RC_LOCKED)
        type = handleLockedError(folderId, localFile);
    else if (rc == FS_RC_PERMISSION)
        type = ExceptionsTypes::FileSystemPermission;
    handleDownloadFileFailure(folderId, portalFile, exceptions, false, DownloadFailure{type, message}, updateKnowledge);
}

ExceptionsTypes::ExceptionType CloudSyncDownloadTask::handleLockedError(long long folderId, CloudFile* file) {
    // Only files are registered, under their path relative to the folder. A folder gets its own
    // type without registration, and anything else is simply retried as Temporary.
    if (file->mFileInfo.type == FSUtils::FILE_TYPE) {
        mCloudSync->registerLockedFile(folderId, file->getRelativeName());
        return ExceptionsTypes::FileLocked;
    }
    if (file->mFileInfo.type == FSUtils::DIR_TYPE) return ExceptionsTypes::FolderLocked;
    return ExceptionsTypes::Temporary;
}

void CloudSyncDownloadTask::setLocalFileMetaData(TransferFolder* folder, const std::string& relativePath,
                                                 CloudFile* record) {
    const bool isDir = record->mFileInfo.type == FSUtils::DIR_TYPE;
    unsigned mode = isDir ? SyncFolderOps::DIR_MODE : SyncFolderOps::FILE_MODE;
    std::string attributes;
    if (folder->isExtendedAttributesEnabled()) {
        // Keeps only the nine permission bits: 0100644 becomes 0644, and 04755 becomes 0755
        // without its set-user-ID bit. Without extended attributes the fixed modes above apply and
        // the portal's mode is ignored.
        mode = record->mFileInfo.mode & 0777;
        if (record->mFileInfo.hasXattr) attributes = record->mFileInfo.additionalAttr;
    }
    const int error = SyncFolderOps::applyMetaData(localRoot(folder), relativePath, record->mFileInfo.writeTime, mode,
                                                   attributes);
    // Logged and nothing more: the item is already in place, and a wrong time or mode does not
    // make its version an exception.
    if (error != 0)
        DlogFunc(DLOG_ERROR, "setLocalFileMetaData %s failed: %s", relativePath.c_str(), strerror(error));
}
