#pragma once
// The progress record of one cloud backup, restore or sync run: counters,
// status words, the run's phase and its progress and error texts. The run's
// owner (a task front-end or the sync engine) creates it, resets it per run
// and reads it; workers write it only through SyncTaskProgCallback.
//
// Threads: workers of the run write while the task registry and status pages
// read, so the counters and status words are atomics; the two texts and the
// start time are guarded by mMutex.
#include "common/tBaseTimeDate.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/TaskEnums.h"

#include <atomic>
#include <mutex>
#include <string>

class SyncTaskData {
public:
    // As initialize, with the start time now.
    SyncTaskData();
    SyncTaskData(const SyncTaskData&) = delete;
    SyncTaskData& operator=(const SyncTaskData&) = delete;

    // Counters, status words and task id 0, totals not final, progress text
    // "Preparing" with phase 4, no error text; the start time is kept.
    void initialize();

    void setProgString(const std::string& text);
    void setErrString(const std::string& text);
    std::string getProgString() const;
    std::string getErrString() const;
    void setStartTime(const tDateTime& start);
    tDateTime getStartTime() const;

    std::atomic<long long> mActualTransferredSize{0};
    std::atomic<long long> mChangedFiles{0};
    std::atomic<long long> mChangedSize{0};
    std::atomic<int> mTotalFiles{0};
    std::atomic<int> mSystemFiles{0};
    std::atomic<long long> mTotalSize{0};
    std::atomic<long long> mDeletedFiles{0};
    std::atomic<long long> mAnalyzedFiles{0};
    std::atomic<int> mTransferredFiles{0};
    std::atomic<long long> mTransferredSize{0};
    std::atomic<E_BgTaskInternalStatus> mInternalStatus{0};
    std::atomic<int> mResultCode{0};
    std::atomic<int> mSyncStatus{RS_SYNC_OK};
    std::atomic<int> mTaskId{0};
    std::atomic<bool> mUpdatedTotal{false};
    std::atomic<E_TaskRunningStatus> mRunningStatus{0};

private:
    mutable std::mutex mMutex;
    tDateTime mStartTime;
    std::string mProgString;
    std::string mErrString;
};
