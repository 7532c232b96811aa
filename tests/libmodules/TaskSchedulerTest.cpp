/*
 * Drives a task scheduler through registration, triggers, timed starts, window ends, schedule
 * changes and clock jumps, on a fake clock that starts at 10:00 on 20 March 2024, Berlin time.
 * Nothing sleeps: a test moves the clock and runs the dispatcher's idle handlers, and that is
 * where due tasks start. Results are read back through the /proc trees supplied by the scheduler
 * and the run registry, which show the same run from two sides. A task that leaves its running
 * flag set stays busy until endTask is called for it.
 */
#include "libmodules/TaskScheduler.h"

#include "common/tBaseTimeDate.h"
#include "libagent/BgTaskMgr.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/Task.h"
#include "tests/libmodules/ScheduleBuilders.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
using schedules::daily;
using schedules::interval;
// Reads the text as local time, so the result depends on the time zone in force at the call.
long at(const char* local) { return tDateTime(std::string(local)).seconds(); }

// Stands in for real work by counting calls. The two callbacks let a test act from inside the
// scheduler's own call.
class CountingTask : public Task {
public:
    void RunTask() override {
        ++runs;
        // True mimics work that goes on after RunTask returns and needs endTask; false mimics a
        // task that is finished on return.
        mRunning = startsWork;
        if (onRun) onRun();
    }
    // Leaves mRunning alone, so being told to stop does not by itself end the run.
    void TermTask() override {
        ++terms;
        if (onTerm) onTerm();
    }
    int runs = 0;
    int terms = 0;
    bool startsWork = true;
    std::function<void()> onRun;
    std::function<void()> onTerm;
};

// Reports through pointers to the test's locals, because the scheduler deletes the object and its
// own members could not be read afterwards.
class OwnedTask : public Task {
public:
    explicit OwnedTask(int* stops, bool* deleted) : mStops(stops), mDeleted(deleted) {}
    ~OwnedTask() override { *mDeleted = true; }
    void StopTask() override { ++*mStops; }

private:
    int* mStops;
    bool* mDeleted;
};



class TaskSchedulerTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so zone is already set when at()
    // converts this local time.
    TaskSchedulerTest() : clock(at("2024-03-20T10:00:00")) {}

    // Moves both clocks and lets the main loop's idle handlers run.
    void tick(long seconds) {
        // The clock moves first, so the handlers see the new time. One tick is a single pass,
        // however many seconds it covers.
        clock.advance(seconds);
        ServiceDispatcher::instance()->runIdles();
    }

    tasktest::ShippedSchema schema;
    ScopedTimeZone zone{kBerlinZone};
    FakeClock clock;
    // Declared before sched, which keeps a pointer to it and so must be destroyed first.
    BgTaskMgr bgTasks;
    TaskScheduler sched{&bgTasks};
};
}  // namespace

