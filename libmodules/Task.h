#pragma once
// Base of every piece of periodic work that the task scheduler starts and
// ends. The scheduler calls RunTask when a start comes (the task sets
// mRunning when it begins work and reports its end with
// TaskScheduler::endTask), TermTask when its time window closes, and
// DeleteTask when a registration that owns the task is removed. All calls
// and all members belong to the main thread; RunTask and TermTask must
// return quickly and leave long work to the task's own threads.
#include <string>

class TaskScheduler;

class Task {
public:
    Task() = default;
    // Does not unregister: the owner unregisters before destroying.
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    virtual void RunTask() {}
    virtual void TermTask() {}
    virtual void StopTask() {}
    // Stops the task and destroys it.
    virtual void DeleteTask();

    // A disabled task keeps its times but is not started. Null: no reason.
    void DisableTask(const char* reason);
    void EnableTask();

    bool mRunning = false;
    bool mEnabled = true;
    std::string mDisableReason;
    TaskScheduler* mRegisteredAt = nullptr;
};
