// The conflict step of a portal change: finds the local record, settles
// echoes, exclusions, case clashes and version conflicts, checks the parents
// and the rename target, and tells the decision whether the change must
// still be applied.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/MsgCode.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"
#include "libcloudBackup/syncTransfer/SyncConflictRules.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <sys/stat.h>

namespace {

// LINK_TYPE can only come out when the stat data describes the link itself; data read through a
// link has the type of its target.
FSUtils::fileType typeOf(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return FSUtils::DIR_TYPE;
    if (S_ISLNK(info.st_mode)) return FSUtils::LINK_TYPE;
    if (S_ISREG(info.st_mode)) return FSUtils::FILE_TYPE;
    return FSUtils::OTHER_TYPE;
}

// A record without identity gets the one of the item at its place.
void updateInodeFromFileSystem(long long folderId, FileUniqueId& id, CloudFile* localFile, const std::string& root,
                               const std::string& relative, SyncCacheWriter* writer) {
    if (!(id == FileUniqueId::ZERO_UNIQUE_ID) || !SyncFolderOps::exists(root, relative)) return;
    // The identity goes into the caller's id, the record in memory and the cache row together, so
    // the caller's later tests for a zero id agree with what is stored. If the disk gives no
    // identity either, the record is left as it was.
    id = SyncFolderOps::uniqueId(root, relative);
    if (id == FileUniqueId::ZERO_UNIQUE_ID) return;
    localFile->mUniqueId = id;
    writer->updateFileInode(folderId, localFile->mGuid, id);
}

}  // namespace

const char* CloudSyncDownloadTask::getConflict(int type) { return SyncConflictRules::getConflict(type); }

bool CloudSyncDownloadTask::shouldPortalAlwaysWin() { return mCloudSync->shouldPortalAlwaysWin(); }

bool CloudSyncDownloadTask::fileCaseIsDifferent(CloudFile* a, CloudFile* b) {
    return SyncConflictRules::fileCaseIsDifferent(a, b);
}

// The settings are asked for at each call, so a setting changed between two conflicts applies to
// the second.
int CloudSyncDownloadTask::fileChooser(CloudFile* first, CloudFile* second) {
    SyncConflictRules::Settings settings;
    settings.portalAlwaysWins = mCloudSync->shouldPortalAlwaysWin();
    settings.portalWinsInConflict = mCloudSync->shouldPortalWinInConflict();
    settings.portalWinsInFolderConflict = mCloudSync->shouldPortalWinInFolderConflict();
    return SyncConflictRules::fileChooser(first, second, settings);
}

// True means that the portal's version is to be applied; handleConflicts takes false as a win for
// the local one.
bool CloudSyncDownloadTask::conflictResolution(CloudFile* localFile, CloudFile* portalFile, ConflictType type,
                                               TransferFolder* folder) {
    SyncConflictRules::Settings settings;
    settings.portalAlwaysWins = mCloudSync->shouldPortalAlwaysWin();
    settings.portalWinsInConflict = mCloudSync->shouldPortalWinInConflict();
    settings.portalWinsInFolderConflict = mCloudSync->shouldPortalWinInFolderConflict();
    // The disk is asked about a stub only for the two types that involve a deletion, and at the
    // local record's path, which can differ from the portal's when the file was renamed.
    const bool stub = (type == ModifyDelete || type == CreateDelete) &&
                      FSUtils::isStub((localRoot(folder) + "/" + localFile->getRelativeName()).c_str());
    return SyncConflictRules::conflictResolution(localFile, portalFile, type, folder->getIsReadOnly(), stub,
                                                 settings);
}

// Compares the identity at the path now with the recorded one, which shows when another item has
// taken the same name.
bool CloudSyncDownloadTask::filesHaveDifferentUniqueIDs(const std::string& localPath, CloudFile* record) {
    return !(FSUtils::getFileUniqueID(localPath.c_str()) == record->mUniqueId);
}

