// The decision taken for every change record the portal sent: nothing,
// record a deletion, delete, rename, bring from the portal or only update
// the cache, in batches inside the metadata transactions.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/LocalFS.h"
#include "common/MsgCode.h"
#include "common/Uptime.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/PlacedItem.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderIface.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"


std::string CloudSyncDownloadTask::localRoot(TransferFolder* folder) { return folder->getLocalFS()->getLocalFSPath(); }

// Looks the folder up by ID. A missing folder is booked as a Temporary failure against the record,
// but without a record to blame the null result is all the caller gets, so it must test the
// pointer. The text takes 59 characters plus at most 20 for the ID, which fits the 128-byte
// buffer.
std::shared_ptr<TransferFolder> CloudSyncDownloadTask::getFolderData(long long folderId, CloudFile* file,
                                                                 ExceptionsRangeMap* handled, bool updateKnowledge) {
    std::shared_ptr<TransferFolder> folder = mCloudSync->getTransferFolder(folderId);
    if (!folder && file) {
        char text[128];
        snprintf(text, sizeof text, "Internal error - got file with unexpected cloud folder ID: %lld", folderId);
        handleDownloadFileFailure(folderId, file, handled, false, DownloadFailure{ExceptionsTypes::Temporary, text},
                                  updateKnowledge);
    }
    return folder;
}

bool CloudSyncDownloadTask::fileNameContainsSeperators(const std::string& name) {
    return name.find('/') != std::string::npos;
}

// Judges path and name separately. The name is compared as a whole, so ".." is refused while "..a"
// passes, and "a/b" is refused because a name must be a single component.
bool CloudSyncDownloadTask::isSafeRecordPath(const std::string& path, const std::string& name, bool deletion) {
    if (!SyncFolderOps::isSafeRelative(path)) return false;
    // An empty name is acceptable in a deletion, where the path alone has to hold; for any other
    // record there would be nothing to create.
    if (name.empty()) return deletion;
    return name != "." && name != ".." && name.find('\0') == std::string::npos && !fileNameContainsSeperators(name);
}

// The version leaves the conflict map in either case; updateKnowledge governs just whether it is
// also marked as known for the folder.
void CloudSyncDownloadTask::updateCloudSyncKnowledgeSuccess(long long folderId, const FileVersion& version,
                                                            SyncKnowledge& knowledge, bool updateKnowledge) {
    mVersionConflictHandler.removeFileFromMap(version);
    if (updateKnowledge) mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, version, knowledge);
}

void CloudSyncDownloadTask::recordSuccess(long long folderId, CloudFile* file, SyncKnowledge& knowledge,
                                          bool updateKnowledge) {
    updateCloudSyncKnowledgeSuccess(folderId, file->mGvsn, knowledge, updateKnowledge);
}

// Turns the caller's parentRetrieval into the opposite updateKnowledge flag, so a failed parent
// fetch does not touch the knowledge. Callers that hold an update flag instead have to pass
// !update here.
void CloudSyncDownloadTask::recordFailure(long long folderId, CloudFile* file, ExceptionsRangeMap* handled,
                                          bool parentRetrieval, ExceptionsTypes::ExceptionType type,
                                          const std::string& message) {
    handleDownloadFileFailure(folderId, file, handled, false, DownloadFailure{type, message}, !parentRetrieval);
}

// Closing step of the batch loop, run after a normal end and after an exception alike. The
// knowledge is saved if records were counted since the last reset of sinceSave; the checkpoint
// happens either way.
void CloudSyncDownloadTask::completeDownload(long long folderId, int sinceSave, SyncCacheWriter* writer) {
    if (sinceSave > 0) mCloudSync->saveCloudSyncKnowledge(folderId, writer);
    writer->wal_checkpoint();
}

// ---- Batches

eRSSyncStatus CloudSyncDownloadTask::handleFiles(long long folderId, CloudFS* cloudFS, FileSync* fileSync,
                                                 ManagementStatus* status, SyncKnowledge& portalKnowledge,
                                                 ExceptionsRangeMap* handled, SyncCacheDownloadFiles* files) {
    // Runs batches until one reports that it is done or a stop is requested, with a checkpoint
    // between them. The returned status is that of the last batch, or RS_SYNC_OK if the stop came
    // before the first one.
    SyncCacheWriter* writer = files->getWriter();
    int sinceSave = 0;
    eRSSyncStatus result = RS_SYNC_OK;
    try {
        while (!mCloudSync->shouldTerm()) {
            if (handleFiles(folderId, cloudFS, fileSync, status, portalKnowledge, handled, sinceSave, result, files))
                break;
            writer->wal_checkpoint();
        }
    } catch (const Exception& e) {
        completeDownload(folderId, sinceSave, writer);
        throw Exception(e.getMessage(), e.getFullText());
    } catch (...) {
        completeDownload(folderId, sinceSave, writer);
        throw;
    }
    completeDownload(folderId, sinceSave, writer);
    return result;
}

