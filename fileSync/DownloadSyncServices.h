#pragma once
// What a download into a synced folder consults that a restore does not:
// the folder, its conflict strategy, the changes listed while the file came
// down and the portal's knowledge. All borrowed for one download; a restore
// leaves folderData null and consults none of them.
class ChangedFileHandler;
class FileConflictHandler;
class FolderData_IF;
class SyncKnowledge_IF;

struct DownloadSyncServices {
    FolderData_IF* folderData = nullptr;
    FileConflictHandler* conflictHandler = nullptr;
    ChangedFileHandler* changedHandler = nullptr;
    SyncKnowledge_IF* knowledge = nullptr;
    // A local file the conflict strategy deletes has its deletion recorded
    // in the knowledge too.
    bool updateKnowledge = false;
};
