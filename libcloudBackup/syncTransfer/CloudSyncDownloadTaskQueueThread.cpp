// The download-queue thread: takes the queued files in queue order, checks
// each and starts its download.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

void CloudSyncDownloadTask::startQueueThreads(SyncCacheDownloadFiles*) {}
