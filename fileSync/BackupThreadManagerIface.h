#pragma once
// What the upload threads of a backup run need of the backup thread
// manager, which the backup module implements: the start lock it holds
// until every thread of a run is started, the finish reports and the
// failed-file counters. Called from the sender and commit threads.
#include <mutex>
#include <string>

class BackupThreadManagerIface {
public:
    virtual ~BackupThreadManagerIface() = default;

    virtual std::mutex& getStartLock() = 0;
    // permanent: the portal refused for good, no retry of the run.
    virtual void setThreadFinished(int status, const std::string& message, bool permanent) = 0;
    // The run is retried once the portal is back.
    virtual void setThreadFinishedWithRetry(int status, const std::string& message) = 0;
    virtual void incrementFailedLocalFiles() = 0;
    virtual void incrementFailedFiles() = 0;
};
