#pragma once
// Starts and ends the daemon's periodic work. Owners register a Task with a
// TaskSchedule; the scheduler keeps each registration's next start (and, for
// windows that end their task, next end), arms one main-loop timer for the
// nearest of them, and when a time comes calls RunTask or TermTask. Every
// run is published as a background task, and the registrations are answered
// read-only under "/proc/schedtasks".
//
// Main thread only, no locks. RunTask and TermTask may register, modify or
// unregister registrations, their own included: records removed during a
// walk are freed only after it.
#include "libagent/ProcLink.h"
#include "libagent/Timer.h"
#include "libmodules/ITaskScheduler.h"
#include "libmodules/ScheduledTask.h"

#include <ctime>
#include <list>
#include <memory>
#include <vector>

class BgTaskMgr;
class DBInterface;

class TaskScheduler : public ITaskScheduler {
public:
    // The process scheduler, created on first use and kept until
    // resetInstance(); published on the database's "/proc/schedtasks".
    static TaskScheduler* instance();
    // Ends the process scheduler and then the process registry of
    // background tasks it publishes its runs in (BgTaskMgr::instance()),
    // so that the next ones bind to the database of that time; for tests,
    // whose databases end with them, after the owners of the registered
    // tasks are gone.
    static void resetInstance();

    // A scheduler of its own publishing its runs in bgTasks, and its
    // registrations on db's "/proc/schedtasks" when db is given; the process
    // uses instance(), tests may build separate ones. The destructor
    // deletes the tasks it owns and leaves the others untouched.
    explicit TaskScheduler(BgTaskMgr* bgTasks, DBInterface* db = nullptr);
    ~TaskScheduler() override;

    DataSet supply(const std::string& path) override;
    int registerTask(const std::string& name, const std::string& type, Task* task,
                     TaskSchedule* schedule, BgTasker* tasker, bool keepTask) override;
    void unregisterTask(Task* task) override;
    void unregisterTaskById(int id) override;
    void triggerTask(Task* task, int seconds) override;
    void triggerTaskById(int id, int seconds) override;
    void endTask(int id, E_TaskRunningStatus status, const std::string& message,
                 DataSet result) override;
    void endTask(Task* task, E_TaskRunningStatus status, const std::string& message,
                 DataSet result) override;
    void loadPersStatus(int id, DataSet status) override;
    bool modifyTask(int id, TaskSchedule* schedule) override;
    bool modifyTask(Task* task, TaskSchedule* schedule) override;
    bool getTask(int id, Task** task, TaskSchedule** schedule) override;
    time_t getNextRunTime(int id) override;
    void updateTaskRunTimes(int seconds) override;
    const char* whereWeAreAt() override;

    // New times for a task that was enabled again.
    void recalcTaskTimes(Task* task);
    // The timer's callback: ends closed windows, starts due tasks.
    void startStopTasks();

    // The next start and end after now for a task last run at last (0 =
    // never); pure apart from the local calendar and, for a fresh interval,
    // one random draw. ScheduledTask::NEVER when no start follows.
    static void calc_next_run(long now, long last, TaskSchedule const& schedule, long& nextStart,
                              long& nextEnd);

private:
    using TaskList = std::list<std::unique_ptr<ScheduledTask>>;

    ScheduledTask* getSchedTask(int id, Task* task);
    bool modifyTask(ScheduledTask* entry, TaskSchedule* schedule);
    void endTask(ScheduledTask* entry, E_TaskRunningStatus status, const std::string& message,
                 DataSet result);
    void trigger(ScheduledTask* entry, int seconds);
    void unregister(ScheduledTask* entry);
    void computeTimes(ScheduledTask& entry, long now, long last);
    int remainingDelay(const ScheduledTask& entry) const;
    void wakeOnNearest();
    void markCurrentTask(ScheduledTask* entry, int stage);
    void markCurrentTask_Clear();

    BgTaskMgr* mBgTasks;
    TaskList mTasks;
    int mNextId = 1;
    Timer<TaskScheduler> mTimer;
    ScheduledTask* mCurrentTask = nullptr;
    int mCurrentStage = 0;
    std::string mLastTaskName;
    int mLastStage = 0;
    bool mMarkedOnce = false;
    int mWalkDepth = 0;
    std::vector<std::unique_ptr<ScheduledTask>> mRetired;
    char mWhere[1000];
    ProcLink mProc;  // last, so it is cut before the registrations go
};

// The daily rule: the next start at slot's hour and minute on a selected
// weekday (days[0] = Sunday); false when no weekday is selected. An overdue
// task (last run before the previous slot) starts now.
bool calc_next_daily_run(long last, tm const& slot, long now, bool const* days, long& next);

// The scheduler's state text for the signal dump.
const char* TaskScheduler_WhereWeAreAt();