// Handles one batch and returns true when no further batch should follow. sinceSave and result are
// references, so the caller still sees the current values when an exception cuts the batch short.
bool CloudSyncDownloadTask::handleFiles(long long folderId, CloudFS* cloudFS, FileSync* fileSync,
                                        ManagementStatus* status, SyncKnowledge& portalKnowledge,
                                        ExceptionsRangeMap* handled, int& sinceSave, eRSSyncStatus& result,
                                        SyncCacheDownloadFiles* files) {
    SyncCacheWriter* writer = files->getWriter();
    // Taken out first, so that no read statement stays open across the
    // commits of the batch.
    std::vector<CloudFile> records;
    {
        // At most mFilesPerIteration rows are taken. The same limit tells further down whether
        // more rows may be waiting. Each record is copied, as the vector outlives the iterator.
        std::unique_ptr<FilesIterator> iterator = files->getPortalChangedFiles(folderId, mFilesPerIteration);
        while (iterator->nextImpl()) {
            CloudFile record = *iterator->getCloudFile();
            records.push_back(record);
        }
    }
    std::shared_ptr<TransferFolder> folder = mCloudSync->getTransferFolder(folderId);
    // Leaves before the transaction is opened, so there is nothing to commit or release on this
    // path.
    if (!folder) {
        result = RS_SYNC_FAILED;
        return true;
    }
    result = RS_SYNC_OK;
    mDownloadStatus = 0;
    sinceSave = 0;
    clearHandleFilesPathVector();
    // These two totals repeat what the batch adds to the shared metadata counters, so that a
    // rollback can subtract exactly that amount again.
    mTransactionFiles = 0;
    mTransactionBytes = 0;
    beginTransaction(files, folder.get());
    // Starting at 0 makes the first record restart the transaction as soon as the uptime is above
    // 2. After that a restart needs a gap of more than 2 or more than 100 records: with lastSave
    // at 100, a time of 102 does not trigger it and 103 does, as does the 101st record since the
    // last restart.
    long long lastSave = 0;
    int read = 0;
    try {
        const FeedParentRows::Batch parentRows(mFeedParentRows);
        for (CloudFile& record : records) {
            if (mCloudSync->shouldTerm()) break;
            ++read;
            ++sinceSave;
            addToHandleFilesPathVector(files, folder.get(), record.mPath);
            // Cleared before each record, because handleFileThrowEx can return before it sets the
            // flag. Such a record then counts as one that may have changed folder rows, and the
            // remembered parent rows are dropped.
            mRecordWasNewFile = false;
            result = handleFile(folderId, &record, cloudFS, fileSync, status, portalKnowledge, handled, false, files);
            // Any other record may have written a folder's row.
            if (!mRecordWasNewFile) mFeedParentRows.forget();
            // After a rollback the record must stay in the list of portal changes, since the next
            // batch reads it again from there. Otherwise it is removed whatever its status, as
            // failures were already booked in handled.
            if (mRolledBack) break;
            files->deleteFromPortalChangedFiles(record.mGvsn);
            if (result != RS_SYNC_OK || mDownloadStatus != 0) break;
            const long long now = rs_init_uptime();
            if (now - lastSave > 2 || sinceSave > 100) {
                if (mSyncProgress) {
                    // The status of the progress object replaces the record's own, so a non-OK
                    // answer from it ends the batch and is returned to the caller.
                    result = mSyncProgress->getSyncStatus();
                    if (result != RS_SYNC_OK) break;
                }
                sinceSave = 0;
                // Committed with the knowledge saved here: the batch's
                // transaction holds the writer and queue locks, and the
                // downloads of the rows queued so far wait for both.
                restartTransaction(files, folder.get());
                lastSave = now;
            }
        }
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Caught exception in handle files: %s", e.what());
        // A status that already names a reason, such as RS_SYNC_CANCELLED, is kept; just an OK is
        // turned into a failure. Control then goes on to the commit below, so an exception does
        // not by itself discard the records handled before it.
        if (result == RS_SYNC_OK) result = RS_SYNC_FAILED;
    }
    bool done = true;
    if (!mRolledBack) {
        try {
            // The commit saves the knowledge with the batch's rows; without a
            // transaction (switched off, or lost to a rollback) it does nothing.
            if (!isOnTransactionThread() && !mCloudSync->shouldTerm()) folder->saveCloudSyncKnowledge(writer);
            commitTransaction(files, folder.get());
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "handleFiles caught exception when calling commitTransaction: %s", e.what());
        }
        // The flag is tested again because the commit itself can end in a rollback, which then has
        // to go through the recovery below.
        if (!mRolledBack) {
            registerThreadIdForTransactions(boost::this_thread::get_id());
            // A short batch means the list is exhausted. With a limit of 50, reading 50 records
            // asks for another batch, while 49 ends the loop.
            done = result != RS_SYNC_OK || mDownloadStatus != 0 || read < mFilesPerIteration;
        }
    }
    if (mRolledBack) {
        mRolledBack = false;
        // The knowledge in memory may already name versions whose rows were rolled back. It is
        // loaded again from the database, or those records would count as applied without having a
        // row.
        if (!mCloudSync->shouldTerm()) folder->setSyncKnowledge(files->getReader());
        if (CloudSyncCounters* counters = mCloudSync->getCloudSyncCounters()) {
            counters->decreaseMetadataCounter(mTransactionFiles);
            counters->decreaseMetadataSize(static_cast<long long>(mTransactionBytes));
        }
        mTransactionFiles = 0;
        mTransactionBytes = 0;
        // Transactions nest, so one commit may leave outer levels open. The loop relies on
        // commitTransaction lowering mBeginTransactionCounter even when it throws.
        while (mBeginTransactionCounter > 0) {
            try {
                commitTransaction(files, folder.get());
            } catch (const std::exception& e) {
                // Every level's locks are released whatever the commit says.
                DlogFunc(DLOG_ERROR, "Failed to commit the download transaction: %s\n", e.what());
            }
        }
        // Cleared a second time because the commits in the loop may have raised it again. Left
        // set, it would make the next batch stop right after its first record.
        mRolledBack = false;
        endTransactionThread();
        // Unlike the normal path, a short batch does not count as finished here: its rows are back
        // in the list and have to be read once more.
        done = result != RS_SYNC_OK || mDownloadStatus != 0;
    }
    return done;
}

