#pragma once
// What the sync cache asks of the sync engine: reset the cache after the
// file was found damaged, and note a changed item. Called on whichever
// thread runs the cache operation; the engine must not call back into the
// writer from these.
#include <string>

class CloudSyncHandler {
public:
    virtual ~CloudSyncHandler() = default;
    virtual void handleResetCloudSync() = 0;
    virtual void addFileToUpdateList(long long folderId, const std::string& path) = 0;
};
