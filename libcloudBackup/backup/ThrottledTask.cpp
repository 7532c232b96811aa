/*
 * Applies bandwidth limits to a pair of streams through a scheduled task. Setting new rates first
 * lifts the limits in force, then registers or reschedules the task; the scheduler's start enables
 * the limits and its end disables them. A task id of -1 marks a task that is not registered, and
 * the streams are used through plain pointers that this code does not delete.
 */
#include "libcloudBackup/backup/ThrottledTask.h"

#include "fileSync/ThrottledInputStream.h"
#include "fileSync/ThrottledOutputStream.h"
#include "libagent/TaskEnums.h"
#include "libagent/TaskSchedule.h"
#include "libmodules/TaskScheduler.h"

namespace {

const char* const kTaskName = "ThrottledTask";

// Without a window the schedule never starts the task by itself: modify
// starts it once. With one, the window ends the task (termOnEnd). The last
// run is set to "never", so a window that is open now starts at once.
TaskSchedule throttlingSchedule(DataSet window) {
    TaskSchedule schedule;
    if (window != DataSet::NullDataSet) {
        DataSet windowCopy = window.clone();
        windowCopy.setAttribute("termOnEnd", DataSet(true));
        DataSet settings(DataSet::OBJ, "Schedule");
        settings.setAttribute("mode", DataSet(scheduleTypeString(TaskSchedule::WINDOW).c_str()));
        settings.setAttribute("window", windowCopy);
        std::string error;
        schedule.toStruct(settings, error);
    }
    schedule.mLastRun = 0;
    schedule.mLastRunSet = true;
    return schedule;
}

}  // namespace

ThrottledTask::ThrottledTask(ThrottledInputStream* in, ThrottledOutputStream* out)
    : mScheduler(TaskScheduler::instance()), mIn(in), mOut(out) {}

ThrottledTask::~ThrottledTask() {
    // Without a registration there is nothing to undo.
    if (mTaskId == -1) return;
    TermTask();
    mScheduler->unregisterTaskById(mTaskId);
    mTaskId = -1;
}

void ThrottledTask::modify(unsigned downloadRate, unsigned uploadRate, DataSet window) {
    mDownloadRate = downloadRate;
    mUploadRate = uploadRate;
    // Old limits are lifted first because RunTask skips a rate of 0: going from 100 to 0 in one
    // direction would otherwise leave the 100 in force.
    if (mTaskId != -1) TermTask();
    // Two zero rates mean no throttling at all, so the task is removed from the scheduler.
    if (downloadRate == 0 && uploadRate == 0) {
        if (mTaskId != -1) {
            mScheduler->unregisterTaskById(mTaskId);
            mTaskId = -1;
        }
        return;
    }
    TaskSchedule schedule = throttlingSchedule(window);
    if (mTaskId == -1)
        mTaskId = mScheduler->registerTask(kTaskName, kTaskName, this, &schedule, nullptr, true);
    else
        mScheduler->modifyTask(mTaskId, &schedule);
    if (schedule.mMode == TaskSchedule::NEVER) mScheduler->triggerTaskById(mTaskId, 0);
}

void ThrottledTask::RunTask() {
    mRunning = true;
    // Each direction is independent; a zero rate or a missing stream leaves that one unlimited.
    if (mDownloadRate != 0 && mIn) mIn->enable(mDownloadRate);
    if (mUploadRate != 0 && mOut) mOut->enable(mUploadRate);
}

void ThrottledTask::TermTask() {
    mRunning = false;
    if (mOut) mOut->disable();
    if (mIn) mIn->disable();
}
