#pragma once
// Where a folder's change listener reports each changed item and, once a
// second and when the engine asks for it sooner, asks for the queued
// changes to be committed into the sync cache.
// Implemented by the sync engine; called on the listener's own thread with
// the listener's own cache reader.
#include "common/FSUtils.h"
#include "libcloudBackup/syncTransfer/FileChangeEvent.h"

class SyncCacheReader;

class FileChangeMapHandler {
public:
    virtual ~FileChangeMapHandler() = default;
    // info may be null: the item is then read from disk.
    virtual int insertFile(long long folderId, const FileChangeEvent& event, SyncCacheReader* reader,
                           FSUtils::FileInfo* info) = 0;
    // The milliseconds after which queued changes may settle before the
    // next second's commit, or -1 when that commit will do.
    virtual int handleFileChangesMap(long long folderId, long long unused, SyncCacheReader* reader) = 0;
};
