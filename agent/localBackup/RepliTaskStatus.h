#pragma once
// Progress and outcome of one local backup or restore run: the counters the
// rsync child's messages fill, the run status and its text, and the retry
// counters carried across the attempts of a run. Embedded in CBackupTask;
// main loop only.
#include "db/DataSet.h"
#include "libagent/TaskEnums.h"
#include "libmodules/LogEnums.h"

#include <cstdint>
#include <string>

// Run statuses of the local task beside the shared ones.
enum : E_TaskRunningStatus {
    TASK_STATUS_RETRY_WAIT = 3,
    TASK_STATUS_TOO_MANY = 4,
    TASK_STATUS_STOPPING = 7,
};

class RepliTaskStatus {
public:
    // Zeroes the attempt's counters and flags and the sync id; the run
    // status, message, retry counters and earlier attempts stay.
    void clear();
    // 100 once finished, 0 while collecting; else the synced share of the
    // total, whose size is first raised to the bytes done (at least 1).
    int getPercentage();
    // A "ReplicationTaskResult" object; statusText receives the run's text.
    DataSet getResultDS(bool inProgress, bool isRestore, std::string& statusText) const;

    static int resultCode(E_TaskRunningStatus status, bool retryable);

    E_TaskRunningStatus mRunStatus = 0;
    std::string mMessage;
    int32_t mRetryCount = 0;
    int32_t mMaxRetries = 3;
    int64_t mFilesDone = 0;
    int64_t mTotalFiles = 0;
    int64_t mBytesDone = 0;
    int64_t mTotalSize = 0;
    int64_t mFailedFiles = 0;
    int64_t mSyncedFiles = 0;
    int64_t mSyncedBytes = 0;
    int64_t mPrevFiles = 0;
    int64_t mPrevBytes = 0;
    std::string mSyncId;
    bool mCollecting = false;
    bool mFinished = false;
    bool mRebootRequired = false;
};