// ---- One record

eRSSyncStatus CloudSyncDownloadTask::handleFile(long long folderId, CloudFile* file, CloudFS* cloudFS,
                                                FileSync* fileSync, ManagementStatus* status,
                                                SyncKnowledge& portalKnowledge, ExceptionsRangeMap* handled,
                                                bool parentRetrieval, SyncCacheDownloadFiles* files) {
    // Keeps one bad record from stopping the batch. Whatever handleFileThrowEx throws becomes a
    // Temporary failure in handled and the status goes back to RS_SYNC_OK, except for a lost
    // connection, which returns RS_SYNC_CANCELLED and so ends the batch.
    eRSSyncStatus result = RS_SYNC_OK;
    try {
        result = handleFileThrowEx(folderId, file, cloudFS, fileSync, status, portalKnowledge, handled,
                                   parentRetrieval, files);
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.is<std::exception>())
            recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::Temporary,
                          std::string("handleFile failed: ") + failure.what());
        else
            recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::Temporary,
                          "handleFile failed with unknown error");
        result = RS_SYNC_OK;
        if (failure.kind() == CaughtFailure::Kind::Connection) {
            // No disconnect is requested when a stop followed by a new sync is already flagged.
            // The record is reported as cancelled in both cases.
            if (!mCloudSync->isShouldTermAndStartSyncFlagSet()) {
                if (ManagementModule* management = mCloudSync->getManagementModule())
                    management->requestDisconnectAfterTransferDisconnection();
            }
            result = RS_SYNC_CANCELLED;
        }
    }
    // A parent fetched for a path check may have changed the rows met so far.
    if (parentRetrieval && isOnTransactionThread()) mFeedParentRows.forget();
    // Reached after success and after a caught failure. The folder and path locks taken for this
    // record inside handleFileThrowEx have been released by then.
    finishHandleStub();
    return result;
}

