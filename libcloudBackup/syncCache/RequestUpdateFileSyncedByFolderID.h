#pragma once
// Moves the live files of a folder from one sync status to another in the
// background (a folder that became read-only, or writable again). Reader
// and writer are borrowed and must outlive the request.
#include "fileSync/eFileSyncStatus.h"
#include "libagent/IRequestInQueue.h"

class SyncCacheReader;
class SyncCacheWriter;

class RequestUpdateFileSyncedByFolderID : public IRequestInQueue {
public:
    RequestUpdateFileSyncedByFolderID(SyncCacheReader* reader, SyncCacheWriter* writer, long long folderId,
                                      eFileSyncStatus newStatus, eFileSyncStatus oldStatus)
        : mReader(reader), mWriter(writer), mFolderId(folderId), mNewStatus(newStatus), mOldStatus(oldStatus) {}
    int execute() override;

private:
    SyncCacheReader* mReader;
    SyncCacheWriter* mWriter;
    long long mFolderId;
    eFileSyncStatus mNewStatus;
    eFileSyncStatus mOldStatus;
};
