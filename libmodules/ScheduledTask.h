#pragma once
// The task scheduler's record of one registration: the task, its own copy of
// the schedule, the next start and end, and the background task of its
// current or last run. Owned by the TaskScheduler; main thread only.
#include "db/DataSet.h"
#include "libagent/TaskEnums.h"
#include "libagent/TaskSchedule.h"

#include <ctime>
#include <string>

class BgTaskMgr;
class BgTasker;
class Task;

class ScheduledTask {
public:
    static const time_t NEVER = 2147483647;

    // The "SchedTask" object of /proc/schedtasks, built on the data set of
    // the run's background task when there is one.
    DataSet toDataSet(BgTaskMgr& bgTasks) const;
    // Takes the status of a persisted last run.
    void loadPersistent(DataSet status);
    // Ends the run's background task if it still runs, else lets the
    // registry forget it.
    void detachBgTask(BgTaskMgr& bgTasks);
    // Moves the date-time members of a task-status data set by seconds.
    static DataSet timeFormation(DataSet& status, long seconds);

    int mId = 0;
    Task* mTask = nullptr;
    time_t mNextStartTime = NEVER;
    bool mTriggered = false;
    bool mKeepTask = true;
    TaskSchedule mSchedule;
    time_t mNextTermTime = 0;
    time_t mLastRunTime = 0;
    std::string mName;
    std::string mType;
    int mBgTaskId = 0;
    BgTasker* mTasker = nullptr;
    E_TaskRunningStatus mStatus = TASK_STATUS_WAITING;
    unsigned mNotBefore = 0;  // uptime second
};
