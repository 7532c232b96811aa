#pragma once
// One entry of the background-task registry: a long-running piece of work
// as the user interfaces see it (name, status, progress, times, result).
// Owned by BgTaskMgr and changed only under its lock.
#include "common/tBaseTimeDate.h"
#include "db/DataSet.h"
#include "libagent/TaskEnums.h"

#include <string>

class BgTasker;

class BgTask {
public:
    // A running task started now.
    BgTask(int id, std::string name, BgTasker* tasker, E_TaskRunningStatus status,
           unsigned properties);
    // An ended task recreated from a task data set (a persisted last run).
    BgTask(int id, DataSet data);

    // The "BgTask" object of /proc/bgtasks, as of now. Throws the
    // DBException of a status without text.
    DataSet dataSet() const;
    // Asks the tasker of a running task for fresh progress.
    void refresh();
    void end(std::string message, E_TaskRunningStatus status, DataSet result, bool keep);

    tDateTime mStartTime;
    tDateTime mEndTime;
    std::string mName;
    std::string mDescription;
    int mPercentage = -1;
    int mId;
    BgTasker* mTasker = nullptr;
    bool mRunning = false;
    bool mKeep = false;
    bool mHasStartTime = false;
    E_TaskRunningStatus mStatus = TASK_STATUS_WAITING;
    DataSet mResult;
    unsigned mProperties = 0;
    unsigned mStartUptime = 0;
};
