#pragma once
// The sync cache look-up the upload sender needs; the sync cache reader
// implements it. Called from the sender thread.
#include <string>

class SyncCacheReader_IF {
public:
    virtual ~SyncCacheReader_IF() = default;
    // False when the cache has no such file; value: its synced status.
    virtual bool getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                          int& value) = 0;
};