eRSSyncStatus CloudSyncDownloadTask::handleFileThrowEx(long long folderId, CloudFile* file, CloudFS* cloudFS,
                                                       FileSync* fileSync, ManagementStatus* status,
                                                       SyncKnowledge& portalKnowledge, ExceptionsRangeMap* handled,
                                                       bool parentRetrieval, SyncCacheDownloadFiles* files) {
    // A parent fetched for a path check is applied to disk and cache, but its version must not be
    // marked as known on that account. This flag carries the rule into every case below.
    const bool update = !parentRetrieval;
    std::shared_ptr<TransferFolder> folder = getFolderData(folderId, file, handled, update);
    if (!folder) return RS_SYNC_FAILED;
    // Checked ahead of isSafeRecordPath, which would refuse the name as well, so that the failure
    // carries the more exact message. The refusals here return RS_SYNC_OK: the failure is booked
    // and the batch goes on with the next record.
    if (fileNameContainsSeperators(file->mName)) {
        recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::InvalidFileName,
                      "Download failed because file contains illegal character: /");
        return RS_SYNC_OK;
    }
    if (file->mName.empty() && !file->mDeleted) {
        DlogFunc(DLOG_ERROR, "Avoid downloading since file name is empty (in path %s)", file->mPath.c_str());
        recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::FilePermanentError,
                      "Avoid download since file name is empty");
        return RS_SYNC_OK;
    }
    // The local item is the root joined with the portal's path and name: a
    // "." or ".." component or a NUL would reach outside the folder.
    if (!isSafeRecordPath(file->mPath, file->mName, file->mDeleted)) {
        DlogFunc(DLOG_ERROR, "Refusing a portal record with an unsafe path (folder %lld)", folderId);
        recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::InvalidFileName,
                      "Download failed because file name or path is not allowed");
        return RS_SYNC_OK;
    }
    // Both locks are held until the record is finished, across the conflict check and the case
    // that follows from it, so the verdict stays valid while it is acted on. The folder lock comes
    // first and goes last. Its mutex is recursive, so the same thread can enter here again while
    // holding it.
    std::lock_guard<std::recursive_mutex> folderLock(folder->getFolderLock());
    LockPopulatePath pathLock(file->mPath, true);

    ConflictVerdict verdict;
    const int conflictResult =
        handleConflicts(ConflictCheck{folderId, file, cloudFS, fileSync, status, parentRetrieval}, portalKnowledge,
                        handled, false, verdict);
    // When the verdict says not to handle the record, the returned number is the final status. In
    // the other case that number is not used and the fields of the verdict choose the path.
    if (!verdict.handleIt) return static_cast<eRSSyncStatus>(conflictResult);

    const bool isDir = file->mFileInfo.type == FSUtils::DIR_TYPE;
    // True for a plain file that meets nothing on this device: no local match, no other item at
    // its path, no move, no conflict won. handleFiles may then keep its remembered parent rows. A
    // parent fetch leaves the flag alone, as it would otherwise overwrite the value of the record
    // it is fetched for.
    if (!parentRetrieval)
        mRecordWasNewFile = file->mFileInfo.type == FSUtils::FILE_TYPE && !file->mDeleted && !verdict.foundLocally &&
                            !verdict.otherFileAtPath && !verdict.pathChanged && !verdict.portalWon;
    // Counted before the case is chosen, so a file whose record later fails or merely updates the
    // cache is included too. Deletions and directories are not counted.
    if (!file->mDeleted && !isDir) {
        if (CloudSyncCounters* counters = mCloudSync->getCloudSyncCounters()) {
            counters->increaseMetadataCounter();
            counters->increaseMetadataSize(file->mSize);
        }
        ++mTransactionFiles;
        mTransactionBytes += static_cast<unsigned long long>(file->mSize);
    }
    // False also when nothing was found locally. The tests below therefore look at foundLocally as
    // well before they treat the item as unchanged.
    const bool attrChanged =
        verdict.foundLocally && FSUtils::FileInfo::getAttrChanged(verdict.localFile.mFileInfo, file->mFileInfo,
                                                                  folder->isExtendedAttributesEnabled()) != 0;

    if (file->mDeleted) {
        // The disk is touched only if the local item has the GUID being deleted. If G1 is deleted
        // while "a.txt" here belongs to G2, the file stays and just the deletion of G1 goes into
        // the files table.
        if (verdict.foundLocally && verdict.localFile.mGuid == file->mGuid)
            return static_cast<eRSSyncStatus>(applyDelete(folder.get(), file, &verdict.localFile, verdict.pathChanged,
                                                          verdict.conflictText, handled, portalKnowledge, update,
                                                          files));
        if (verdict.foundLocally)
            BACKUP_TRACE("Don't delete file %s . There is another file in local db with the same name",
                         file->getRelativeName().c_str());
        files->getWriter()->insertCloudFileToFilesTable(folderId, file, FileUniqueId::ZERO_UNIQUE_ID, nullptr,
                                                        FILE_SYNC_IN_SYNC, folder->isExtendedAttributesEnabled());
        recordSuccess(folderId, file, portalKnowledge, update);
        if (mSyncProgress) mSyncProgress->updateTransferred("Sync in progress", 0, 0, 0);
        deleteFromDownloadQueue(folderId, files->getWriter(), file, true);
        return RS_SYNC_OK;
    }
    // A pure move is done as a local rename without a transfer. A file that moved and also has
    // other attributes skips this and is downloaded to its new path; a directory is renamed even
    // then, as it has no contents to fetch.
    if (verdict.foundLocally && verdict.pathChanged &&
        (!attrChanged || verdict.localFile.mUniqueId == FileUniqueId::ZERO_UNIQUE_ID || isDir)) {
        // The zero ID stands for a row with no item on disk behind it, so there is nothing to
        // rename and a stub is considered instead.
        if (verdict.localFile.mUniqueId == FileUniqueId::ZERO_UNIQUE_ID) {
            createStubIfNeeded(folder.get(), file, &verdict.localFile, update, files, handled);
            return RS_SYNC_OK;
        }
        return static_cast<eRSSyncStatus>(applyRename(folder.get(), file, &verdict.localFile, verdict.portalWon,
                                                      handled, portalKnowledge, update, files));
    }
    // Two edits of one file can agree in size and time and still differ: a
    // conflict the portal won is downloaded, and the download's last check
    // keeps the local contents aside or drops them when they are the same.
    const bool wonOverLocalFile = verdict.portalWon && !isDir && verdict.localFile.mFileInfo.type != FSUtils::DIR_TYPE;
    if (attrChanged || !verdict.foundLocally || wonOverLocalFile) {
        BACKUP_TRACE("Download file %s", file->getRelativeName().c_str());
        // The portal's item takes a path held by another local item. A local file in the way of a
        // directory is moved aside, and a local directory in the way of a file makes the record
        // fail. With matching types nothing is done here and the download goes ahead.
        if (verdict.otherFileAtPath && verdict.portalWon) {
            if (isDir && verdict.localFile.mFileInfo.type != FSUtils::DIR_TYPE) {
                // The knowledge joins the transaction that the restart commits, so what was
                // applied so far is stored before the local file is moved.
                if (update) folder->saveCloudSyncKnowledge(files->getWriter());
                restartTransaction(files, folder.get());
                mConflictHandler->getRenameHandler()->createConflictedFile(verdict.localFile, folder.get(),
                                                                           verdict.localFile.mPath, &portalKnowledge);
                // The path is free now, so the directory has to be treated as new and no local
                // item may be passed to the download.
                verdict.foundLocally = false;
            } else if (!isDir && verdict.localFile.mFileInfo.type == FSUtils::DIR_TYPE) {
                recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::Temporary,
                              "Download  file failed - directory with the same name exists");
                return RS_SYNC_OK;
            }
        } else if (verdict.otherFileAtPath && !isDir) {
            // The transaction is closed around the removal on disk and opened again before the
            // outcome is looked at, so the failure path also runs inside a transaction, as the
            // batch loop expects.
            commitTransaction(files, folder.get());
            const bool deleted =
                deleteLocalFile(&verdict.localFile, folder->getLocalFS(), folderId, portalKnowledge, update);
            beginTransaction(files, folder.get());
            if (!deleted) {
                recordFailure(folderId, file, handled, parentRetrieval, ExceptionsTypes::Temporary,
                              "Download  file failed - couldn't delete local file when GUIDs are different");
                return RS_SYNC_OK;
            }
        }
        CloudFile* local = verdict.foundLocally ? &verdict.localFile : nullptr;
        if (isDir) {
            downloadDirFromCloud(folder.get(), file, local, handled, portalKnowledge, update, files);
            return RS_SYNC_OK;
        }
        return static_cast<eRSSyncStatus>(downloadFileFromCloud(folder.get(), file, local, handled, portalKnowledge,
                                                                update, files, files->getReader()));
    }
    // What is left is an item found at the same path with the same attributes, so its contents
    // stay and the cache row is adjusted.
    return static_cast<eRSSyncStatus>(
        applySame(folder.get(), file, &verdict.localFile, handled, portalKnowledge, update, files));
}

