#pragma once
// One download on its way from the manager that ran it to the results
// thread: owns its task, which goes with it.
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"

#include <memory>

class DownloadRequest {
public:
    explicit DownloadRequest(DownloadFileTask_IF* task) : mTask(task) {}
    virtual ~DownloadRequest() = default;
    DownloadRequest(const DownloadRequest&) = delete;
    DownloadRequest& operator=(const DownloadRequest&) = delete;

    DownloadFileTask_IF* getTask() const { return mTask.get(); }

private:
    std::unique_ptr<DownloadFileTask_IF> mTask;
};
