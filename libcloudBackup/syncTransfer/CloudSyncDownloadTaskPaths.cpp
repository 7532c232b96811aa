// Before a change is applied its parent folders must exist locally under
// the portal's spelling: the checks, and the retrieval of missing parents
// from the portal.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/Dlog.h"
#include "common/LocalFS.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/SyncConflictRules.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

// Makes sure that the folders above a change are known locally, and merges one local folder into
// another. checkPathExists first looks for conflicts on disk and in the database, then collects
// the unrecorded levels, fetches their records from the portal, passes them to handleFile and
// reads the database again for the verdict. handleExistingFolder has copyFilesFromFolder move the
// old folder's items, recursing where both sides hold a folder, and then settles the target's row
// and the sync knowledge. In a merge the disk is renamed before the row is changed. Merge errors
// are thrown as Exception, while checkPathExists turns them into false.
std::vector<std::string> CloudSyncDownloadTask::checkPathExistsInDB(const std::string& path, TransferFolder* folder,
                                                                    SyncCacheReader* reader) {
    std::vector<std::string> missing;
    std::string prefix;
    size_t start = 0;
    // Each turn handles one component and looks it up under the prefix before it. For "a/b/c" the
    // lookups are "a" under the empty prefix, "b" under "a" and "c" under "a/b". If only "a" is
    // recorded, the result is "a/b", "a/b/c", so parents come before their children.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        CloudFile record;
        const bool found = reader->getLocalFile(folder->getFolderId(), prefix, component, record);
        // The parent prefix is saved before the component is appended, because the record's mPath
        // has to be compared with the parent and not with the full path.
        const std::string oldPrefix = prefix;
        prefix = prefix.empty() ? component : prefix + "/" + component;
        // A record under another letter case counts as missing.
        if (!found || record.mDeleted || record.mFileInfo.type != FSUtils::DIR_TYPE || record.mName != component ||
            record.mPath != oldPrefix)
            missing.push_back(prefix);
        if (end == path.size()) break;
    }
    return missing;
}

// Tests the spelling in the database first, then the spelling on disk, then the monitor's special
// file conflicts. info is filled by the disk lookup alone: after an empty path or a database
// conflict it is as the caller passed it. A caller that gets NoConflict can read info.type to see
// whether the folder is on disk.
ConflictType CloudSyncDownloadTask::isFolderConflicted(TransferFolder* folder, const std::string& path,
                                                       SyncCacheReader* reader, FSUtils::FileInfo& info) {
    if (path.empty()) return NoConflict;
    std::string parent, name;
    LocalFS::parseRelPathToCloudDirSepPathAndName(path, parent, name);
    CloudFile record;
    // The lookup can return a row whose spelling differs from the request. Asking for "Docs/a" and
    // getting a row with mPath "docs" and mName "a" is a case conflict. No row at all is no
    // conflict.
    if (getParentFolderRow(folder->getFolderId(), path, reader, record) &&
        (record.mName != name || record.mPath != parent))
        return CaseConflict;
    const std::string root = localRoot(folder);
    if (SyncFolderOps::fileInfo(root, path, info, FSUtils::XATTR_NONE) && !fileExistsInSameCase(root, path))
        return CaseConflict;
    FileSystemMonitor* monitor = mCloudSync->getFileSystemMonitor();
    // Without a monitor this check is skipped, and a nonzero answer counts as a conflict.
    if (monitor && monitor->isFolderInSpecialFileConflict(folder->getFolderId(), path) != 0) return SpecialFileConflict;
    return NoConflict;
}

// Reads a folder's row, reusing rows kept in mFeedParentRows during a transaction. The kept rows
// are used only on the transaction thread, with the store open and a transaction counted; other
// callers read the database each time.
bool CloudSyncDownloadTask::getParentFolderRow(long long folderId, const std::string& path, SyncCacheReader* reader,
                                               CloudFile& row) {
    const bool kept = isOnTransactionThread() && mFeedParentRows.isOpen() && mBeginTransactionCounter > 0;
    if (kept) {
        if (const CloudFile* held = mFeedParentRows.find(folderId, path)) {
            row = *held;
            return true;
        }
    }
    std::string parent, name;
    LocalFS::parseRelPathToCloudDirSepPathAndName(path, parent, name);
    // Misses are not kept, so a folder whose row is written later is found by the next call.
    if (!reader->getLocalFile(folderId, parent, name, row)) return false;
    if (kept) mFeedParentRows.keep(folderId, path, row);
    return true;
}