// ---- The cases

int CloudSyncDownloadTask::applyDelete(TransferFolder* folder, CloudFile* file, CloudFile* localFile, bool pathChanged,
                                       const std::string& conflictText, ExceptionsRangeMap* handled,
                                       SyncKnowledge& knowledge, bool update, SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    // If the portal moved the item before deleting it, the disk still has it under the old name.
    // With the local row at "a/x" and the record at "b/x", "a/x" is the one to remove.
    const std::string relative = pathChanged ? localFile->getRelativeName() : file->getRelativeName();
    const std::string root = localRoot(folder);
    BACKUP_TRACE("Delete file %s", relative.c_str());
    struct stat info;
    bool wasFile = false;
    // An item already gone from disk skips the removal and goes straight to the row. wasFile then
    // stays false, so no file event is sent for it.
    if (SyncFolderOps::stat(root, relative, info)) {
        wasFile = S_ISREG(info.st_mode);
        // A local edit outranks the deletion. This has to be tested before the commit and the
        // removal, while the item and its row can still be compared.
        if (localItemChanged(folder, relative, localFile)) {
            DlogFunc(DLOG_ERROR, "File %s changed. Ignore cloud version (delete)", relative.c_str());
            recordFailure(folderId, file, handled, !update, ExceptionsTypes::VersionConflict,
                          "Delete file ignored: Local file was changed");
            return 0;
        }
        commitTransaction(files, folder);
        const eFileSystemRC rc = SyncFolderOps::remove(root, relative);
        BACKUP_TRACE("delete result of local file %s is %s", relative.c_str(), rc == FS_RC_SUCCESS ? "true" : "false");
        beginTransaction(files, folder);
        // What still lies in the folder once the portal's deletions of its
        // items were applied is what this device kept of it.
        if (rc == FS_RC_LOCKED && S_ISDIR(info.st_mode) && SyncFolderOps::isDirectory(root, relative)) {
            keepFolderThatStillHoldsItems(folder, file, localFile, knowledge, update, files);
            return 0;
        }
        // The row is left as it was, since the item is still on disk. The failure is booked and
        // the record's entry in the download queue is dropped.
        if (rc != FS_RC_SUCCESS) {
            updateCloudSyncKnowledgeFailure(rc, folderId, file, localFile, handled,
                                            folder->getLocalFS()->getFileSystemErrorMsg(rc), update);
            deleteFromDownloadQueue(folderId, files->getWriter(), file, true);
            return 0;
        }
    }
    // Written after the removal succeeded or the item proved to be absent, so the table does not
    // call something deleted that is still there. The restart below commits it before progress and
    // event listeners are told.
    files->getWriter()->insertCloudFileToFilesTable(folderId, file, FileUniqueId::ZERO_UNIQUE_ID, nullptr,
                                                    FILE_SYNC_IN_SYNC, folder->isExtendedAttributesEnabled());
    recordSuccess(folderId, file, knowledge, update);
    restartTransaction(files, folder);
    if (mSyncProgress) {
        mSyncProgress->fileSyncDeleted(folderId, localFile->mName, localFile->mPath, 0, conflictText, 0,
                                       folder->getOwner());
        mSyncProgress->updateTransferred("Sync in progress", 0, 0, 0);
    }
    if (wasFile) {
        if (FileChangeEventSenderIface* sender = mCloudSync->getFileChangeEventSender())
            sender->updateEvent(CloudUtils::joinFile(folder->getLocalPath(), file->mPath), localFile->mName, 0);
    }
    deleteFromDownloadQueue(folderId, files->getWriter(), file, true);
    return 0;
}

