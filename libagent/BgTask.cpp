/*
 * Holds the state of one background task and renders it as a data set. One constructor makes a
 * running task, the other rebuilds an ended one from stored attributes. refresh pulls progress
 * from the tasker into the fields, so it has to run before dataSet when current figures are
 * wanted. end fixes the final state and lets go of the tasker.
 */
#include "libagent/BgTask.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "libagent/BgTasker.h"

#include <utility>

BgTask::BgTask(int id, std::string name, BgTasker* tasker, E_TaskRunningStatus status,
               unsigned properties)
    : mStartTime(rs_calendar_time()),
      mEndTime(mStartTime),
      mName(std::move(name)),
      mId(id),
      mTasker(tasker),
      mRunning(true),
      mHasStartTime(true),
      mStatus(status),
      mProperties(properties),
      mStartUptime(rs_uptime()) {}

// mKeep starts true, so the registry's clean-up passes over a recreated task until unkeepBgTask is
// called for it.
BgTask::BgTask(int id, DataSet data)
    : mStartTime(rs_calendar_time()), mEndTime(mStartTime), mId(id), mKeep(true) {
    data.getOptionalStringVal("name", mName);
    data.getOptionalStringVal("description", mDescription);
    std::string text;
    mStatus = data.getOptionalStringVal("status", text) ? taskRunningStatusOrdinal(text) : 0;
    if (data.isExist("result")) mResult = data.get("result").clone();
    if (data.getOptionalStringVal("startTime", text)) {
        mStartTime = tDateTime(text);
        mHasStartTime = true;
    }
    if (data.getOptionalStringVal("endTime", text)) mEndTime = tDateTime(text);
}

DataSet BgTask::dataSet() const {
    DataSet obj(DataSet::OBJ, "BgTask");
    obj.setAttribute("id", DataSet(mId));
    obj.setAttribute("name", DataSet(mName.c_str()));
    obj.setAttribute("status", DataSet(taskRunningStatusString(mStatus).c_str()));
    if (mHasStartTime) obj.setAttribute("startTime", DataSet(mStartTime));
    // -1 means that no percentage has been reported yet.
    if (mRunning && mPercentage != -1) obj.setAttribute("percentage", DataSet(mPercentage));
    if (!mDescription.empty()) obj.setAttribute("description", DataSet(mDescription.c_str()));
    if (mRunning)
        obj.setAttribute("elapsedTime", DataSet(static_cast<int>(rs_uptime() - mStartUptime)));
    // Without a stored start time the end time is left out too, since mEndTime may then be just
    // the moment of construction.
    if (!mRunning && mHasStartTime) obj.setAttribute("endTime", DataSet(mEndTime));
    if (mResult != DataSet::NullDataSet) obj.setAttribute("result", mResult);
    return obj;
}

// The tasker writes straight into the fields, so whatever it leaves alone keeps its previous
// value.
void BgTask::refresh() {
    if (mRunning && mTasker) mTasker->queryBgTask(mId, mPercentage, mStatus, mDescription, mResult);
}

void BgTask::end(std::string message, E_TaskRunningStatus status, DataSet result, bool keep) {
    mRunning = false;
    // From here on refresh does nothing, so a tasker that is destroyed later is not called for
    // this task.
    mTasker = nullptr;
    mDescription = std::move(message);
    mStatus = status;
    mKeep = keep;
    mEndTime = tDateTime(rs_calendar_time());
    if (result != DataSet::NullDataSet) {
        // The caller's thread may keep using its tree.
        mResult = result.clone();
    } else {
        mResult = DataSet(DataSet::OBJ, "DefaultTaskResult");
        // Taken from mDescription because message has already been moved from.
        mResult.setAttribute("result", DataSet(mDescription.c_str()));
    }
    if (status == TASK_STATUS_FAILED)
        DlogFunc(DLOG_ERROR, "Task '%s' ended with error - %s", mName.c_str(), mDescription.c_str());
}