// The comparison is exact: if the name comes back as docs/a.txt for a requested Docs/a.txt, the
// answer is false, which checkConflictsWithFileSystem reports as a case conflict.
bool CloudSyncDownloadTask::fileExistsInSameCase(const std::string& root, const std::string& relative) {
    return FSUtils::getMacFullCloudName(root, relative) == root + "/" + relative;
}

// An echo must carry this device's id and also be in the folder's knowledge already. A version of
// this device that the knowledge lacks, or a folder without knowledge, is treated like a change
// from elsewhere.
bool CloudSyncDownloadTask::isLocalChange(CloudFile* portalFile, TransferFolder* folder) {
    if (portalFile->mGvsn.device != mCloudSync->getDeviceUuid()) return false;
    SyncKnowledge* knowledge = folder->getSyncKnowledge(mCloudSync->getSyncCacheDownloadFiles()->getReader());
    if (!knowledge || !knowledge->isInKnowledge(portalFile->mGvsn)) return false;
    BACKUP_TRACE("Ignore local change from portal in sync %s-%lld name %s", portalFile->mGuid.device.c_str(),
                 portalFile->mGuid.version, portalFile->mName.c_str());
    return true;
}

// Unlike isLocalChange this accepts versions of other devices too. A version that the folder's
// knowledge already holds, while the record carries a different one, has been replaced here. Equal
// versions are not superseded.
bool CloudSyncDownloadTask::isSupersededHere(CloudFile* portalFile, const CloudFile& localFile,
                                             TransferFolder* folder) {
    if (localFile.mGvsn == portalFile->mGvsn)
        return false;
    SyncKnowledge* knowledge = folder->getSyncKnowledge(mCloudSync->getSyncCacheDownloadFiles()->getReader());
    return knowledge && knowledge->isInKnowledge(portalFile->mGvsn);
}

ConflictType CloudSyncDownloadTask::checkConflicts(CloudFile* localFile, CloudFile* portalFile,
                                                   SyncKnowledge& knowledge, TransferFolder* folder,
                                                   SyncCacheWriter* writer) {
    // Case goes first because the second check never reports CaseConflict itself.
    if (fileCaseIsDifferent(localFile, portalFile)) return CaseConflict;
    return checkConflictsNoCaseConflict(localFile, portalFile, knowledge, folder, writer);
}

