#pragma once
// Told by the download manager's thread when a task has ended (run,
// cancelled or refused); called on that thread.
class DownloadTaskCallback {
public:
    virtual ~DownloadTaskCallback() = default;
    virtual void taskFinished() = 0;
};
