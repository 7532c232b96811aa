// The conflict step of a portal change: finds the local record, settles
// echoes, exclusions and case clashes, checks the parents and the rename
// target, and tells the decision whether the change must be applied.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"

#include <dirent.h>

namespace {

bool sameGuid(const CloudFile& a, const CloudFile& b) {
    return a.mGuidDevice == b.mGuidDevice && a.mGuidVersion == b.mGuidVersion;
}

bool caseDiffers(const CloudFile& a, const CloudFile& b) {
    return a.mName != b.mName && StringUtils::caseInsensitiveDiacriticCmp(a.mName, b.mName) == 0;
}

}  // namespace

bool CloudSyncDownloadTask::isLocalChange(CloudFile* portalFile, FolderData* folder) {
    if (portalFile->mGvsnDevice != mCloudSync->getDeviceUuid()) return false;
    SyncKnowledge* knowledge = folder->getSyncKnowledge(mCloudSync->getSyncCacheDownloadFiles()->getReader());
    if (!knowledge || !knowledge->isInKnowledge(portalFile->mGvsnDevice, portalFile->mGvsnVersion)) return false;
    BACKUP_TRACE("Ignore local change from portal in sync %s-%lld name %s", portalFile->mGuidDevice.c_str(),
                 portalFile->mGuidVersion, portalFile->mName.c_str());
    return true;
}

