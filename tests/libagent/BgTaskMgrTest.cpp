/*
 * Follows background tasks through the registry: a task is started under a new id, reports
 * progress while it runs, ends with a status and result, and is dropped by a clean-up once it is
 * old enough and not kept. The tests read tasks back as data sets, by id or by a path under
 * /proc/bgtasks, and a fake clock makes times and ages exact. Most use the fixture's own registry;
 * the BgTaskerTest cases at the end use the single registry of the process, and so depend on
 * whether it has been created yet.
 */
#include "libagent/BgTaskMgr.h"

#include "libagent/BgTaskEndedListner.h"
#include "libagent/BgTasker.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/common/StderrCapture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {
const time_t kStart = 1710925200;  // 2024-03-20 09:00:00 UTC

// Gives fixed progress figures and notes each id it is asked about, so a test can count the
// queries.
class ProgressTasker : public BgTasker {
public:
    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override {
        asked.push_back(id);
        percentage = 40;
        status = TASK_STATUS_RUNNING;
        description = "copying";
        // A null result: the running task must then show no "result" attribute.
        result = DataSet::NullDataSet;
    }
    std::vector<int> asked;
};

// Several listeners can share one log, which then shows the order of the calls across them. The
// log is not owned and must outlive the listener.
class RecordingListener : public BgTaskEndedListner {
public:
    explicit RecordingListener(std::vector<std::pair<RecordingListener*, int>>* log) : mLog(log) {}
    void bgTaskEnded(int id, int status) override {
        mLog->emplace_back(this, status);
        lastId = id;
    }
    int lastId = 0;

private:
    std::vector<std::pair<RecordingListener*, int>>* mLog;
};

// The order of the members matters: schema, time zone and clock are in place before the registry
// is constructed and remain until after it is destroyed.
class BgTaskMgrTest : public ::testing::Test {
protected:
    tasktest::ShippedSchema schema;
    // Time strings are compared literally below, so the zone of the machine must not shift them.
    ScopedTimeZone zone{"UTC0"};
    FakeClock clock{kStart};
    BgTaskMgr mgr;
};
}  // namespace

// Started tasks and tasks created as already ended draw from the same counter.
TEST_F(BgTaskMgrTest, IdsStartAtOneAndIncrease) {
    EXPECT_EQ(1, mgr.startBgTask("a", nullptr, TASK_STATUS_RUNNING, 0));
    EXPECT_EQ(2, mgr.startBgTask("b", nullptr, TASK_STATUS_RUNNING, 0));
    EXPECT_EQ(3, mgr.createEndedTask(DataSet(DataSet::OBJ)));
}

TEST_F(BgTaskMgrTest, RunningTaskShowsFreshProgressAndElapsedTime) {
    ProgressTasker tasker;
    int id = mgr.startBgTask("backup", &tasker, TASK_STATUS_RUNNING, 0);
    // The clock moves before the list is read, so an elapsedTime of 5 shows that it is worked out
    // at the time of reading.
    clock.advance(5);
    DataSet list = mgr.supply("/proc/bgtasks");
    ASSERT_TRUE(list.listLenEquals(1));
    DataSet task = list.get(0);
    EXPECT_STREQ("BgTask", task.getClass());
    EXPECT_EQ(id, task.get("id").intValue());
    EXPECT_STREQ("backup", task.get("name").value());
    EXPECT_STREQ("running", task.get("status").value());
    EXPECT_STREQ("2024-03-20T09:00:00", task.get("startTime").value());
    EXPECT_EQ(40, task.get("percentage").intValue());
    EXPECT_STREQ("copying", task.get("description").value());
    EXPECT_EQ(5, task.get("elapsedTime").intValue());
    EXPECT_FALSE(task.isExist("endTime"));
    EXPECT_FALSE(task.isExist("result"));
    // Reading the list once asks the tasker once, for this id.
    EXPECT_EQ(std::vector<int>{id}, tasker.asked);
    // The tasker is local and goes away before the fixture's registry, so the task is ended while
    // it still exists.
    mgr.endBgTask(id, true);
}

// Without a tasker nobody can supply a percentage or description, and both are left out instead of
// shown as zero or empty. The elapsed time comes from the clock and is still there.
TEST_F(BgTaskMgrTest, TaskWithoutProgressFigureHasNoPercentage) {
    int id = mgr.startBgTask("quota", nullptr, TASK_STATUS_RUNNING, 0);
    DataSet task = mgr.GetTaskDataSet(id);
    EXPECT_FALSE(task.isExist("percentage"));
    EXPECT_FALSE(task.isExist("description"));
    EXPECT_TRUE(task.isExist("elapsedTime"));
}