// Accepts the portal's deletion as seen and then enters the folder again as a change of this
// device: not deleted, with a new version and in the pending state. If the portal deleted it as
// version 40 of another device and the next local number is 57, the row carries this device with
// 57.
void CloudSyncDownloadTask::keepFolderThatStillHoldsItems(TransferFolder* folder, CloudFile* file, CloudFile* localFile,
                                                       SyncKnowledge& knowledge, bool update,
                                                       SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    DlogFunc(DLOG_ERROR, "Folder %s is not empty. Ignore cloud version (delete)",
             localFile->getRelativeName().c_str());
    recordSuccess(folderId, file, knowledge, update);
    SyncCacheWriter* writer = files->getWriter();
    // Works on a copy, as the caller's record must not change. The unique ID of the original goes
    // into the new row, so it still matches the same directory on disk.
    CloudFile kept = *localFile;
    kept.mDeleted = false;
    kept.mGvsn.device = mCloudSync->getDeviceUuid();
    kept.mGvsn.version = writer->getAndSetNextMaxVersionNumber();
    writer->insertCloudFileToFilesTable(folderId, &kept, localFile->mUniqueId, nullptr, FILE_SYNC_PENDING,
                                        folder->isExtendedAttributesEnabled());
    mVersionConflictHandler.removeFileFromMap(kept.mGvsn);
    if (update) mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, kept.mGvsn, knowledge);
    // Committed before notifyFilesChanges, so that whoever reacts to the notice finds the pending
    // row.
    restartTransaction(files, folder);
    deleteFromDownloadQueue(folderId, writer, file, true);
    mCloudSync->notifyFilesChanges();
}