// For callers that need the verdict without the disk information.
ConflictType CloudSyncDownloadTask::isFolderConflicted(TransferFolder* folder, const std::string& path,
                                                       SyncCacheReader* reader) {
    FSUtils::FileInfo info;
    return isFolderConflicted(folder, path, reader, info);
}

// Returns true when the folder is on disk or each level of path has a usable row, after asking the
// portal if needed. missing is written only once the database has been consulted, and then holds
// the last list computed, also on failure. clearParent carries disk information the caller already
// has and replaces the conflict check.
bool CloudSyncDownloadTask::checkPathExists(TransferFolder* folder, const std::string& path, CloudFS* cloudFS,
                                            FileSync* fileSync, ManagementStatus* status,
                                            ExceptionsTypes::ExceptionType& type, std::vector<std::string>& missing,
                                            SyncCacheDownloadFiles* files, const FSUtils::FileInfo* clearParent) {
    BACKUP_TRACE("Checking path %s exists", path.c_str());
    if (path.empty()) return true;
    SyncCacheReader* reader = files->getReader();
    try {
        FSUtils::FileInfo info;
        if (clearParent)
            info = *clearParent;
        else if (isFolderConflicted(folder, path, reader, info) != NoConflict)
            return false;
        // A directory on disk settles the matter without a look at its rows.
        if (info.type == FSUtils::DIR_TYPE) return true;
        missing = checkPathExistsInDB(path, folder, reader);
        // Rows for each level are enough here, even though the disk lookup did not report a
        // directory.
        if (missing.empty()) return true;
        // On the transaction thread the rows are read once more after a restart, and the portal is
        // asked only if levels are still missing.
        if (isOnTransactionThread()) {
            restartTransaction(files, folder);
            missing = checkPathExistsInDB(path, folder, reader);
            if (missing.empty()) return true;
        }
        DlogFunc(DLOG_INFO, "checkPathExists: Trying to retrieve missing directories in path %s", path.c_str());
        // The throw is caught at the end of this method, so the caller sees false with missing
        // still filled.
        if (!cloudFS) throw Exception("no portal connection");
        SyncKnowledge knowledge;
        // The iterator is owned here and released on each way out, including the early returns in
        // the loop.
        std::unique_ptr<CloudFS::FilesIterator> records(
            cloudFS->getSyncCloudFile(folder->getFolderId(), missing, knowledge));
        while (records->nextImpl()) {
            CloudFile record = *records->getCloudFile();
            // A new map for each record means that the test after handleFile sees only what that
            // record left behind. If its version is listed, the path cannot be completed and the
            // remaining records are skipped.
            ExceptionsRangeMap handled;
            handleFile(folder->getFolderId(), &record, cloudFS, fileSync, status, knowledge, &handled, true, files);
            if (handled.isExists(record.mGvsn.device, record.mGvsn.version, type)) return false;
            // For a record below the top level its parent folder is tested, for a folder at the
            // top level the folder itself. A file at the top level has no folder to test.
            if (!record.mPath.empty()) {
                if (isFolderConflicted(folder, record.mPath, reader) != NoConflict) return false;
            } else if (record.mFileInfo.type == FSUtils::DIR_TYPE) {
                if (isFolderConflicted(folder, record.mName, reader) != NoConflict) return false;
            }
        }
        // handleFile's work is not taken as proof: the verdict is a new database read after the
        // restart.
        restartTransaction(files, folder);
        missing = checkPathExistsInDB(path, folder, reader);
        return missing.empty();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed checking path exist, for path %s. Error: %s", path.c_str(), e.what());
        return false;
    }
}

