#pragma once
// Where a folder's change listener reports each changed item and, once a
// second, asks for the queued changes to be committed into the sync cache.
// Implemented by the sync engine; called on the listener's own thread with
// the listener's own cache reader.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"
#include "libcloudBackup/syncTransfer/eFileChangeAction.h"

#include <string>

class SyncCacheReader;

class FileChangeMapHandler {
public:
    virtual ~FileChangeMapHandler() = default;
    // pairingKey: equal on the two halves of one move (0: none). info may
    // be null: the item is then read from disk.
    virtual int insertFile(long long folderId, const std::string& dirPath, const std::string& name,
                           const std::string& fullName, FileUniqueId id, eFileChangeAction kind, long long eventNumber,
                           bool isDir, long long pairingKey, SyncCacheReader* reader, FSUtils::FileInfo* info) = 0;
    virtual int handleFileChangesMap(long long folderId, long long unused, SyncCacheReader* reader) = 0;
};