bool CloudSyncDownloadTask::fileExistsInSameCase(const std::string& fullPath) {
    const size_t slash = fullPath.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string parent = slash == 0 ? "/" : fullPath.substr(0, slash);
    const std::string name = fullPath.substr(slash + 1);
    DIR* dir = ::opendir(parent.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (name == entry->d_name) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

int CloudSyncDownloadTask::handleConflicts(long long folderId, CloudFile* portalFile, CloudFS* cloudFS,
                                           FileSync* fileSync, ManagementStatus* managementStatus,
                                           SyncKnowledge& knowledge, ExceptionsRangeMap* exceptions,
                                           bool parentRetrieval, bool& handleIt, std::string& conflictText,
                                           bool& foundLocally, CloudFile* localFile, bool& pathChanged,
                                           bool& portalWon, bool& otherFileAtPath, bool skipStubCheck) {
    handleIt = false;
    const bool update = !parentRetrieval;
    std::shared_ptr<FolderData> folder = getFolderData(folderId, portalFile, exceptions, update);
    if (!folder) return RS_SYNC_FAILED;
    boost::lock_guard<boost::recursive_mutex> folderLock(folder->getFolderLock());
    conflictText.clear();
    portalWon = otherFileAtPath = pathChanged = false;
    BACKUP_TRACE("Handle file received from portal in sync %s-%lld name %s", portalFile->mGuidDevice.c_str(),
                 portalFile->mGuidVersion, portalFile->mName.c_str());
    SyncCacheDownloadFiles* files = mCloudSync->getSyncCacheDownloadFiles();
    SyncCacheReader* reader = files->getReader();
    SyncCacheWriter* writer = files->getWriter();
    const std::string root = localRoot(folder.get());
    auto fail = [&](ExceptionsTypes::ExceptionType type, const std::string& message, eRSSyncStatus status) {
        handleDownloadFileFailure(folderId, portalFile, exceptions, false, type, message, update, status);
        return 0;
    };
    auto failVersion = [&](const std::string& message) {
        MsgException conflict(1010, message);
        FileSyncStatistics statistics;
        handleFileException(folder.get(), conflict, portalFile, exceptions, statistics, tDateTime(0), false, update);
        return 0;
    };

    ConflictType type = NoConflict;
    std::string localRelative;
    foundLocally = reader->getLocalFile(folderId, portalFile->mGuidDevice, portalFile->mGuidVersion, *localFile);
    if (foundLocally) {
        localRelative = localFile->getRelativeName();
        if (localFile->mUniqueId != FileUniqueId::ZERO_UNIQUE_ID || localFile->mDeleted) {
            if (!parentRetrieval && !FSUtils::isStub((root + "/" + localRelative).c_str()) &&
                isLocalChange(portalFile, folder.get()))
                return 0;
            CloudFile atPath;
            if (localFile->mDeleted && !portalFile->mDeleted &&
                reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, atPath) && !atPath.mDeleted) {
                *localFile = atPath;
                otherFileAtPath = true;
            }
        }
        pathChanged = portalFile->mPath != localFile->mPath || portalFile->mName != localFile->mName;
    } else {
        localRelative = portalFile->getRelativeName();
        foundLocally = reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, *localFile);
        if (foundLocally) {
            if (caseDiffers(*localFile, *portalFile)) {
                type = CaseConflict;
            } else if (localFile->mUniqueId != FileUniqueId::ZERO_UNIQUE_ID || localFile->mDeleted) {
                if (!parentRetrieval && !FSUtils::isStub((root + "/" + localRelative).c_str()) &&
                    isLocalChange(portalFile, folder.get()))
                    return 0;
                otherFileAtPath = true;
            }
        } else {
            type = isFolderConflicted(folder.get(), portalFile->mPath, reader);
        }
    }
    if ((!foundLocally || localFile->mDeleted) && type != CaseConflict && type != SpecialFileConflict &&
        !portalFile->mDeleted && SyncFolderOps::exists(root, portalFile->getRelativeName()))
        type = VersionConflict;

    bool excluded = folder->isInExcludeFolders(portalFile->mPath, portalFile->mName);
    if (!excluded && portalFile->mDeleted && foundLocally)
        excluded = folder->isInExcludeFolders(localFile->mPath, localFile->mName);
    if (excluded)
        writer->insertToExcludeFilesTable(folderId, portalFile->mGuidDevice, portalFile->mGuidVersion,
                                          portalFile->mGvsnDevice, portalFile->mGvsnVersion, portalFile->mPath,
                                          portalFile->mName);
    else if (portalFile->mFileInfo.type != FSUtils::DIR_TYPE)
        excluded = mCloudSync->isInExcludeList(portalFile->mName, portalFile->mPath, portalFile->mName);
    if (excluded) {
        BACKUP_TRACE("File %s in exclude list", portalFile->mName.c_str());
        writer->updateFileSynced(folderId, portalFile->mGuidDevice, portalFile->mGuidVersion, FILE_SYNC_IN_SYNC,
                                 portalFile->mPath);
        mVersionConflictHandler.removeFileFromMap(FileVersion(portalFile->mGvsnDevice, portalFile->mGvsnVersion));
        if (update)
            mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsnDevice, portalFile->mGvsnVersion,
                                                        knowledge);
        return 0;
    }

    if (type == CaseConflict) return fail(ExceptionsTypes::CaseConflict, "File ignored - case conflict", RS_SYNC_FAILED);
    if (type == VersionConflict) return failVersion("File ignored - local change is not reflected in local DB yet");
    if (type == SpecialFileConflict) {
        if (portalFile->mDeleted) {
            mVersionConflictHandler.removeFileFromMap(FileVersion(portalFile->mGvsnDevice, portalFile->mGvsnVersion));
            mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsnDevice, portalFile->mGvsnVersion,
                                                        knowledge);
            return 0;
        }
        return fail(ExceptionsTypes::SystemSpecialFile, "File ignored - conflict with special system file",
                    RS_SYNC_FAILED);
    }

    if (!portalFile->mDeleted) {
        ExceptionsTypes::ExceptionType pathType = ExceptionsTypes::Temporary;
        std::vector<std::string> missing;
        if (!checkPathExists(folder.get(), portalFile->mPath, cloudFS, fileSync, managementStatus, pathType, missing,
                             files)) {
            std::string message = "Failed downloading parent folder ";
            if (!missing.empty()) message += missing.front();
            if (pathType == ExceptionsTypes::CaseConflict ||
                (pathType != ExceptionsTypes::VersionConflict &&
                 isFolderConflicted(folder.get(), portalFile->mPath, reader) == CaseConflict)) {
                pathType = ExceptionsTypes::CaseConflict;
                message = "Download file " + portalFile->mName + " failed. Conflict in path: " + portalFile->mPath;
                DlogFunc(DLOG_INFO, "Download file %s failed. Conflict in path: %s", portalFile->mName.c_str(),
                         portalFile->mPath.c_str());
            } else if (pathType != ExceptionsTypes::VersionConflict &&
                       pathType != ExceptionsTypes::SystemSpecialFile) {
                pathType = ExceptionsTypes::Temporary;
            }
            DlogFunc(DLOG_ERROR, "Download file %s failed. Path %s doesn't exist, excType=%d",
                     portalFile->mName.c_str(), portalFile->mPath.c_str(), static_cast<int>(pathType));
            return fail(pathType, message, RS_SYNC_FAILED);
        }
    }

    if (foundLocally && localFile->mDeleted) foundLocally = false;
    if (foundLocally && localFile->mUniqueId != FileUniqueId::ZERO_UNIQUE_ID && !portalFile->mDeleted &&
        pathChanged && !SyncFolderOps::exists(root, localFile->getRelativeName()))
        return failVersion("Rename File ignored - local change is not reflected in local DB yet (file is not in FS)");
    portalFile->mIsNew = !foundLocally;
    if (foundLocally && !skipStubCheck && FSUtils::isStub((root + "/" + localRelative).c_str()))
        startHandleStubThrowIfDownloading(portalFile);

    if (pathChanged) {
        if (portalFile->mName.compare(0, 14, ".zovra.deleted") == 0) {
            handleIt = true;
            return 0;
        }
        CloudFile target;
        if (reader->getLocalFile(folderId, portalFile->mPath, portalFile->mName, target) && !target.mDeleted &&
            !sameGuid(target, *localFile) && target.mUniqueId != FileUniqueId::ZERO_UNIQUE_ID) {
            if (caseDiffers(target, *portalFile))
                return fail(ExceptionsTypes::CaseConflict, "Rename failed - case conflict", RS_SYNC_FAILED);
            conflictText += " New file Conflict - file with the same name exists";
            const std::string targetRelative = portalFile->getRelativeName();
            if (SyncFolderOps::isDirectory(root, targetRelative)) {
                folder->saveCloudSyncKnowledge(writer);
                commitTransaction(files, folder.get());
                handleExistingFolder(folder.get(), targetRelative, portalFile, localFile, &target, knowledge, true,
                                     update, files);
                beginTransaction(files, folder.get());
                return 0;
            }
            if (SyncFolderOps::exists(root, targetRelative)) {
                BACKUP_TRACE("Local file %s exists, but there is no conflict. set version conflict",
                             portalFile->mName.c_str());
                return fail(ExceptionsTypes::VersionConflict, "file with the same name exists", RS_SYNC_FAILED);
            }
            writer->setFileDeleted(folderId, target.mPath, target.mName, FILE_SYNC_PENDING);
        }
    }
    handleIt = true;
    return 0;
}