// Merges the old folder named by localFile into targetPath and settles the rows. The merge is
// skipped when the old row is deleted or the disk has no folder there, yet the version, row and
// knowledge steps still run.
void CloudSyncDownloadTask::handleExistingFolder(TransferFolder* folder, const std::string& targetPath,
                                                 CloudFile* portalFile, const CloudFile* localFile,
                                                 const CloudFile* targetRecord, SyncKnowledge& knowledge,
                                                 bool portalWins, bool updateKnowledge,
                                                 SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    const std::string oldPath = localFile->getRelativeName();
    SyncCacheWriter* writer = files->getWriter();
    // Set only when the old path was found on disk as something other than a regular file. It
    // decides whether there is an old folder to remove at the end.
    bool oldIsFolder = false;
    if (localFile->mDeleted) {
        DlogFunc(DLOG_ERROR, "handleExistingFolder (folderID=%lld) was called for a deleted folder %s", folderId,
                 oldPath.c_str());
    } else {
        struct stat info;
        const bool there = SyncFolderOps::stat(root, oldPath, info);
        if (!there || S_ISREG(info.st_mode)) {
            DlogFunc(DLOG_ERROR, "Folder %s (folderID=%lld) info in DB doesn't match FS (type=%d)", oldPath.c_str(),
                     folderId, there ? static_cast<int>(FSUtils::FILE_TYPE) : static_cast<int>(FSUtils::NO_INFO));
        } else {
            oldIsFolder = true;
            BACKUP_TRACE("copyFilesFromFolder (folderID=%lld): Moving files from: %s to: %s", folderId,
                         oldPath.c_str(), targetPath.c_str());
            copyFilesFromFolder(folder, targetPath, oldPath, knowledge, files);
        }
    }
    mVersionConflictHandler.removeFileFromMap(portalFile->mGvsn);
    if (portalWins) {
        // The target's old row is removed before the portal's is inserted for the same place. The
        // new row takes its unique id from what now stands at targetPath, so this has to follow
        // the merge.
        writer->deleteFileFromFilesByName(folderId, targetRecord->mPath, targetRecord->mName);
        writer->insertCloudFileToFilesTable(folderId, portalFile, SyncFolderOps::uniqueId(root, targetPath), nullptr,
                                            FILE_SYNC_IN_SYNC, folder->isExtendedAttributesEnabled());
    }
    // The version is recorded as known only after the merge and the row changes. An Exception
    // thrown in the merge leaves the knowledge without it.
    if (updateKnowledge) mCloudSync->updateCloudSyncKnowledgeSuccess(folderId, portalFile->mGvsn, knowledge);
    // Attributes of "0" are not applied to the disk.
    if (portalWins && portalFile->mAttributes != "0") setLocalFileMetaData(folder, targetPath, portalFile);
    // Removes the old folder only when the merge left it empty.
    if (oldIsFolder) SyncFolderOps::remove(root, oldPath);
}

