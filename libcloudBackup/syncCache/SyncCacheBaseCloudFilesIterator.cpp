/*
 * Waits out a pending checkpoint before the iterator counts as live.
 */
#include "libcloudBackup/syncCache/SyncCacheBaseCloudFilesIterator.h"

SyncCacheBaseCloudFilesIterator::SyncCacheBaseCloudFilesIterator(SyncCacheInfo& info) : mWaited(info), mLive(info) {}
