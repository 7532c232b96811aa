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
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/FolderData.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"

#include <memory>

std::vector<std::string> CloudSyncDownloadTask::checkPathExistsInDB(const std::string& path, FolderData* folder,
                                                                    SyncCacheReader* reader) {
    std::vector<std::string> missing;
    std::string prefix;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        CloudFile record;
        const bool found = reader->getLocalFile(folder->getFolderId(), prefix, component, record);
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

ConflictType CloudSyncDownloadTask::isFolderConflicted(FolderData* folder, const std::string& path,
                                                       SyncCacheReader* reader, FSUtils::FileInfo& info) {
    if (path.empty()) return NoConflict;
    std::string parent, name;
    LocalFS::parseRelPathToCloudDirSepPathAndName(path, parent, name);
    CloudFile record;
    if (reader->getLocalFile(folder->getFolderId(), parent, name, record) &&
        (record.mName != name || record.mPath != parent))
        return CaseConflict;
    const std::string root = localRoot(folder);
    if (SyncFolderOps::isSafeRelative(path) && SyncFolderOps::exists(root, path) &&
        FSUtils::getFileInfo((root + "/" + path).c_str(), info, false, false) &&
        !fileExistsInSameCase(root + "/" + path))
        return CaseConflict;
    FileSystemMonitor* monitor = mCloudSync->getFileSystemMonitor();
    if (monitor && monitor->isFolderInSpecialFileConflict(folder->getFolderId(), path) != 0) return SpecialFileConflict;
    return NoConflict;
}

ConflictType CloudSyncDownloadTask::isFolderConflicted(FolderData* folder, const std::string& path,
                                                       SyncCacheReader* reader) {
    FSUtils::FileInfo info;
    return isFolderConflicted(folder, path, reader, info);
}

bool CloudSyncDownloadTask::checkPathExists(FolderData* folder, const std::string& path, CloudFS* cloudFS,
                                            FileSync* fileSync, ManagementStatus* status,
                                            ExceptionsTypes::ExceptionType& type, std::vector<std::string>& missing,
                                            SyncCacheDownloadFiles* files) {
    BACKUP_TRACE("Checking path %s exists", path.c_str());
    if (path.empty()) return true;
    SyncCacheReader* reader = files->getReader();
    try {
        FSUtils::FileInfo info;
        if (isFolderConflicted(folder, path, reader, info) != NoConflict) return false;
        if (info.type == FSUtils::DIR_TYPE) return true;
        missing = checkPathExistsInDB(path, folder, reader);
        if (missing.empty()) return true;
        if (isOnTransactionThread()) {
            restartTransaction(files, folder);
            missing = checkPathExistsInDB(path, folder, reader);
            if (missing.empty()) return true;
        }
        DlogFunc(DLOG_INFO, "checkPathExists: Trying to retrieve missing directories in path %s", path.c_str());
        if (!cloudFS) throw Exception("no portal connection");
        SyncKnowledge knowledge;
        std::unique_ptr<CloudFS::FilesIterator> records(
            cloudFS->getSyncCloudFile(folder->getFolderId(), missing, knowledge));
        while (records->nextImpl()) {
            CloudFile record = *records->getCloudFile();
            ExceptionsRangeMap handled;
            handleFile(folder->getFolderId(), &record, cloudFS, fileSync, status, knowledge, &handled, true, files);
            if (handled.isExists(record.mGvsnDevice, record.mGvsnVersion, type)) return false;
            if (!record.mPath.empty()) {
                if (isFolderConflicted(folder, record.mPath, reader) != NoConflict) return false;
            } else if (record.mFileInfo.type == FSUtils::DIR_TYPE) {
                if (isFolderConflicted(folder, record.mName, reader) != NoConflict) return false;
            }
        }
        restartTransaction(files, folder);
        missing = checkPathExistsInDB(path, folder, reader);
        return missing.empty();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed checking path exist, for path %s. Error: %s", path.c_str(), e.what());
        return false;
    }
}

void CloudSyncDownloadTask::handleExistingFolder(FolderData* folder, const std::string& targetPath,
                                                 CloudFile* portalFile, const CloudFile* localFile,
                                                 const CloudFile* targetRecord, SyncKnowledge& knowledge,
                                                 bool portalWins, bool updateKnowledge,
                                                 SyncCacheDownloadFiles* files) {
    (void)folder;
    (void)targetPath;
    (void)portalFile;
    (void)localFile;
    (void)targetRecord;
    (void)knowledge;
    (void)portalWins;
    (void)updateKnowledge;
    (void)files;
    throw Exception("handleExistingFolder: merging folders is not available");
}
