#pragma once
// The synced folder a download belongs to and what the download consults
// there: the folder's data, the conflict strategy, the sync cache's reader
// (the changes listed while the file comes down) and the portal's knowledge.
// folderData null: a restore, which consults none of them. Borrowed, but
// for the knowledge holder (below).
class FileConflictHandler;
class FolderData_IF;
class PlacedFiles;
class PortalSyncKnowledgeData;
class SyncCacheReader;

struct SyncedFolderDownload {
    FolderData_IF* folderData = nullptr;
    FileConflictHandler* conflictHandler = nullptr;
    SyncCacheReader* reader = nullptr;
    // A shared holder carries one reference the caller took for the task
    // that takes this value; a dummy one becomes that task's own.
    PortalSyncKnowledgeData* knowledge = nullptr;
    // A local file the conflict strategy deletes has its deletion recorded
    // in the knowledge too.
    bool updateKnowledge = false;
    // Where a placed file is told to the folder's change listener; null:
    // nobody listens.
    PlacedFiles* placedFiles = nullptr;
};