TEST_F(BgTaskMgrTest, EndedTaskShowsEndTimeResultAndMessage) {
    int id = mgr.startBgTask("backup", nullptr, TASK_STATUS_RUNNING, 0);
    // 90 seconds after the start at 09:00:00 gives the endTime of 09:01:30 expected below.
    clock.advance(90);
    mgr.endBgTask(id, TASK_STATUS_COMPLETED, "all done", DataSet::NullDataSet, false);
    EXPECT_FALSE(mgr.isRunning(id));
    DataSet task = mgr.supply("/proc/bgtasks/" + std::to_string(id));
    EXPECT_STREQ("completed", task.get("status").value());
    EXPECT_STREQ("2024-03-20T09:01:30", task.get("endTime").value());
    EXPECT_STREQ("all done", task.get("description").value());
    // Once ended, a task shows endTime in place of the running elapsedTime.
    EXPECT_FALSE(task.isExist("elapsedTime"));
    // A null result is replaced by a DefaultTaskResult object that holds the message in its own
    // "result" attribute, hence the path result/result.
    EXPECT_STREQ("DefaultTaskResult", task.get("result").getClass());
    EXPECT_STREQ("all done", task.get("result/result").value());

    int other = mgr.startBgTask("restore", nullptr, TASK_STATUS_RUNNING, 0);
    // A result passed in by the caller is shown with its own attributes and not wrapped in the
    // default one.
    DataSet result(DataSet::OBJ, "RestoreResult");
    result.setAttribute("rc", DataSet("OK"));
    mgr.endBgTask(other, TASK_STATUS_COMPLETED, "", result, false);
    EXPECT_STREQ("OK", mgr.GetTaskDataSet(other).get("result/rc").value());
}

