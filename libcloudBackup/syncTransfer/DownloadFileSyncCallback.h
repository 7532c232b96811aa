#pragma once
// Ends one download of the sync download side: hands a background
// download's request to the results thread, which records it with the
// others of its batch, and records an on-demand one through the task. Nothing it holds is owned; the manager that ran the
// download owns the callback and calls taskFinished once, on its thread.
#include "libcloudBackup/syncTransfer/DownloadTaskCallback.h"

class CloudSyncDownloadTask;
class DownloadRequest;
class DownloadRequestsQueue;
class SyncCacheWriter;

class DownloadFileSyncCallback : public DownloadTaskCallback {
public:
    // queue: null for an on-demand download, whose caller keeps the request.
    DownloadFileSyncCallback(DownloadRequest* request, DownloadRequestsQueue* queue, SyncCacheWriter* writer,
                             CloudSyncDownloadTask* task)
        : mRequest(request), mQueue(queue), mWriter(writer), mTask(task) {}
    void taskFinished() override;

private:
    DownloadRequest* mRequest;
    DownloadRequestsQueue* mQueue;
    SyncCacheWriter* mWriter;
    CloudSyncDownloadTask* mTask;
};
