#pragma once
// The last conflict check of a synced file's download, just before the
// downloaded file is put in place: runs the strategy's conflict check again,
// keeps the local version aside when the contents differ, and drops the
// local file when they are identical.
// Ownership: everything is borrowed from the download that owns this object
// and outlives it. Threads: the download's thread only.
#include "fileSync/eOverwriteMode.h"

#include <string>

class CloudFile;
class CloudFS;
class File;
class FileConflictHandler;
class FileSync;
class FolderData_IF;
class ManagementStatus;
class PortalSyncKnowledge;

class PendingFileConflictHandler {
public:
    PendingFileConflictHandler(FileConflictHandler* handler, ManagementStatus* status, FileSync* fileSync,
                               PortalSyncKnowledge* knowledge, FolderData_IF* folder, bool updateKnowledge);
    virtual ~PendingFileConflictHandler() = default;

    // 0: put the download in place; RS_SYNC_FAILED: the folder is not
    // synced; 6: the portal's version is not to be written (the check said
    // so, or the overwrite mode keeps the local file). chunkRequested: some chunk had
    // to come from the portal, so the contents differ. Throws Exception
    // "Could not delete local file on conflict" when an identical local file
    // of another identity cannot be deleted, and what the strategy throws for
    // a failed copy.
    int handleConflicts(long long folderId, CloudFile* cloudFile, CloudFS* cloudFS, File* localFile,
                        eOverwriteMode mode, bool chunkRequested);
    bool isConflictDropped() const { return mConflictDropped; }

private:
    FileConflictHandler* mHandler;
    ManagementStatus* mStatus;
    FileSync* mFileSync;
    PortalSyncKnowledge* mKnowledge;
    FolderData_IF* mFolder;
    bool mUpdateKnowledge;
    bool mConflictDropped = false;
};
