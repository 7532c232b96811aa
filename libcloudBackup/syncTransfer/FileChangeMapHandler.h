#pragma once
// Where a folder's change listener reports each changed item and, once a
// second and when the engine asks for it sooner, asks for the queued
// changes to be committed into the sync cache.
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
    // be null: the item is then read from disk. complete: the item was
    // whole when its event came (a file closed after writing, an item
    // moved in, a folder), so its change need not wait out the settle delay.
    virtual int insertFile(long long folderId, const std::string& dirPath, const std::string& name,
                           const std::string& fullName, FileUniqueId id, eFileChangeAction kind, long long eventNumber,
                           bool isDir, long long pairingKey, SyncCacheReader* reader, FSUtils::FileInfo* info,
                           bool complete) = 0;
    // The milliseconds after which queued changes may settle before the
    // next second's commit, or -1 when that commit will do.
    virtual int handleFileChangesMap(long long folderId, long long unused, SyncCacheReader* reader) = 0;
};