// Decides whether the portal already knew the local version when it sent the change. If it did,
// the change follows on from it, and only a disk that differs from the record can object, with
// VersionConflict. If it did not, both sides changed independently and the conflict is named after
// which of them is deleted.
ConflictType CloudSyncDownloadTask::checkConflictsNoCaseConflict(CloudFile* localFile, CloudFile* portalFile,
                                                                 SyncKnowledge& knowledge, TransferFolder* folder,
                                                                 SyncCacheWriter* writer) {
    // With read-only revert set, neither versions nor disk are compared, so local changes cannot
    // hold the portal's version back.
    if (folder->getReadOnlyRevert()) return NoConflict;
    // The version vector only says up to which version a device is known. A version listed as an
    // exception is not covered by it, however low its number, so it skips the comparison below.
    const bool inExceptions = knowledge.getExceptions().isExists(localFile->mGvsn.device, localFile->mGvsn.version);
    BACKUP_TRACE("checkConflicts: file %s found in portal exceptions %s", portalFile->mName.c_str(),
                 inExceptions ? "true" : "false");
    const std::string root = localRoot(folder);
    const std::string relative = localFile->getRelativeName();
    const std::string localPath = root + "/" + relative;
    if (!inExceptions) {
        VersionsVector versions;
        knowledge.getVersionsMap(versions);
        auto found = versions.find(localFile->mGvsn.device);
        if (found != versions.end()) {
            const long long portalVersion = found->second;
            BACKUP_TRACE("checkConflicts: file %s/%s found in portal version vector. portal version %lld, local "
                         "version %lld",
                         portalFile->mPath.c_str(), portalFile->mName.c_str(), portalVersion,
                         localFile->mGvsn.version);
            // With 10 in the vector, local version 7 is known to the portal and only the disk is
            // left to check, while 12 is not and goes on to the conflict types. A device absent
            // from the vector goes there as well.
            if (localFile->mGvsn.version <= portalVersion) {
                // A deleted record, or one whose parent is not populated, has no item on disk to
                // compare with.
                if (localFile->mDeleted || !isParentPopulated(folder, localFile)) return NoConflict;
                struct stat onDisk;
                const bool exists = SyncFolderOps::stat(root, relative, onDisk);
                const char* reason = nullptr;
                bool typeFound = false;
                if (!exists) {
                    // The record is live but its place is empty, so something happened on disk
                    // that the cache has not taken in yet.
                    reason = "moved";
                } else {
                    FSUtils::FileInfo info;
                    typeFound = FSUtils::getFileInfo(localPath.c_str(), info, false, false);
                    // A stub ends the check before any times are compared.
                    if (info.isStub) return NoConflict;
                    // Without a conflict handler the comparison is made by a local one built on
                    // nullptr, so this check does not depend on the handler being set.
                    CheckFileConflictHandler plain(nullptr);
                    CheckFileConflictHandler& check = mConflictHandler ? *mConflictHandler->getCheckHandler() : plain;
                    // What the disk holds now, not what a link points at.
                    info.type = typeOf(onDisk);
                    info.writeTime = static_cast<int32_t>(onDisk.st_mtime);
                    if (!check.isFileSystemMoreUpdated(info, localFile)) return NoConflict;
                    reason = "changed";
                }
                BACKUP_TRACE("File %s was %s on filesystem, and not updated in DB. (fileFoundInSameCase %d fileFound "
                             "%d)",
                             localPath.c_str(), reason, exists ? 1 : 0, typeFound ? 1 : 0);
                // The item is handed to the folder's update from disk before the change is
                // refused, so that a later try can find the local change in the cache instead of
                // failing here again.
                folder->folderLocalFileSystemUpdateFile(relative, writer);
                return VersionConflict;
            }
        }
    }
    // Both live gives ModifyModify and both deleted DeleteDelete; with one side deleted it is
    // ModifyDelete, whichever side that is.
    ConflictType type;
    if (!localFile->mDeleted)
        type = portalFile->mDeleted ? ModifyDelete : ModifyModify;
    else
        type = portalFile->mDeleted ? DeleteDelete : ModifyDelete;
    // Two live versions do not clash when the local one is just a stub. With a deletion involved
    // the type stays, and conflictResolution passes the stub on as a flag instead.
    if (type == ModifyModify && FSUtils::isStub(localPath.c_str())) type = NoConflict;
    BACKUP_TRACE("checkConflicts: conflict '%s' found in file '%s'", getConflict(type), portalFile->mName.c_str());
    return type;
}

// Used when the cache has no live record for the portal's file, so the disk alone decides. updated
// tells the caller that the item found there now has a live record and that the whole check should
// start again with it; VersionConflict without it means refuse the change.
ConflictType CloudSyncDownloadTask::checkConflictsWithFileSystem(TransferFolder* folder, CloudFile* portalFile,
                                                                 SyncCacheWriter* writer, bool removeStubFolder,
                                                                 bool& updated) {
    updated = false;
    const std::string root = localRoot(folder);
    const std::string relative = portalFile->getRelativeName();
    FSUtils::FileInfo info;
    if (!SyncFolderOps::fileInfo(root, relative, info)) return NoConflict;
    // An item found under another spelling of the name is a clash of its own and must not be
    // removed or recorded under the portal's spelling, so this comes before the steps that change
    // anything.
    if (!fileExistsInSameCase(root, relative)) return CaseConflict;
    if (FSUtils::isSpecialSystemFile(info)) return SpecialFileConflict;
    if (info.isStub) {
        // A stub folder stays when the caller asks for that. Any other stub makes room for the
        // portal's item, and if it cannot be removed the change is refused rather than applied
        // over it.
        if (info.type == FSUtils::DIR_TYPE && !removeStubFolder) return NoConflict;
        return SyncFolderOps::remove(root, relative) == FS_RC_SUCCESS ? NoConflict : VersionConflict;
    }
    // A false answer is taken to mean that the disk holds no local news, so the portal's change
    // may go on.
    if (!folder->folderLocalFileSystemUpdateFile(relative, writer)) return NoConflict;
    CloudFile recorded;
    // The record is read back because the update alone does not prove that a live one now exists;
    // a missing or deleted record leaves updated false.
    if (writer->getReader()->getLocalFile(folder->getFolderId(), portalFile->mPath, portalFile->mName, recorded) &&
        !recorded.mDeleted)
        updated = true;
    return VersionConflict;
}

