/*
 * Holds the enable, disable and delete steps shared by tasks.
 */
#include "libmodules/Task.h"

#include "libmodules/TaskScheduler.h"

void Task::DeleteTask() {
    StopTask();
    // Needs a task made with new; nothing may touch its members afterwards.
    delete this;
}

void Task::DisableTask(const char* reason) {
    mEnabled = false;
    mDisableReason.clear();
    if (reason) mDisableReason = reason;
}

void Task::EnableTask() {
    bool wasDisabled = !mEnabled;
    mEnabled = true;
    mDisableReason.clear();
    if (wasDisabled && mRegisteredAt) mRegisteredAt->recalcTaskTimes(this);
}
