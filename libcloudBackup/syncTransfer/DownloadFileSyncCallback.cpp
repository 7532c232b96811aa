#include "libcloudBackup/syncTransfer/DownloadFileSyncCallback.h"

#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"

void DownloadFileSyncCallback::taskFinished() {
    DownloadFileTask_IF* task = mRequest->getTask();
    const bool succeeded = task->getResult() == 0 && task->getException() == nullptr;
    mTask->updateFileDownloaded(succeeded, task, mWriter, task->getSyncProgCallback());
    if (mQueue) mQueue->push(mRequest);
}
