#pragma once
// Told by a folder's change listener when events were lost: the folder's
// tree must be scanned again. Implemented by the sync engine; any thread.
#include <string>

class FileChangeOverflowHandler {
public:
    virtual ~FileChangeOverflowHandler() = default;
    virtual void handleOverflow(long long folderId) = 0;
    virtual void restartCloudSyncAndPerformFullScan(long long folderId, const std::string& reason) = 0;
};
