#pragma once
// The sync engine's answers about a downloaded file whose local version
// changed meanwhile. Any thread; the handler takes its own locks.
#include "common/FSUtils.h"
#include "fileSync/SyncProgCallback.h"

#include <string>

class CloudFile;
class CloudFS;
class FileSync;
class FolderData_IF;
class ManagementStatus;
class SyncKnowledge_IF;

class FileConflictHandler {
public:
    virtual ~FileConflictHandler() = default;

    // RS_SYNC_FAILED drops the download (its folder is no longer synced);
    // otherwise proceed tells whether to go on, and conflictName (when not
    // empty) that the local file is in conflict. status is the one the
    // FileSync's owner gave it, or null. parentRetrieval: the file is fetched
    // as the parent of a requested one, so its folder's records stay as they
    // are. foundLocally tells whether the sync cache holds a record of the
    // file, which is then in newRecord.
    virtual int handleConflicts(long long folderId, CloudFile& cloudFile, CloudFS* client, FileSync* fileSync,
                                ManagementStatus* status, SyncKnowledge_IF* knowledge, bool parentRetrieval,
                                bool& proceed, std::string& conflictName, bool& foundLocally,
                                CloudFile& newRecord) = 0;
    virtual void createConflictedFile(CloudFile& newRecord, FolderData_IF* folderData, const std::string& path,
                                      SyncKnowledge_IF* knowledge) = 0;
    // Moves another local file that took the name aside; nothing by default.
    virtual void renameToConflictedFile(CloudFile&, FolderData_IF*, const std::string&, SyncKnowledge_IF*) {}
    // False when the conflicted local file could not be deleted.
    virtual bool deleteConflictedFile(CloudFile& newRecord, FolderData_IF* folderData, long long folderId,
                                      SyncKnowledge_IF* knowledge, bool passOn) = 0;
    // True when the local file changed after oldCloudFile was recorded;
    // info may be updated.
    virtual bool isFileSystemMoreUpdated(const std::string& fullName, FSUtils::FileInfo& info,
                                         CloudFile* oldCloudFile) = 0;
};
