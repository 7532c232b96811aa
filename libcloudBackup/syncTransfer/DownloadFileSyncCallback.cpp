/*
 * With a queue, the ended download's request goes to it for later recording; without one, the
 * result is recorded here before the call returns.
 */
#include "libcloudBackup/syncTransfer/DownloadFileSyncCallback.h"

#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"

void DownloadFileSyncCallback::taskFinished() {
    if (mQueue) {
        mTask->handOverResult(mRequest, mQueue);
        return;
    }
    DownloadFileTask_IF* task = mRequest->getTask();
    mTask->updateFileDownloaded(CloudSyncDownloadTask::downloadSucceeded(task), task, mWriter,
                                task->getSyncProgCallback());
}