// Moves the item on disk first and rewrites the row afterwards, so a failed rename leaves the row
// with the old path. Problems are booked against the record and 0 is returned on every path, which
// lets the batch continue.
int CloudSyncDownloadTask::applyRename(TransferFolder* folder, CloudFile* file, CloudFile* localFile, bool portalWon,
                                       ExceptionsRangeMap* handled, SyncKnowledge& knowledge, bool update,
                                       SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string oldRel = localFile->getRelativeName();
    const std::string newRel = file->getRelativeName();
    if (localItemChanged(folder, oldRel, localFile)) {
        DlogFunc(DLOG_ERROR, "File %s changed. Ignore cloud version (rename)", oldRel.c_str());
        recordFailure(folderId, file, handled, !update, ExceptionsTypes::VersionConflict,
                      "Rename file ignored: Local file was changed");
        return 0;
    }
    if (update) folder->saveCloudSyncKnowledge(files->getWriter());
    restartTransaction(files, folder);
    // The portal's version is about to take over, so the local contents are first kept as a
    // conflicted copy. It is a copy and not a move because the original must still be at oldRel
    // for the rename below.
    if (portalWon && localFile->mFileInfo.type != FSUtils::DIR_TYPE)
        mConflictHandler->getCopyHandler()->createConflictedFile(*localFile, folder, localFile->mPath, &knowledge);
    struct stat info;
    // An item at the new name is a clash unless it is the very same one. On a file system that
    // ignores case, renaming "x.txt" to "X.txt" finds the file itself there, the IDs match, and
    // the rename goes ahead.
    if (SyncFolderOps::stat(root, newRel, info) && SyncFolderOps::uniqueId(root, newRel) != localFile->mUniqueId) {
        MsgException clash(codeValue(MsgCode::VersionConflict), "File with new name already exists (rename)");
        FileSyncStatistics statistics;
        handleFileException(folder, clash, file, handled, statistics, tDateTime(rs_calendar_time()), false, update);
        return 0;
    }
    // Starts as an error, so that a parent path that is not populated takes the same failure path
    // as a rename that was tried and failed.
    eFileSystemRC res = FS_RC_ERROR;
    if (isParentPopulated(folder, file)) {
        res = SyncFolderOps::rename(root, oldRel, newRel);
    } else {
        DlogFunc(DLOG_ERROR, "renameFile failed: Not all path %s populated", file->mPath.c_str());
    }
    BACKUP_TRACE("Rename file %s  old name %s (res=%d)", (root + "/" + newRel).c_str(), (root + "/" + oldRel).c_str(),
                 static_cast<int>(res));
    if (res != FS_RC_SUCCESS) {
        updateCloudSyncKnowledgeFailure(res, folderId, file, localFile, handled,
                                        "Rename failed - " + folder->getLocalFS()->getFileSystemErrorMsg(res), update);
        return 0;
    }
    // Has to come before the row is written, because writeLocalSyncRow reads the attributes back
    // from disk and would otherwise store the old ones.
    setLocalFileMetaData(folder, newRel, file);
    insertFileToLocalSync(folder, file, localFile, knowledge, update, files->getWriter());
    restartTransaction(files, folder);
    if (mSyncProgress) {
        mSyncProgress->updateTransferred("Sync in progress", 0, 0, 0);
        mSyncProgress->fileSyncEnded({folderId, folder->getOwner()}, file->mName, file->mPath, tDateTime(0), RS_SYNC_OK,
                                     "", FileSyncStatistics::dummyFileSyncStatistics, file->mIsNew, 0);
    }
    if (file->mFileInfo.type != FSUtils::DIR_TYPE) {
        insertExistingFileToDownloadQueueIfNeeded(folder, file, localFile, files->getWriter(), files->getReader(),
                                                  handled);
        if (FileChangeEventSenderIface* sender = mCloudSync->getFileChangeEventSender())
            sender->updateEvent(CloudUtils::joinFile(folder->getLocalPath(), file->mPath), file->mName, 1);
    }
    return 0;
}

// Leaves existing contents alone and brings the row in line in one of several ways, chosen by
// whether GUID and version agree. Stub and download queue are looked after first, while the row
// still has its old values.
int CloudSyncDownloadTask::applySame(TransferFolder* folder, CloudFile* file, CloudFile* localFile,
                                     ExceptionsRangeMap* handled, SyncKnowledge& knowledge, bool update,
                                     SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    SyncCacheWriter* writer = files->getWriter();
    if (mCloudSync->isStubsEnabled() && folder->isCaching(file->mPath))
        createStubIfNeeded(folder, file, localFile, update, files, handled);
    insertExistingFileToDownloadQueueIfNeeded(folder, file, localFile, writer, files->getReader(), handled);
    const std::string relative = file->getRelativeName();
    // Same item. With equal versions just the state is set to in sync; otherwise the row takes
    // over the portal's version, for example from version 5 of one device to version 9 of another.
    if (localFile->mGuid == file->mGuid) {
        if (localFile->mGvsn == file->mGvsn) {
            BACKUP_TRACE("File %s received from portal is ignored (same attributes)", relative.c_str());
            writer->updateFileSynced(folderId, file->mGuid, FILE_SYNC_IN_SYNC, file->mPath);
        } else {
            BACKUP_TRACE("File %s received from portal is with same attr's but with different GVSN (update entry in db "
                         "with GVSN)",
                         relative.c_str());
            writer->updateFileGvsn(folderId, file);
        }
        recordSuccess(folderId, file, knowledge, update);
    } else if (localFile->mFileInfo.type == FSUtils::DIR_TYPE && knowledge.isInKnowledge(localFile->mGuid) &&
               !knowledge.isInKnowledge(localFile->mGvsn) && localFile->mGvsn.device == mCloudSync->getDeviceUuid()) {
        BACKUP_TRACE("File %s received from portal is with same attr's but with different GUID (conflict with local - "
                     "upadate local file)",
                     relative.c_str());
        try {
            SyncCacheTransaction transaction(*writer);
            const long long version = writer->updateFileGvsnVersion(folderId, localFile->mGuid);
            mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, FileVersion(mCloudSync->getDeviceUuid(), version),
                                                        knowledge);
            recordSuccess(folderId, file, knowledge, update);
            // A commit that returns false is turned into an exception, so it ends in the same
            // Temporary failure as an error thrown by the statements before it.
            if (!transaction.commit()) throw Exception("commit failed");
        } catch (const std::exception&) {
            recordFailure(folderId, file, handled, !update, ExceptionsTypes::Temporary,
                          "Download  file failed - update file guid failed, local version exists");
        }
    } else {
        BACKUP_TRACE("File %s received from portal is with same attr's but with different GUID (update entry in db "
                     "with GUID)",
                     relative.c_str());
        // The record brings the new GUID, and the old one is handed over separately to identify
        // the row that is to change.
        writer->updateFileGuid(folderId, file, localFile->mGuid);
        recordSuccess(folderId, file, knowledge, update);
    }
    if (update) folder->saveCloudSyncKnowledge(writer);
    return 0;
}