TEST_F(TaskSchedulerTest, ProcListsRegisteredTasksWithTheirNextStart) {
    CountingTask backup, idle;
    TaskSchedule s = daily(2, 30);
    int id = sched.registerTask("backup", "cloudBackup", &backup, &s, nullptr, true);
    TaskSchedule never;
    int neverId = sched.registerTask("manual", "evictor", &idle, &never, nullptr, true);
    // Ids count up from 1 in order of registration; the tests that read /proc/schedtasks/1 rely on
    // this.
    EXPECT_EQ(1, id);
    EXPECT_EQ(2, neverId);
    EXPECT_EQ(&sched, backup.mRegisteredAt);

    DataSet list = sched.supply("/proc/schedtasks");
    ASSERT_TRUE(list.listLenEquals(2));
    DataSet first = list.get(0);
    EXPECT_STREQ("SchedTask", first.getClass());
    EXPECT_EQ(id, first.get("id").intValue());
    EXPECT_STREQ("backup", first.get("name").value());
    EXPECT_STREQ("cloudBackup", first.get("type").value());
    EXPECT_STREQ("waiting", first.get("status").value());
    // At 10:00 today's 02:30 has passed, so the start falls on the 21st.
    EXPECT_STREQ("2024-03-21T02:30:00", first.get("nextStartTime").value());
    EXPECT_FALSE(first.isExist("nextTermTime"));
    EXPECT_FALSE(first.get("paused").boolValue());
    EXPECT_FALSE(first.get("running").boolValue());
    // A default schedule has no start, and the member is then left out rather than set to null or
    // zero.
    EXPECT_FALSE(list.get(1).isExist("nextStartTime"));

    // The path holds the task id, not the list position: id 1 is the entry at index 0.
    EXPECT_STREQ("2024-03-21T02:30:00", sched.supply("/proc/schedtasks/1/nextStartTime").value());
    EXPECT_STREQ("manual", sched.supply("/proc/schedtasks/2").get("name").value());
    // An id that is no number, an unknown one and an empty one all give the null data set, not the
    // whole list.
    for (const char* path : {"/proc/schedtasks/x", "/proc/schedtasks/7", "/proc/schedtasks/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DataSet::NullDataSet, sched.supply(path));
    }
    EXPECT_EQ(at("2024-03-21T02:30:00"), sched.getNextRunTime(id));
    EXPECT_EQ(0, sched.getNextRunTime(42));
}

TEST_F(TaskSchedulerTest, TriggerRunsTheTaskBeforeReturningAndPublishesTheRun) {
    CountingTask task;
    TaskSchedule never;
    int id = sched.registerTask("backup", "cloudBackup", &task, &never, nullptr, true);
    // With delay 0 the task runs inside this call; no tick is needed.
    sched.triggerTask(&task, 0);
    ASSERT_EQ(1, task.runs);
    EXPECT_TRUE(sched.supply("/proc/schedtasks/1/running").boolValue());

    DataSet runs = bgTasks.supply("/proc/bgtasks");
    ASSERT_TRUE(runs.listLenEquals(1));
    EXPECT_STREQ("backup", runs.get(0).get("name").value());
    EXPECT_STREQ("running", runs.get(0).get("status").value());
    EXPECT_STREQ("running", sched.supply("/proc/schedtasks/1/status").value());

    // Busy: a second trigger does not start it again.
    sched.triggerTask(&task, 0);
    EXPECT_EQ(1, task.runs);

    clock.advance(60);
    DataSet result(DataSet::OBJ);
    result.setAttribute("rc", DataSet("OK"));
    // Clears the task's running flag and closes the run in the registry. The 60 seconds advanced
    // above make its end time 10:01:00.
    sched.endTask(id, TASK_STATUS_COMPLETED, "done", result);
    EXPECT_FALSE(task.mRunning);
    DataSet ended = bgTasks.supply("/proc/bgtasks").get(0);
    EXPECT_STREQ("completed", ended.get("status").value());
    EXPECT_STREQ("2024-03-20T10:01:00", ended.get("endTime").value());
    // The result object is nested in the run, so its rc member is reached by a path.
    EXPECT_STREQ("OK", ended.get("result/rc").value());
    DataSet shown = sched.supply("/proc/schedtasks/1");
    EXPECT_STREQ("completed", shown.get("status").value());
    EXPECT_STREQ("2024-03-20T10:01:00", shown.get("endTime").value());
    EXPECT_FALSE(shown.isExist("nextStartTime"));

    // The next run replaces the published one; the old one may be cleaned up.
    sched.triggerTask(&task, 0);
    EXPECT_EQ(2, task.runs);
    // The first run ended at 10:01:00, so the clock now stands exactly one day past its end. The
    // second run is still going and is the one left in the list.
    clock.advance(86400);
    bgTasks.IdleHandler();
    EXPECT_TRUE(bgTasks.supply("/proc/bgtasks").listLenEquals(1));
}

TEST_F(TaskSchedulerTest, DisabledTaskIsNotStartedAndShowsItsReason) {
    CountingTask task;
    TaskSchedule s = daily(11, 0);
    sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    task.DisableTask("No storage");
    sched.triggerTask(&task, 0);
    EXPECT_EQ(0, task.runs);
    DataSet shown = sched.supply("/proc/schedtasks/1");
    EXPECT_STREQ("disabled", shown.get("status").value());
    EXPECT_STREQ("No storage", shown.get("description").value());
    EXPECT_TRUE(shown.get("paused").boolValue());

    // The trigger's start passed unused; enabling recomputes from the schedule.
    task.EnableTask();
    // The clock still stands at 10:00, so today's 11:00 is ahead.
    EXPECT_EQ(at("2024-03-20T11:00:00"), sched.getNextRunTime(1));
    // Reaches 11:00 exactly. One run in total shows that the trigger refused earlier is not made
    // up for as well.
    tick(3600);
    EXPECT_EQ(1, task.runs);
}

TEST_F(TaskSchedulerTest, TimerStartsTheTaskWhenItsTimeComes) {
    CountingTask task;
    // The run is over when RunTask returns, so no endTask call is needed.
    task.startsWork = false;
    TaskSchedule s = daily(11, 0);
    sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    // Stops at 10:59:59, one second early; the next tick shows that a start is due at its exact
    // second.
    tick(3599);
    EXPECT_EQ(0, task.runs);
    tick(1);
    EXPECT_EQ(1, task.runs);
    EXPECT_EQ(at("2024-03-21T11:00:00"), sched.getNextRunTime(1));
}

TEST_F(TaskSchedulerTest, IntervalCountsFromTheEndOfTheLastRun) {
    CountingTask task;
    TaskSchedule s = interval(0, 10);
    // The last run lies 600 seconds back and the interval is 10 minutes, so the task is due right
    // now.
    s.mLastRun = clock.wall() - 600;
    int id = sched.registerTask("quota", "quota", &task, &s, nullptr, true);
    EXPECT_EQ(clock.wall(), sched.getNextRunTime(id));
    tick(1);
    ASSERT_EQ(1, task.runs);

    tick(125);  // the run takes a while
    sched.endTask(&task, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet);
    time_t ended = clock.wall();
    // The run began at 10:00:01 and ended at 10:02:06, so the next start is 10:12:06. Counting
    // from the beginning would give 10:10:01.
    EXPECT_EQ(ended + 600, sched.getNextRunTime(id));
    tick(599);
    EXPECT_EQ(1, task.runs);
    tick(1);
    EXPECT_EQ(2, task.runs);
}

TEST_F(TaskSchedulerTest, FreshIntervalFirstRunsWithinOnePeriodAfterItsDelay) {
    CountingTask task;
    TaskSchedule s = interval(0, 30);
    s.mStartDelay = 120;
    sched.registerTask("quota", "quota", &task, &s, nullptr, true);
    time_t next = sched.getNextRunTime(1);
    // With no last run to count from, the first start is only bounded: from 10:02:00, after the
    // delay, to 10:32:00, one period later.
    EXPECT_GE(next, clock.wall() + 120);
    EXPECT_LE(next, clock.wall() + 120 + 1800);
}

TEST_F(TaskSchedulerTest, WindowTaskIsToldToStopWhenItsWindowCloses) {
    // Puts the clock at 21:00, an hour before the window opens.
    clock.advance(at("2024-03-20T21:00:00") - clock.wall());
    CountingTask task;
    TaskSchedule s;
    s.mMode = TaskSchedule::WINDOW;
    // Both limits are seconds since midnight. The end, 21600, is below the start, 79200, so the
    // window runs over midnight into the next day.
    s.mWindowStart = 22 * 3600;
    s.mWindowEnd = 6 * 3600;
    s.mTermOnEnd = true;
    for (bool& d : s.mDays) d = true;
    sched.registerTask("throttle", "bandwidth", &task, &s, nullptr, true);
    EXPECT_STREQ("2024-03-21T06:00:00", sched.supply("/proc/schedtasks/1/nextTermTime").value());

    tick(3600);
    ASSERT_EQ(1, task.runs);
    EXPECT_EQ(0, task.terms);
    DataSet shown = sched.supply("/proc/schedtasks/1");
    // Once the run has begun, the next start is already tomorrow evening, while the stop time
    // still belongs to the window now open.
    EXPECT_STREQ("2024-03-21T22:00:00", shown.get("nextStartTime").value());
    EXPECT_STREQ("2024-03-21T06:00:00", shown.get("nextTermTime").value());

    // From 22:00 to 06:00 is 28800 seconds; this stops one short, so TermTask must not have been
    // called yet.
    tick(8 * 3600 - 1);
    EXPECT_EQ(0, task.terms);
    tick(1);
    EXPECT_EQ(1, task.terms);
    EXPECT_EQ(1, task.runs);
    // The stop time is dropped once it has been used, though the task has not reported its end.
    EXPECT_FALSE(sched.supply("/proc/schedtasks/1").isExist("nextTermTime"));
    EXPECT_EQ(at("2024-03-21T22:00:00"), sched.getNextRunTime(1));
}

TEST_F(TaskSchedulerTest, StartDelayHoldsBackAnOverdueTask) {
    CountingTask task;
    TaskSchedule s = daily(2, 30);
    // Ten days without a run make the task overdue at registration. The delay puts its start at
    // 10:05:00 instead of at once.
    s.mLastRun = at("2024-03-10T02:30:00");
    s.mStartDelay = 300;
    sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    EXPECT_EQ(clock.wall() + 300, sched.getNextRunTime(1));
    tick(299);
    EXPECT_EQ(0, task.runs);
    tick(1);
    EXPECT_EQ(1, task.runs);
}

TEST_F(TaskSchedulerTest, ClockJumpShiftsTriggeredAndIntervalStartsAndRecomputesTheRest) {
    CountingTask hourlyTask, intervalTask, triggeredTask;
    TaskSchedule hourly;
    hourly.mMode = TaskSchedule::HOURLY;
    hourly.mMinute = 15;
    TaskSchedule every = interval(0, 30);
    every.mLastRun = clock.wall() - 600;
    TaskSchedule never;
    int h = sched.registerTask("h", "t", &hourlyTask, &hourly, nullptr, true);
    int i = sched.registerTask("i", "t", &intervalTask, &every, nullptr, true);
    int t = sched.registerTask("t", "t", &triggeredTask, &never, nullptr, true);
    // Due at 10:10, while the interval task, last run at 09:50, is due at 10:20.
    sched.triggerTaskById(t, 600);
    time_t intervalStart = sched.getNextRunTime(i);
    time_t triggeredStart = sched.getNextRunTime(t);
    EXPECT_EQ(at("2024-03-20T10:15:00"), sched.getNextRunTime(h));

    clock.jumpWall(3600);
    // The sign is reversed: a wall clock that went forward by an hour is passed as -3600 and moves
    // starts 3600 seconds later, to 11:20 for the interval task and 11:10 for the triggered one.
    sched.updateTaskRunTimes(-3600);
    EXPECT_EQ(intervalStart + 3600, sched.getNextRunTime(i));
    EXPECT_EQ(triggeredStart + 3600, sched.getNextRunTime(t));
    // An hourly start is tied to the clock face: at 11:00 the next quarter past is 11:15.
    EXPECT_EQ(at("2024-03-20T11:15:00"), sched.getNextRunTime(h));
}

TEST_F(TaskSchedulerTest, ModifyTakesTheNewScheduleAndLastRun) {
    CountingTask task;
    TaskSchedule s = daily(2, 30);
    int id = sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    TaskSchedule changed = interval(0, 60);
    changed.mLastRun = clock.wall() - 1800;
    // Marks mLastRun as given by the caller. modifyTask clears the mark in the caller's object
    // once it has taken the value.
    changed.mLastRunSet = true;
    EXPECT_TRUE(sched.modifyTask(id, &changed));
    EXPECT_FALSE(changed.mLastRunSet);
    // The last run at 09:30 plus 60 minutes gives 10:30, half an hour from now.
    EXPECT_EQ(clock.wall() + 1800, sched.getNextRunTime(id));
    TaskSchedule* kept = nullptr;
    Task* found = nullptr;
    ASSERT_TRUE(sched.getTask(id, &found, &kept));
    EXPECT_EQ(&task, found);
    EXPECT_EQ(TaskSchedule::INTERVAL, kept->mMode);
    // An unknown id and a task that was never registered are both refused with false, not with an
    // exception.
    EXPECT_FALSE(sched.modifyTask(99, &changed));
    CountingTask stranger;
    EXPECT_FALSE(sched.modifyTask(&stranger, &changed));
    // Null output pointers are accepted here, where the id is unknown.
    EXPECT_FALSE(sched.getTask(99, nullptr, nullptr));
}

// A start asked for (by hand, or a retry) and not begun when the schedule
// changes still comes; the new schedule holds from there on.
TEST_F(TaskSchedulerTest, AnAskedForStartOutlivesAChangeOfTheSchedule) {
    CountingTask task;
    task.startsWork = false;
    TaskSchedule s = daily(2, 30);
    int id = sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    sched.triggerTaskById(id, 0);
    TaskSchedule changed = daily(21, 5);
    ASSERT_TRUE(sched.modifyTask(id, &changed));
    // It is 10:00:01, and neither 02:30 nor 21:05 is due, so this run can only come from the
    // request.
    tick(1);
    EXPECT_EQ(1, task.runs);
    EXPECT_EQ(at("2024-03-20T21:05:00"), sched.getNextRunTime(id));
}

TEST_F(TaskSchedulerTest, PersistedStatusShowsTheLastRunFromBeforeTheStart) {
    CountingTask task;
    TaskSchedule s = daily(2, 30);
    int id = sched.registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    DataSet status(DataSet::OBJ, "BgTask");
    status.setAttribute("status", DataSet("failed"));
    status.setAttribute("startTime", DataSet("2024-03-19T02:30:00"));
    status.setAttribute("endTime", DataSet("2024-03-19T02:45:00"));
    // The saved run takes the place of the last run and also enters the registry's list, as its
    // one entry.
    sched.loadPersStatus(id, status);
    DataSet shown = sched.supply("/proc/schedtasks/1");
    EXPECT_STREQ("failed", shown.get("status").value());
    EXPECT_STREQ("2024-03-19T02:45:00", shown.get("endTime").value());
    // The saved status holds no name; it comes from the registration.
    EXPECT_STREQ("backup", shown.get("name").value());
    EXPECT_TRUE(bgTasks.supply("/proc/bgtasks").listLenEquals(1));

    // Not while a run is going on.
    sched.triggerTask(&task, 0);
    DataSet other(DataSet::OBJ);
    other.setAttribute("status", DataSet("completed"));
    // Ignored because the task is busy; otherwise the live run would show as completed.
    sched.loadPersStatus(id, other);
    EXPECT_STREQ("running", sched.supply("/proc/schedtasks/1/status").value());
}

TEST_F(TaskSchedulerTest, UnregisteringAnOwnedTaskDeletesIt) {
    int stops = 0;
    bool deleted = false;
    auto* owned = new OwnedTask(&stops, &deleted);
    TaskSchedule s = daily(2, 30);
    // The last argument tells who owns the task: false hands it to the scheduler, which deletes
    // it, and true leaves it with the caller.
    int id = sched.registerTask("owned", "t", owned, &s, nullptr, false);
    CountingTask kept;
    sched.registerTask("kept", "t", &kept, &s, nullptr, true);
    sched.unregisterTaskById(id);
    EXPECT_TRUE(deleted);
    // StopTask was called once, before the deletion.
    EXPECT_EQ(1, stops);
    sched.unregisterTask(&kept);
    // The caller's object survives, so its link to the scheduler has to be reset.
    EXPECT_EQ(nullptr, kept.mRegisteredAt);
    EXPECT_TRUE(sched.supply("/proc/schedtasks").listLenEquals(0));
}

TEST_F(TaskSchedulerTest, TaskMayUnregisterAndRegisterFromItsRunTask) {
    CountingTask self, other, added;
    // Last run 600 seconds ago at a 10-minute interval: both tasks are due in the same pass.
    TaskSchedule now = interval(0, 10);
    now.mLastRun = clock.wall() - 600;
    sched.registerTask("self", "t", &self, &now, nullptr, true);
    sched.registerTask("other", "t", &other, &now, nullptr, true);
    TaskSchedule never;
    // Changes the task list while the scheduler is going through its due tasks: the running task
    // leaves, one still waiting for its turn leaves, and a new one joins.
    self.onRun = [&] {
        sched.unregisterTask(&self);
        sched.unregisterTask(&other);
        sched.registerTask("added", "t", &added, &never, nullptr, true);
    };
    tick(1);
    EXPECT_EQ(1, self.runs);
    // Was due as well, but had been unregistered before its turn came.
    EXPECT_EQ(0, other.runs);
    DataSet list = sched.supply("/proc/schedtasks");
    ASSERT_TRUE(list.listLenEquals(1));
    EXPECT_STREQ("added", list.get(0).get("name").value());
}

TEST_F(TaskSchedulerTest, StateReport) {
    EXPECT_STREQ("TaskScheduler: no current task\nTaskScheduler: Last task was NA\n",
                 sched.whereWeAreAt());
    CountingTask task;
    TaskSchedule never;
    sched.registerTask("backup", "t", &task, &never, nullptr, true);
    std::string during;
    // Takes the report from inside RunTask, the only moment when there is a current task.
    task.onRun = [&] { during = sched.whereWeAreAt(); };
    sched.triggerTask(&task, 0);
    // The status still reads waiting, because it changes only after RunTask has returned.
    EXPECT_EQ("TaskScheduler: Task backup is running. status: waiting\n"
              "TaskScheduler: Last task was NA\n",
              during);
    // The stage is running because the task left its flag set and endTask was not called.
    EXPECT_STREQ("TaskScheduler: no current task\n"
                 "TaskScheduler: Last task was backup. stage - running.\n",
                 sched.whereWeAreAt());
}

TEST(ScheduledTaskTest, TimeFormationMovesTheDateTimeMembers) {
    ScopedTimeZone zone("UTC0");
    DataSet status(DataSet::OBJ);
    status.setAttribute("startTime", DataSet("2024-03-20T10:00:00"));
    status.setAttribute("nextStartTime", DataSet("2024-03-20T23:30:00"));
    // A null time stays null, and the absent nextTermTime is not added.
    status.setAttribute("endTime", DataSet::NullDataSet);
    // Looks like a time but must stay as it is: members are picked by name, not by content.
    status.setAttribute("name", DataSet("2024-03-20T10:00:00"));
    DataSet same = ScheduledTask::timeFormation(status, 3600);
    EXPECT_EQ(status, same);
    EXPECT_STREQ("2024-03-20T11:00:00", status.get("startTime").value());
    // 23:30 plus 3600 seconds carries over into the next day.
    EXPECT_STREQ("2024-03-21T00:30:00", status.get("nextStartTime").value());
    EXPECT_EQ(DataSet::NullDataSet, status.getAttribute("endTime"));
    EXPECT_FALSE(status.isExist("nextTermTime"));
    EXPECT_STREQ("2024-03-20T10:00:00", status.get("name").value());
}
