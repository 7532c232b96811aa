#pragma once
// What the engine's command users outside it ask of it to stop syncing a
// folder. Implemented by CloudSync; main thread.
#include "db/DataSet.h"

class RequestGenerator {
public:
    virtual ~RequestGenerator() = default;
    // The folder named by "folderID" (or "path") of a command's parameters;
    // -1 for none.
    virtual long long getFolderID(DataSet* params) const = 0;
    // Stops syncing the folder: its entry ("SyncedFolderEntry"), or the
    // null data set when it is not synced.
    virtual DataSet stopSyncingFolderHandler(long long folderId) = 0;
};