// A missing item counts as unchanged. applyRename then fails at the rename itself instead of
// reporting a version conflict for something that is not there.
bool CloudSyncDownloadTask::localItemChanged(TransferFolder* folder, const std::string& relative,
                                             CloudFile* localFile) {
    if (!SyncFolderOps::exists(localRoot(folder), relative)) return false;
    FSUtils::FileInfo info;
    return mConflictHandler->getCheckHandler()->isFileSystemMoreUpdated(localRoot(folder) + "/" + relative, info,
                                                                        localFile);
}

// Removes the item from disk first and marks the row deleted afterwards, so a failed removal
// leaves the row untouched and returns false. The deletion gets a version of this device and is
// pending, being a local change that still has to be synced.
bool CloudSyncDownloadTask::deleteLocalFile(CloudFile* localFile, LocalFS* fs, long long folderId,
                                            SyncKnowledge& knowledge, bool updateKnowledge) {
    const eFileSystemRC rc = SyncFolderOps::remove(fs->getLocalFSPath(), localFile->getRelativeName());
    if (rc != FS_RC_SUCCESS) {
        DlogFunc(DLOG_ERROR, "deleteLocalFile: deleteFile for %s failed, rc = %d", localFile->mName.c_str(),
                 static_cast<int>(rc));
        return false;
    }
    const long long version =
        mCloudSync->getSyncCacheWriter()->setFileDeleted(folderId, localFile->mPath, localFile->mName, FILE_SYNC_PENDING);
    updateCloudSyncKnowledgeSuccess(folderId, FileVersion(mCloudSync->getDeviceUuid(), version), knowledge,
                                    updateKnowledge);
    return true;
}

// The order matters: writeLocalSyncRow throws when the row cannot be stored, so the version is not
// marked as known without its row.
void CloudSyncDownloadTask::insertFileToLocalSync(TransferFolder* folder, CloudFile* file, CloudFile* localFile,
                                                  SyncKnowledge& knowledge, bool updateKnowledge,
                                                  SyncCacheWriter* writer, const PlacedItem* placed) {
    writeLocalSyncRow(folder, file, localFile, writer, placed);
    recordSuccess(folder->getFolderId(), file, knowledge, updateKnowledge);
}

// Stores the portal's record together with the attributes and identity of the item on disk. With
// placed set, both come from what was noted when the file was put there; without it they are read
// from disk now.
void CloudSyncDownloadTask::writeLocalSyncRow(TransferFolder* folder, CloudFile* file, CloudFile* localFile,
                                              SyncCacheWriter* writer, const PlacedItem* placed) {
    const std::string root = localRoot(folder);
    const std::string relative = file->getRelativeName();
    const bool withExtended = folder->isExtendedAttributesEnabled();
    // The path is joined to the root by hand for getFileInfo, hence the check. If it is refused or
    // the item cannot be read, mAttributes keeps the value the record came with.
    const bool safe = SyncFolderOps::isSafeRelative(relative);
    // What a user did to the name since the download put its file there is
    // the user's change, found by the scan against this record.
    FSUtils::FileInfo info;
    if (placed) info = placed->info;
    if (placed || (safe && FSUtils::getFileInfo((root + "/" + relative).c_str(), info, false, false)))
        file->mAttributes = mCloudSync->syncToString(info, root + "/" + relative, withExtended);
    const FileUniqueId identity = placed ? placed->id : SyncFolderOps::uniqueId(root, relative);
    try {
        SyncCacheTransaction transaction(*writer);
        writer->insertCloudFileToFilesTable(folder->getFolderId(), file, identity, localFile, FILE_SYNC_IN_SYNC,
                                            withExtended);
        if (!transaction.commit()) throw Exception("commit failed");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "insertFileToLocalSync: Failed to update file %s %s (folder %lld) in files table",
                 file->mPath.c_str(), file->mName.c_str(), folder->getFolderId());
        // Logged here, where folder and name are known, and passed on so that the caller does not
        // go on to record a success. During handleFile it ends up as a Temporary failure of the
        // record.
        throw Exception(e.what());
    }
}