TEST_F(BgTaskMgrTest, PathsBelowTheList) {
    int id = mgr.startBgTask("backup", nullptr, TASK_STATUS_RUNNING, 0);
    std::string base = "/proc/bgtasks/" + std::to_string(id);
    // A path may go on past the id into the task's attributes. A slash after the id still means
    // the task itself, while the list's path with a slash and no id gives null.
    EXPECT_STREQ("running", mgr.supply(base + "/status").value());
    EXPECT_STREQ("backup", mgr.supply(base + "/").get("name").value());
    // Ids must be plain decimal numbers. The task here has id 1, so a parser that accepted
    // hexadecimal would wrongly find it under 0x1; 99 is well formed but was not handed out.
    for (const char* path : {"/proc/bgtasks/abc", "/proc/bgtasks/0x1", "/proc/bgtasks/-1",
                             "/proc/bgtasks/99", "/proc/bgtasks/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DataSet::NullDataSet, mgr.supply(path));
    }
    EXPECT_EQ(DataSet::NullDataSet, mgr.GetTaskDataSet(99));
    EXPECT_FALSE(mgr.isRunning(99));
}

// The last argument of endBgTask decides whether the task is kept. Here one task is dropped by
// age, one is kept and one is still running, so each rule of the clean-up shows separately.
TEST_F(BgTaskMgrTest, CleanUpDropsUnkeptTasksADayAfterTheirEnd) {
    int dropped = mgr.startBgTask("dropped", nullptr, TASK_STATUS_RUNNING, 0);
    int kept = mgr.startBgTask("kept", nullptr, TASK_STATUS_RUNNING, 0);
    int running = mgr.startBgTask("running", nullptr, TASK_STATUS_RUNNING, 0);
    mgr.endBgTask(dropped, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, false);
    mgr.endBgTask(kept, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, true);

    // 23 hours is short of the limit, so the first pass must leave even the unkept task alone.
    clock.advance(23 * 3600);
    mgr.IdleHandler();
    EXPECT_NE(DataSet::NullDataSet, mgr.GetTaskDataSet(dropped));

    // This brings the age to exactly 24 hours, which already counts as old enough.
    clock.advance(3600);
    mgr.IdleHandler();
    EXPECT_EQ(DataSet::NullDataSet, mgr.GetTaskDataSet(dropped));
    EXPECT_NE(DataSet::NullDataSet, mgr.GetTaskDataSet(kept));
    // A running task has no end to measure from, so the time since its start does not matter.
    EXPECT_NE(DataSet::NullDataSet, mgr.GetTaskDataSet(running));

    // Age counts from the end of the task, not from its release: the clock stands still here, and
    // the very next pass drops it.
    mgr.unkeepBgTask(kept);
    mgr.IdleHandler();
    EXPECT_EQ(DataSet::NullDataSet, mgr.GetTaskDataSet(kept));
    EXPECT_TRUE(mgr.supply("/proc/bgtasks").listLenEquals(1));
}

// The dispatcher's idle round is run instead of IdleHandler(), which proves that the registry has
// signed up there by itself.
TEST_F(BgTaskMgrTest, CleanUpRunsEveryThreeHoursOnTheMainLoop) {
    EXPECT_EQ(10800u, mgr.getInterval());
    int id = mgr.startBgTask("old", nullptr, TASK_STATUS_RUNNING, 0);
    mgr.endBgTask(id, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, false);
    // Nine rounds of 10800 seconds make 27 hours; the age reaches the one-day limit in the eighth
    // round.
    for (int i = 0; i < 9; ++i) {
        clock.advance(10800);
        ServiceDispatcher::instance()->runIdles();
    }
    EXPECT_EQ(DataSet::NullDataSet, mgr.GetTaskDataSet(id));
}

TEST_F(BgTaskMgrTest, ListenersOfTheIdAreToldInRegistrationOrder) {
    std::vector<std::pair<RecordingListener*, int>> log;
    RecordingListener first(&log), second(&log), elsewhere(&log);
    int id = mgr.startBgTask("a", nullptr, TASK_STATUS_RUNNING, 0);
    int other = mgr.startBgTask("b", nullptr, TASK_STATUS_RUNNING, 0);
    // The listener of the other task is registered between these two, so the log also shows that
    // listeners are picked by id.
    mgr.registerBgTaskEndedListner(id, &first);
    mgr.registerBgTaskEndedListner(other, &elsewhere);
    mgr.registerBgTaskEndedListner(id, &second);
    mgr.endBgTask(id, TASK_STATUS_FAILED, "broken", DataSet::NullDataSet, false);
    std::vector<std::pair<RecordingListener*, int>> expected{{&first, TASK_STATUS_FAILED},
                                                             {&second, TASK_STATUS_FAILED}};
    // Compares the pointers as well as the statuses, so swapped calls would fail.
    EXPECT_EQ(expected, log);
    EXPECT_EQ(id, first.lastId);

    log.clear();
    // Takes the listener away from the task it was registered for, so ending that task leaves the
    // log empty.
    mgr.unregisterBgTaskEndedListner(&elsewhere);
    mgr.endBgTask(other, true);
    EXPECT_TRUE(log.empty());
}

TEST_F(BgTaskMgrTest, AListenerGoneBeforeTheEndIsNotCalled) {
    std::vector<std::pair<RecordingListener*, int>> log;
    int id = mgr.startBgTask("a", nullptr, TASK_STATUS_RUNNING, 0);
    {
        // No unregister call follows: the listener's destruction alone has to remove it, or ending
        // the task would call a dead object.
        RecordingListener shortLived(&log);
        mgr.registerBgTaskEndedListner(id, &shortLived);
    }
    mgr.endBgTask(id, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, false);
    EXPECT_TRUE(log.empty());
}

TEST_F(BgTaskMgrTest, EndWithoutChangesKeepsStatusAndTellsItsListeners) {
    std::vector<std::pair<RecordingListener*, int>> log;
    RecordingListener waiter(&log);
    int id = mgr.startBgTask("a", nullptr, TASK_STATUS_RUNNING, 0);
    mgr.registerBgTaskEndedListner(id, &waiter);
    // This form takes no new status, so the listener is told TASK_STATUS_RUNNING. The endTime, not
    // the status, shows that the task is over.
    mgr.endBgTask(id, false);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(TASK_STATUS_RUNNING, log[0].second);
    DataSet task = mgr.GetTaskDataSet(id);
    EXPECT_STREQ("running", task.get("status").value());
    EXPECT_TRUE(task.isExist("endTime"));
}

TEST_F(BgTaskMgrTest, FailedTaskIsLoggedAsAnError) {
    int id = mgr.startBgTask("seed", nullptr, TASK_STATUS_RUNNING, 0);
    // Capturing starts after the task does, so the text holds what ending it writes: the task's
    // name and its message in one line.
    StderrCapture capture;
    mgr.endBgTask(id, TASK_STATUS_FAILED, "disk full", DataSet::NullDataSet, false);
    EXPECT_NE(std::string::npos, capture.text().find("Task 'seed' ended with error - disk full"));
}

// Builds a task from a stored description, as if it had run earlier. It gets a new id here, while
// its times, status and result come from the data.
TEST_F(BgTaskMgrTest, RecreatedEndedTaskReadsBack) {
    DataSet data(DataSet::OBJ, "BgTask");
    data.setAttribute("name", DataSet("nightly"));
    data.setAttribute("status", DataSet("failed"));
    data.setAttribute("description", DataSet("no space"));
    data.setAttribute("startTime", DataSet("2024-03-19T01:00:00"));
    data.setAttribute("endTime", DataSet("2024-03-19T01:30:00"));
    DataSet result(DataSet::OBJ);
    result.setAttribute("rc", DataSet("DiskFull"));
    data.setAttribute("result", result);
    int id = mgr.createEndedTask(data);
    DataSet task = mgr.GetTaskDataSet(id);
    EXPECT_STREQ("nightly", task.get("name").value());
    EXPECT_STREQ("failed", task.get("status").value());
    EXPECT_STREQ("no space", task.get("description").value());
    EXPECT_STREQ("2024-03-19T01:00:00", task.get("startTime").value());
    EXPECT_STREQ("2024-03-19T01:30:00", task.get("endTime").value());
    EXPECT_STREQ("DiskFull", task.get("result/rc").value());
    EXPECT_FALSE(mgr.isRunning(id));

    // Kept until released, however old.
    clock.advance(5 * 86400);
    // Five days is far past the one-day limit, yet the task stays: one created this way counts as
    // kept without being asked to.
    mgr.IdleHandler();
    EXPECT_NE(DataSet::NullDataSet, mgr.GetTaskDataSet(id));

    // With no attributes at all the status falls back to "waiting", and missing times are left out
    // instead of shown as some default date.
    DataSet bare(DataSet::OBJ);
    int bareId = mgr.createEndedTask(bare);
    DataSet shown = mgr.GetTaskDataSet(bareId);
    EXPECT_STREQ("waiting", shown.get("status").value());
    EXPECT_FALSE(shown.isExist("startTime"));
    EXPECT_FALSE(shown.isExist("endTime"));
}

// The last argument of startBgTask is a set of bits, and the query matches against it. For 0x1
// both 0x1 and 0x3 match, while 0x4 does not.
TEST_F(BgTaskMgrTest, TasksByProperty) {
    mgr.startBgTask("seed", nullptr, TASK_STATUS_RUNNING, 0x1);
    int quota = mgr.startBgTask("quota", nullptr, TASK_STATUS_RUNNING, 0x3);
    mgr.startBgTask("other", nullptr, TASK_STATUS_RUNNING, 0x4);
    mgr.endBgTask(quota, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, false);
    EXPECT_TRUE(mgr.getTasksByProp(false, 0x1).listLenEquals(2));
    // The first argument limits the answer to running tasks; quota has ended, so seed alone is
    // left.
    DataSet running = mgr.getTasksByProp(true, 0x1);
    ASSERT_TRUE(running.listLenEquals(1));
    EXPECT_STREQ("seed", running.get(0).get("name").value());
    // No match gives an empty list, not a null data set.
    EXPECT_TRUE(mgr.getTasksByProp(false, 0x8).listLenEquals(0));
}

// The process registry is made here, on this test's database, and publishes
// itself there.
TEST(BgTaskerTest, DestroyedTaskerEndsItsTasksAndTellsTheWaiters) {
    tasktest::TempDatabase database;
    // Creating the registry on this test's database is part of what is checked, so the test stops
    // if one exists already.
    ASSERT_EQ(nullptr, BgTaskMgr::instanceIfCreated());
    BgTaskMgr* mgr = BgTaskMgr::instance();
    EXPECT_EQ(mgr, BgTaskMgr::instanceIfCreated());
    std::vector<std::pair<RecordingListener*, int>> log;
    RecordingListener waiter(&log);
    // Held by pointer so that the tasker can be destroyed in the middle of the test.
    auto tasker = std::make_unique<ProgressTasker>();
    int id = mgr->startBgTask("attach", tasker.get(), TASK_STATUS_RUNNING, 0);
    int done = mgr->startBgTask("attach-done", tasker.get(), TASK_STATUS_RUNNING, 0);
    // Ended beforehand, to show that destroying the tasker leaves the status of a finished task
    // alone.
    mgr->endBgTask(done, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet, false);
    mgr->registerBgTaskEndedListner(id, &waiter);
    // The destructor has to end the task still running and tell its listener; nothing else here
    // ends it.
    tasker.reset();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(TASK_STATUS_STOPPED, log[0].second);
    EXPECT_FALSE(mgr->isRunning(id));
    DataSet task = mgr->GetTaskDataSet(id);
    EXPECT_STREQ("stopped", task.get("status").value());
    EXPECT_STREQ("completed", mgr->GetTaskDataSet(done).get("status").value());
    // Read through the database instead of the registry, which proves that the registry has
    // published itself there. Both ended tasks are still listed, in the order they were started.
    DataSet listed = database.read("/proc/bgtasks");
    ASSERT_TRUE(listed.listLenEquals(2));
    EXPECT_STREQ("attach", listed.get(0).get("name").value());
    EXPECT_STREQ("stopped", listed.get(0).get("status").value());
}

TEST(BgTaskerTest, TaskerDestroyedBeforeAnyProcessRegistryMakesNone) {
    // The registry stays once created, for instance by an earlier test in the same process, and
    // the check below would then mean nothing.
    if (BgTaskMgr::instanceIfCreated()) GTEST_SKIP() << "the process registry exists already";
    { ProgressTasker tasker; }
    // A tasker with no tasks to end must not bring the registry into being just by being
    // destroyed.
    EXPECT_EQ(nullptr, BgTaskMgr::instanceIfCreated());
}
