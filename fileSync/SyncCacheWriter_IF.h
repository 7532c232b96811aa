#pragma once
// The sync cache update the upload commit needs; the sync cache writer
// implements it and hands out its reader. Called from the commit thread.
#include "fileSync/FileGuid.h"
#include "fileSync/eFileSyncStatus.h"

#include <string>
#include <vector>

class SyncCacheReader_IF;

// A file whose commit the portal answered, to be marked synced: by the
// version uploaded, so that a newer local version stays unsynced. path is
// the folder-relative directory.
struct SyncedFile {
    long long folderId;
    FileVersion gvsn;
    std::string path;
    std::string name;
};

class SyncCacheWriter_IF {
public:
    virtual ~SyncCacheWriter_IF() = default;
    // Sets the status of the row of the GUID (a tombstone too) and reports
    // path to the engine's list of changed items.
    virtual void updateFileSynced(long long folderId, const FileGuid& guid, eFileSyncStatus status,
                                  const std::string& path) = 0;
    // Marks the live row of every file's version synced in one transaction,
    // then reports their paths; a row that holds another version by now is
    // left as it is. All or nothing: a failure rolls back and raises.
    virtual void updateFilesSynced(const std::vector<SyncedFile>& files) = 0;
    // Not owned; lives as long as the writer.
    virtual SyncCacheReader_IF* getReader() = 0;
};
