/*
 * Turns a task record into its status data set and ties the record to at most one background task
 * through mBgTaskId, where 0 means none. toDataSet starts from what the background task reports
 * and sets the record's own fields on top. loadPersistent and timeFormation work on status data
 * sets handed in by the caller.
 */
#include "libmodules/ScheduledTask.h"

#include "common/Dlog.h"
#include "common/tBaseTimeDate.h"
#include "db/DBException.h"
#include "libagent/BgTaskMgr.h"
#include "libmodules/Task.h"

DataSet ScheduledTask::toDataSet(BgTaskMgr& bgTasks) const {
    DataSet obj;
    if (mBgTaskId) obj = bgTasks.GetTaskDataSet(mBgTaskId);
    if (obj != DataSet::NullDataSet) obj.setTypeData("SchedTask", false);
    else obj = DataSet(DataSet::OBJ, "SchedTask");

    // Being disabled outranks whatever status the background task gave.
    if (!mTask->mEnabled) {
        obj.setAttribute("status", DataSet(taskRunningStatusString(TASK_STATUS_DISABLED).c_str()));
        if (!mTask->mDisableReason.empty())
            obj.setAttribute("description", DataSet(mTask->mDisableReason.c_str()));
    } else if (obj.getAttributeNoThrow("status") == DataSet::NullDataSet) {
        // A persisted status the enumeration does not know is left out
        // rather than failing the whole list.
        std::string text;
        try {
            text = taskRunningStatusString(mStatus);
        } catch (const DBException& e) {
            DlogFunc(DLOG_DEBUG, "ScheduledTask: status %d left out: %s\n", static_cast<int>(mStatus), e.what());
        }
        if (!text.empty()) obj.setAttribute("status", DataSet(text.c_str()));
    }
    obj.setAttribute("id", DataSet(mId));
    obj.setAttribute("name", DataSet(mName.c_str()));
    obj.setAttribute("type", DataSet(mType.c_str()));
    // NEVER is left out, so a reader sees no nextStartTime rather than a date in 2038.
    if (mNextStartTime != NEVER)
        obj.setAttribute("nextStartTime", DataSet(tDateTime(mNextStartTime)));
    // Both 0 and NEVER mean that no end is planned.
    if (mNextTermTime != 0 && mNextTermTime != NEVER)
        obj.setAttribute("nextTermTime", DataSet(tDateTime(mNextTermTime)));
    obj.setAttribute("paused", DataSet(!mTask->mEnabled));
    obj.setAttribute("running", DataSet(mTask->mRunning));
    return obj;
}

void ScheduledTask::loadPersistent(DataSet status) {
    DataSet value = status.getAttributeNoThrow("status");
    if (value != DataSet::NullDataSet) mStatus = taskRunningStatusOrdinal(value.value());
}

void ScheduledTask::detachBgTask(BgTaskMgr& bgTasks) {
    if (!mBgTaskId) return;
    if (bgTasks.isRunning(mBgTaskId)) bgTasks.endBgTask(mBgTaskId, false);
    else bgTasks.unkeepBgTask(mBgTaskId);
    // Forgetting the id makes a second call do nothing.
    mBgTaskId = 0;
}

DataSet ScheduledTask::timeFormation(DataSet& status, long seconds) {
    // With 3600 each time moves one hour later, with -3600 one hour earlier. The caller's data set
    // is changed in place, and absent or empty members stay as they are.
    for (const char* name : {"startTime", "endTime", "nextStartTime", "nextTermTime"}) {
        std::string text;
        if (!status.getOptionalStringVal(name, text) || text.empty()) continue;
        // An unreadable text counts as now.
        tDateTime moved(tDateTime(text).seconds() + seconds);
        status.setAttribute(name, DataSet(moved));
    }
    return status;
}
