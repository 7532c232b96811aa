#pragma once
// Switches the bandwidth limits of the throttled streams on and off: always
// (no window) or only inside a daily time window, through the process's task
// scheduler, which calls RunTask when the window opens and TermTask when it
// closes. Rates are in KB per second; 0 means no limit.
//
// Main thread only (modify, the destructor and the scheduler's calls). The
// streams are borrowed (either may be null) and must outlive the task; they
// take a new rate on their own threads at the next piece they move.
#include "db/DataSet.h"
#include "libmodules/Task.h"

class TaskScheduler;
class ThrottledInputStream;
class ThrottledOutputStream;

class ThrottledTask : public Task {
public:
    ThrottledTask(ThrottledInputStream* in, ThrottledOutputStream* out);
    // Switches the limits off and unregisters the task.
    ~ThrottledTask() override;

    // window: a "WindowSchedule" object, or null for limits that always hold.
    // Both rates 0 switch the limits off and unregister the task.
    void modify(unsigned downloadRate, unsigned uploadRate, DataSet window);

    void RunTask() override;
    void TermTask() override;

    // The scheduler's id of the registration; -1 while not registered.
    int getTaskId() const { return mTaskId; }

private:
    TaskScheduler* mScheduler;
    ThrottledInputStream* mIn;
    ThrottledOutputStream* mOut;
    unsigned mDownloadRate = 0;
    unsigned mUploadRate = 0;
    int mTaskId = -1;
};