// Moves the recorded items of srcPath into destPath, one level per call. With "old" and "new" as
// the two paths, "old/a.txt" becomes "new/a.txt" when no live row holds that name in the target.
void CloudSyncDownloadTask::copyFilesFromFolder(TransferFolder* folder, const std::string& destPath,
                                                const std::string& srcPath, SyncKnowledge& knowledge,
                                                SyncCacheDownloadFiles* files) {
    const long long folderId = folder->getFolderId();
    const std::string root = localRoot(folder);
    SyncCacheReader* reader = files->getReader();
    SyncCacheWriter* writer = files->getWriter();
    // The listing is completed and the directory closed before anything is moved. The renames
    // below therefore do not disturb the reading, and the recursion does not hold one open
    // directory per level.
    std::vector<std::pair<std::string, bool>> entries;
    {
        std::unique_ptr<TargetFolder> source;
        try {
            source = std::make_unique<TargetFolder>(root, srcPath, false);
        } catch (const Exception& e) {
            throw Exception("copyFilesFromFolder: " + std::string(e.what()));
        }
        DIR* dir = ::opendir(source->boundPath().c_str());
        if (!dir) throw Exception("copyFilesFromFolder: cannot list " + srcPath);
        while (struct dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info;
            // The flag tells whether the entry is a directory, and an entry that cannot be
            // examined counts as not being one.
            entries.emplace_back(name, source->stat(name, info) && S_ISDIR(info.st_mode));
        }
        ::closedir(dir);
    }
    SyncConflictRules::Settings settings;
    settings.portalAlwaysWins = mCloudSync->shouldPortalAlwaysWin();
    settings.portalWinsInConflict = mCloudSync->shouldPortalWinInConflict();
    settings.portalWinsInFolderConflict = mCloudSync->shouldPortalWinInFolderConflict();
    for (const auto& [name, isFolder] : entries) {
        // A stop leaves the remaining items in the source folder, with their rows still pointing
        // there.
        if (mCloudSync->shouldTerm()) break;
        CloudFile source;
        // Items without a live row are not moved and stay in the source folder, which then is not
        // empty.
        if (!reader->getLocalFile(folderId, srcPath, name, source) || source.mDeleted) continue;
        const std::string destItem = destPath.empty() ? name : destPath + "/" + name;
        const std::string srcItem = srcPath.empty() ? name : srcPath + "/" + name;
        CloudFile dest;
        // A deleted row in the target does not occupy the name, so the item is moved as if nothing
        // were there.
        const bool destFound = reader->getLocalFile(folderId, destPath, name, dest) && !dest.mDeleted;
        if (!destFound) {
            renameFileAndUpdateDB(writer, folder, srcItem, destItem, srcPath, destPath, name, isFolder);
        } else if (isFolder && dest.mFileInfo.type == FSUtils::DIR_TYPE) {
            // Both sides are folders, so their contents are merged first. The target's row is then
            // replaced by one with the source's guid, version, spelling and status, but with the
            // target's path and the unique id of the folder that remains on disk.
            copyFilesFromFolder(folder, destItem, srcItem, knowledge, files);
            writer->deleteFileFromFilesByName(folderId, dest.mPath, dest.mName);
            writer->insertToFilesTable(folderId, source.mGuid, source.mGvsn,
                                       {dest.mPath, source.mName, SyncFolderOps::uniqueId(root, destItem),
                                        source.mAttributes, false, source.mModifiedDate},
                                       source.mSyncStatus, folder->isExtendedAttributesEnabled());
            SyncFolderOps::remove(root, srcItem);
        } else if (folder->getIsReadOnly() || SyncConflictRules::fileChooser(&dest, &source, settings) == 1) {
            if (folder->getIsReadOnly())
                BACKUP_TRACE("conflictResolution: conflict in file '%s' in a Read-Only folder ==> choosing Portal's "
                             "version",
                             source.mName.c_str());
            // The target's item is set aside first because the source item is about to take its
            // name. The same branch serves a file meeting a folder, since only two folders are
            // merged.
            mConflictHandler->getRenameHandler()->createConflictedFile(dest, folder, dest.mPath, &knowledge);
            renameFileAndUpdateDB(writer, folder, srcItem, destItem, srcPath, destPath, name, isFolder);
        } else {
            // Here the target's item keeps the name, and the source item becomes the conflicted
            // copy, placed by the target's path.
            mConflictHandler->getRenameHandler()->createConflictedFile(source, folder, dest.mPath, &knowledge);
        }
    }
}

// Renames on disk first and updates the row only on success. A refused rename throws with the
// database unchanged, which also ends the merge that called it. Note that updateFilePathRecursive
// takes the new folder before the old one.
bool CloudSyncDownloadTask::renameFileAndUpdateDB(SyncCacheWriter* writer, TransferFolder* folder,
                                                  const std::string& fromPath, const std::string& toPath,
                                                  const std::string& fromFolder, const std::string& toFolder,
                                                  const std::string& name, bool isFolder) {
    const eFileSystemRC rc = SyncFolderOps::rename(localRoot(folder), fromPath, toPath);
    if (rc != FS_RC_SUCCESS)
        throw Exception("renameFileAndUpdateDB: rename file " + fromPath +
                        " failed - error: " + std::to_string(static_cast<int>(rc)));
    return writer->updateFilePathRecursive(folder->getFolderId(), toFolder, fromFolder, name, isFolder);
}
