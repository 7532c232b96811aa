#pragma once
// The sync engine's answers about a downloaded file whose local version
// changed meanwhile. Any thread; the handler takes its own locks.
#include "common/FSUtils.h"
#include "fileSync/ConflictCheck.h"
#include "fileSync/ConflictVerdict.h"
#include "fileSync/SyncProgCallback.h"

#include <string>

class FolderData_IF;
class SyncKnowledge_IF;

class FileConflictHandler {
public:
    virtual ~FileConflictHandler() = default;

    // RS_SYNC_FAILED drops the download (its folder is no longer synced);
    // otherwise verdict.handleIt tells whether to go on.
    virtual int handleConflicts(const ConflictCheck& check, SyncKnowledge_IF* knowledge, ConflictVerdict& verdict) = 0;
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
