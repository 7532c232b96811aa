#pragma once
// The base of every iterator over sync cache rows: no new iteration starts
// while a forced WAL checkpoint waits for the readers to leave the log
// (unless this thread already holds one, which the checkpoint would wait
// for), and the iterator counts as live in its thread until destroyed.
// The SyncCacheInfo must outlive the iterator.
#include "fileSync/CloudFilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

class SyncCacheBaseCloudFilesIterator : public CloudFilesIterator {
public:
    explicit SyncCacheBaseCloudFilesIterator(SyncCacheInfo& info);

private:
    struct WaitForCheckpoint {
        explicit WaitForCheckpoint(SyncCacheInfo& info) { info.waitForWalCheckpointIfNeeded(); }
    };
    WaitForCheckpoint mWaited;
    SyncCacheInfo::LiveIterator mLive;
};