// Runs from the lookup of the local record through disk, exclusions, conflict type and parents to
// the rename target. The result is RS_SYNC_FAILED only when there is no folder data. A change that
// is refused, or already settled, returns 0 with verdict.handleIt false, so the caller has to read
// the verdict and not just the result.
int CloudSyncDownloadTask::handleConflicts(const ConflictCheck& check, SyncKnowledge& knowledge,
                                           ExceptionsRangeMap* exceptions, bool skipStubCheck,
                                           ConflictVerdict& verdict) {
    const long long folderId = check.folderId;
    CloudFile* portalFile = check.portalFile;
    CloudFile* localFile = &verdict.localFile;
    verdict.handleIt = false;
    // A parent fetched for the sake of a child passes false on to the failure handling, and the
    // exclusion step below then leaves the knowledge as it is.
    const bool update = !check.parentRetrieval;
    std::shared_ptr<TransferFolder> folderHolder = getFolderData(folderId, portalFile, exceptions, update);
    if (!folderHolder) return RS_SYNC_FAILED;
    TransferFolder* folder = folderHolder.get();
    // folderHolder is declared before the lock and so is released after it, which keeps the mutex
    // alive until it is unlocked. The mutex is recursive because this method calls itself further
    // down while holding it.
    std::lock_guard<std::recursive_mutex> folderLock(folder->getFolderLock());
    // The verdict is used again when the method calls itself, so the marks of the first pass must
    // go.
    verdict.conflictText.clear();
    verdict.portalWon = verdict.otherFileAtPath = verdict.pathChanged = false;
    BACKUP_TRACE("Handle file received from portal in sync %s-%lld name %s", portalFile->mGuid.device.c_str(),
                 portalFile->mGuid.version, portalFile->mName.c_str());
    SyncCacheDownloadFiles* files = mCloudSync->getSyncCacheDownloadFiles();
    SyncCacheReader* reader = files->getReader();
    SyncCacheWriter* writer = files->getWriter();
    const std::string root = localRoot(folder);
    // The failure is recorded against the portal's file and 0 returned, with handleIt still false.
    auto fail = [&](ExceptionsTypes::ExceptionType type, const std::string& message, eRSSyncStatus status) {
        handleDownloadFileFailure(folderId, portalFile, exceptions, false, DownloadFailure{type, message, status},
                                  update);
        return 0;
    };
    // For local changes that the cache has not recorded yet: the exception is built but not
    // thrown, and goes straight to the common exception handling.
    auto failVersion = [&](const std::string& message) {
        MsgException conflict(codeValue(MsgCode::VersionConflict), message);
        FileSyncStatistics statistics;
        handleFileException(folder, conflict, portalFile, exceptions, statistics, tDateTime(0), false, update);
        return 0;
    };
    // A parent being retrieved is not dropped as an echo, since a child is waiting for it, and
    // neither is a file that is still a stub on disk.
    auto isEcho = [&](const std::string& relative) {
        return !check.parentRetrieval && !FSUtils::isStub((root + "/" + relative).c_str()) &&
               isLocalChange(portalFile, folder);
    };

    // The local record: by the file's identity, else by its place.
    ConflictType type = NoConflict;
    // The parent's check, when it found nothing, holds for the path check
    // below as long as no conflict is resolved in between.
    FSUtils::FileInfo parentInfo;
    bool parentChecked = false;
    std::string localRelative;
    FileUniqueId uniqueId = FileUniqueId::ZERO_UNIQUE_ID;
    bool foundAtPath = false;
    {
        // A file new here is looked for twice: both looks take one read of
        // the cache, and see the same state of it.
        SyncCacheReader::ReadSnapshot snapshot(*reader);
        verdict.foundLocally = reader->getLocalFile(folderId, portalFile->mGuid, *localFile);
        if (!verdict.foundLocally)
            foundAtPath = reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, *localFile);
    }
    if (verdict.foundLocally) {
        localRelative = localFile->getRelativeName();
        uniqueId = localFile->mUniqueId;
        // uniqueId may be filled in here; the test below and the rename check near the end both
        // rely on it.
        updateInodeFromFileSystem(folderId, uniqueId, localFile, root, localRelative, writer);
        // A live record still without identity is not compared and goes on as NoConflict. A
        // deleted one is compared all the same.
        if (!(uniqueId == FileUniqueId::ZERO_UNIQUE_ID) || localFile->mDeleted) {
            if (isEcho(localRelative)) return 0;
            // Applying it would undo what this device did to the file since,
            // a rename of a folder say; the child that needs the parent waits
            // for the portal to have this device's version.
            if (check.parentRetrieval && isSupersededHere(portalFile, *localFile, folder))
                return fail(ExceptionsTypes::Temporary, "Parent folder changed here since", RS_SYNC_FAILED);
            // The record with this guid is deleted, but another live file has its place in the
            // cache. That file is the one the change would hit, so it takes over as the local file
            // for the comparison and for the verdict.
            CloudFile atPath;
            if (localFile->mDeleted && !portalFile->mDeleted &&
                reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, atPath) && !atPath.mDeleted) {
                *localFile = atPath;
                verdict.otherFileAtPath = true;
            }
            type = checkConflicts(localFile, portalFile, knowledge, folder, writer);
        }
        // Taken after the possible swap above, so it compares with the record that was finally
        // chosen.
        verdict.pathChanged = portalFile->mPath != localFile->mPath || portalFile->mName != localFile->mName;
    } else {
        localRelative = portalFile->getRelativeName();
        verdict.foundLocally = foundAtPath;
        if (verdict.foundLocally) {
            uniqueId = localFile->mUniqueId;
            updateInodeFromFileSystem(folderId, uniqueId, localFile, root, localFile->getRelativeName(), writer);
            // A lookup by place can return a record that differs in case, so this is tested even
            // when the record has no identity.
            if (fileCaseIsDifferent(localFile, portalFile)) {
                type = CaseConflict;
            } else if (!(uniqueId == FileUniqueId::ZERO_UNIQUE_ID) || localFile->mDeleted) {
                if (isEcho(localRelative)) return 0;
                type = checkConflictsNoCaseConflict(localFile, portalFile, knowledge, folder, writer);
                verdict.otherFileAtPath = true;
            }
        } else {
            // Neither guid nor place is known here, so only the folders above can clash.
            type = isFolderConflicted(folder, portalFile->mPath, reader, parentInfo);
            parentChecked = type == NoConflict;
        }
    }

    // No live record: whatever lies at the path is news to the cache.
    if ((!verdict.foundLocally || localFile->mDeleted) && type != CaseConflict && type != SpecialFileConflict) {
        bool updated = false;
        // This replaces the type found so far: a ModifyDelete against a deleted record, for
        // instance, gives way to what the disk says.
        type = checkConflictsWithFileSystem(folder, portalFile, writer, true, updated);
        if (updated) {
            BACKUP_TRACE("Handle file after resolving version conflict. File %s (folder %lld) updated in db",
                         portalFile->getRelativeName().c_str(), folderId);
            // The item at the path has a live record now, so the lookup and the comparison are
            // done again from the start.
            return handleConflicts(check, knowledge, exceptions, skipStubCheck, verdict);
        }
    }

    bool excluded = folder->isInExcludeFolders(portalFile->mPath, portalFile->mName);
    // A deletion can name another place than the local record has, so the record's own place
    // counts too.
    if (!excluded && portalFile->mDeleted && verdict.foundLocally)
        excluded = folder->isInExcludeFolders(localFile->mPath, localFile->mName);
    // Only exclusion by folder is written to the table. The name list is asked afterwards, and for
    // items other than folders.
    if (excluded)
        writer->insertToExcludeFilesTable(folderId, portalFile->mGuid, portalFile->mGvsn, portalFile->mPath,
                                          portalFile->mName);
    else if (portalFile->mFileInfo.type != FSUtils::DIR_TYPE)
        excluded = mCloudSync->isInExcludeList(portalFile->mName, portalFile->mPath, portalFile->mName);
    if (excluded) {
        BACKUP_TRACE("File %s in exclude list", portalFile->mName.c_str());
        if (verdict.pathChanged && !portalFile->mDeleted) {
            // A local file renamed on the portal into an excluded place.
            std::string old = localFile->getRelativeName();
            writer->deleteExcludeFolder(folderId, old);
            // The cache transaction is closed before the disk is touched and opened again after,
            // so it does not stay open during the removal.
            commitTransaction(files, folder);
            SyncFolderOps::remove(root, old);
            beginTransaction(files, folder);
        }
        // An excluded file counts as settled although nothing was transferred: it is marked in
        // sync, leaves the version conflict map and, except for a parent retrieval, enters the
        // knowledge.
        writer->updateFileSynced(folderId, portalFile->mGuid, FILE_SYNC_IN_SYNC, portalFile->mPath);
        mVersionConflictHandler.removeFileFromMap(portalFile->mGvsn);
        if (update) mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsn, knowledge);
        return 0;
    }

    switch (type) {
        case NoConflict:
            break;
        case CaseConflict:
            return fail(ExceptionsTypes::CaseConflict, "File ignored - case conflict", RS_SYNC_FAILED);
        case VersionConflict:
            return failVersion("File ignored - local change is not reflected in local DB yet");
        case SpecialFileConflict:
            // A deletion aimed at a special file has nothing to carry out, so it is entered in the
            // knowledge as done instead of failing.
            if (portalFile->mDeleted) {
                mVersionConflictHandler.removeFileFromMap(portalFile->mGvsn);
                mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsn, knowledge);
                return 0;
            }
            if (portalFile->mFileInfo.type == FSUtils::DIR_TYPE)
                if (FileSystemMonitor* monitor = mCloudSync->getFileSystemMonitor())
                    monitor->addSpecialFileConflict(folderId, portalFile->getRelativeName());
            return fail(ExceptionsTypes::SystemSpecialFile, "File ignored - conflict with special system file",
                        RS_SYNC_FAILED);
        default:
            // The types left are those where both sides changed, and the rules choose the winner.
            if (!conflictResolution(localFile, portalFile, type, folder)) {
                // The local version stays. Unlike the other refusals, this one is filed with
                // RS_SYNC_OK.
                writer->updateFileSynced(folderId, localFile->mGuid, FILE_SYNC_IN_SYNC, portalFile->mPath);
                return fail(ExceptionsTypes::VersionConflict, "File ignored after conflict resolution",
                            RS_SYNC_OK);
            }
            // The text and portalWon outlive the switch: a rename below uses portalWon to decide
            // whether the item at the new name must make room.
            verdict.conflictText = std::string("Conflict - ") + getConflict(type) + ". ";
            verdict.portalWon = true;
            break;
    }

    // A deletion needs no parent on disk, so only live items have their path checked.
    if (!portalFile->mDeleted) {
        ExceptionsTypes::ExceptionType pathType = ExceptionsTypes::Temporary;
        std::vector<std::string> missing;
        // The earlier look at the parent is passed on only if it ran and the type is still
        // NoConflict; otherwise the pointer is null.
        const FSUtils::FileInfo* clearParent = parentChecked && type == NoConflict ? &parentInfo : nullptr;
        if (!checkPathExists(folder, portalFile->mPath, check.cloudFS, check.fileSync, check.managementStatus, pathType,
                             missing, files, clearParent)) {
            std::string message = "Failed downloading parent folder ";
            if (!missing.empty()) message += missing.front();
            // Unless the path failed with VersionConflict, the parents are tested for a case clash
            // again, because that explains the missing path better than a failed parent download.
            if (pathType == ExceptionsTypes::CaseConflict ||
                (pathType != ExceptionsTypes::VersionConflict &&
                 isFolderConflicted(folder, portalFile->mPath, reader) == CaseConflict)) {
                pathType = ExceptionsTypes::CaseConflict;
                message = "Download file " + portalFile->mName + " failed. Conflict in path: " + portalFile->mPath;
                DlogFunc(DLOG_INFO, "Download file %s failed. Conflict in path: %s\n", portalFile->mName.c_str(),
                         portalFile->mPath.c_str());
            } else if (pathType == ExceptionsTypes::SystemSpecialFile) {
                if (portalFile->mFileInfo.type == FSUtils::DIR_TYPE)
                    if (FileSystemMonitor* monitor = mCloudSync->getFileSystemMonitor())
                        monitor->addSpecialFileConflict(folderId, portalFile->getRelativeName());
                message = "Download file " + portalFile->getRelativeName() + " failed. Conflict with special system file.";
                DlogFunc(DLOG_INFO, "Download file %s failed. Conflict with special system file.\n",
                         portalFile->getRelativeName().c_str());
            } else if (pathType != ExceptionsTypes::VersionConflict) {
                // Any reason not singled out above is filed as Temporary, while VersionConflict
                // keeps its type and the parent message.
                pathType = ExceptionsTypes::Temporary;
            }
            DlogFunc(DLOG_ERROR, "Download file %s failed. Path %s doesn't exist, excType=%s\n",
                     portalFile->mName.c_str(), portalFile->mPath.c_str(), ExceptionsTypes::toString(pathType).c_str());
            return fail(pathType, message, RS_SYNC_FAILED);
        }
    }

    // From here on a deleted record counts as no local file, so mIsNew comes out true for it.
    if (verdict.foundLocally && localFile->mDeleted) verdict.foundLocally = false;
    // A rename needs its source. A live record with an identity but nothing at its old place
    // points to a local move that the cache has not seen, so the portal's rename waits.
    if (verdict.foundLocally && !(uniqueId == FileUniqueId::ZERO_UNIQUE_ID) && !portalFile->mDeleted &&
        verdict.pathChanged && !SyncFolderOps::exists(root, localFile->getRelativeName()))
        return failVersion("Rename File ignored - local change is not reflected in local DB yet (file is not in FS)");
    portalFile->mIsNew = !verdict.foundLocally;
    // localRelative is the record's place when it was found by guid, and the portal's place
    // otherwise.
    if (verdict.foundLocally && !skipStubCheck && FSUtils::isStub((root + "/" + localRelative).c_str()))
        startHandleStubThrowIfDownloading(portalFile);

    // Without a change of place there is no rename target to check.
    if (!verdict.pathChanged) {
        verdict.handleIt = true;
        return 0;
    }
    // The first 14 characters are the whole prefix, so any name that begins with it skips the
    // check of the target.
    if (portalFile->mName.compare(0, 14, ".zovra.deleted") == 0) {
        verdict.handleIt = true;
        return 0;
    }
    CloudFile target;
    // The new name is free if the cache has no record there, if the record is this same file, or
    // if it has no identity.
    if (!reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, target) ||
        target.mGuid == localFile->mGuid || target.mUniqueId == FileUniqueId::ZERO_UNIQUE_ID) {
        verdict.handleIt = true;
        return 0;
    }
    const std::string targetRelative = portalFile->getRelativeName();
    struct stat onDisk;
    const bool present = SyncFolderOps::stat(root, targetRelative, onDisk);
    // A clash of case is looked for even when nothing lies on disk at the target.
    ConflictType targetType = fileCaseIsDifferent(&target, portalFile) ? CaseConflict : NoConflict;
    // With nothing at the target there is no local version to keep: the
    // version check would call it "moved" and refuse the rename for good.
    if (targetType == NoConflict && present)
        targetType = checkConflictsNoCaseConflict(&target, portalFile, knowledge, folder, writer);
    if (targetType == CaseConflict) {
        BACKUP_TRACE("File %s received from portal has a case conflict with existing local file",
                     portalFile->mName.c_str());
        return fail(ExceptionsTypes::CaseConflict, "Rename failed - case conflict", RS_SYNC_FAILED);
    }
    bool targetConflict = false;
    bool portalWinsTarget = true;
    if (targetType != NoConflict) {
        targetConflict = true;
        portalWinsTarget = conflictResolution(&target, portalFile, targetType, folder);
        // A file gives up here when the version at the target wins. A folder goes on, since
        // handleExistingFolder is told through portalWinsTarget who won.
        if (!portalWinsTarget && localFile->mFileInfo.type != FSUtils::DIR_TYPE) {
            BACKUP_TRACE("File %s received from portal is ignored after conflict resolution", portalFile->mName.c_str());
            return fail(ExceptionsTypes::Temporary, "Rename failed - file ignored after conflict resolution",
                        RS_SYNC_FAILED);
        }
    }
    verdict.conflictText += " New file Conflict - file with the same name exists";
    // A folder already at the target is dealt with completely by handleExistingFolder, so handleIt
    // stays false and the caller does not apply the rename as well.
    if (present && S_ISDIR(onDisk.st_mode)) {
        // The knowledge is saved before the commit, so it is committed along with the records
        // changed so far.
        folder->saveCloudSyncKnowledge(writer);
        commitTransaction(files, folder);
        try {
            handleExistingFolder(folder, targetRelative, portalFile, localFile, &target, knowledge, portalWinsTarget,
                                 update, files);
        } catch (...) {
            // The caller gets its transaction back open on both ways out, also when an exception
            // passes through.
            beginTransaction(files, folder);
            throw;
        }
        beginTransaction(files, folder);
        return 0;
    }
    // When this device's version of the file lost, its rename here is undone:
    // what took the old name meanwhile has to make room, or no retry ever can.
    if (present && (targetConflict || verdict.portalWon)) {
        folder->saveCloudSyncKnowledge(writer);
        commitTransaction(files, folder);
        BACKUP_TRACE("Rename file %s as it is conflicted ", (root + "/" + targetRelative).c_str());
        try {
            // Thrown inside the try, so that the catch below reopens the transaction for this case
            // too.
            if (!mConflictHandler)
                throw MsgException(codeValue(MsgCode::VersionConflict), "No conflict handler for " + targetRelative);
            mConflictHandler->getRenameHandler()->createConflictedFile(target, folder, target.mPath, &knowledge);
        } catch (...) {
            beginTransaction(files, folder);
            throw;
        }
        beginTransaction(files, folder);
        // The item in the way was moved to a conflict name, so the portal's rename can be applied.
        verdict.handleIt = true;
        return 0;
    }
    // Something lies at the target, yet no conflict was found and the portal did not win one
    // either, so nothing justifies moving it away and the rename is refused.
    if (present) {
        BACKUP_TRACE("Local file %s exists, but there is no conflict. set version conflict", portalFile->mName.c_str());
        return fail(ExceptionsTypes::VersionConflict, "file with the same name exists", RS_SYNC_FAILED);
    }
    // Only the cache still knows a file under the new name. Its record is marked deleted and
    // pending, so that the rename does not meet a second live record at the same place.
    writer->setFileDeleted(folderId, target.mPath, target.mName, FILE_SYNC_PENDING);
    verdict.handleIt = true;
    return 0;
}
