#pragma once
// What modules hold of the task scheduler: registrations of Tasks with their
// schedules, triggers, the end of a run, and the "/proc/schedtasks" answer.
// Every operation belongs to the main thread; work that ends on another
// thread reports endTask through a deferred command of the main loop.
#include "db/DataSet.h"
#include "db/ProcHandler.h"
#include "libagent/TaskEnums.h"

#include <ctime>
#include <string>

class BgTasker;
class Task;
class TaskSchedule;

class ITaskScheduler : public ProcHandler {
public:
    ~ITaskScheduler() override = default;

    DataSet supply(const std::string& path) override = 0;
    // The schedule is copied. keepTask false hands the task to the
    // scheduler, which calls its DeleteTask on unregistration.
    virtual int registerTask(const std::string& name, const std::string& type, Task* task,
                             TaskSchedule* schedule, BgTasker* tasker, bool keepTask) = 0;
    virtual void unregisterTask(Task* task) = 0;
    virtual void unregisterTaskById(int id) = 0;
    // Due in seconds; the due tasks are run before this returns.
    virtual void triggerTask(Task* task, int seconds) = 0;
    // Due in seconds; the timer starts it.
    virtual void triggerTaskById(int id, int seconds) = 0;
    virtual void endTask(int id, E_TaskRunningStatus status, const std::string& message,
                         DataSet result) = 0;
    virtual void endTask(Task* task, E_TaskRunningStatus status, const std::string& message,
                         DataSet result) = 0;
    virtual void loadPersStatus(int id, DataSet status) = 0;
    // The new schedule holds from now on; a trigger not yet run stays due.
    virtual bool modifyTask(int id, TaskSchedule* schedule) = 0;
    virtual bool modifyTask(Task* task, TaskSchedule* schedule) = 0;
    // The schedule pointer designates the scheduler's own copy.
    virtual bool getTask(int id, Task** task, TaskSchedule** schedule) = 0;
    // 0 for an unknown id.
    virtual time_t getNextRunTime(int id) = 0;
    // After the wall clock moved by -seconds.
    virtual void updateTaskRunTimes(int seconds) = 0;
    virtual const char* whereWeAreAt() = 0;
};
