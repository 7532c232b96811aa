// "/proc/schedtasks" and "/proc/bgtasks" read through the database, with
// the suppliers registered the way the process registers them.
#include "common/tBaseTimeDate.h"
#include "libagent/BgTaskMgr.h"
#include "libmodules/Task.h"
#include "libmodules/TaskScheduler.h"
#include "tests/libmodules/ScheduleBuilders.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {
using schedules::daily;
long at(const char* local) { return tDateTime(std::string(local)).seconds(); }

class WorkTask : public Task {
public:
    void RunTask() override {
        ++runs;
        mRunning = true;
    }
    int runs = 0;
};


// What the schema check leaves of a member the supplier did not set.
bool absent(DataSet obj, const char* key) {
    return obj.getAttributeNoThrow(key) == DataSet::NullDataSet;
}

DataSet resultText(const char* text) {
    DataSet result(DataSet::OBJ, "DefaultTaskResult");
    result.setAttribute("result", DataSet(text));
    return result;
}

// Members go in reverse: the scheduler and the registry before the
// database, as in the daemon, where the database outlives them.
class TaskProcTest : public ::testing::Test {
protected:
    TaskProcTest() : clock(at("2024-03-20T10:00:00")) {}

    ScopedTimeZone zone{kBerlinZone};
    FakeClock clock;
    tasktest::TempDatabase database;
    BgTaskMgr bgTasks{database.db};
    TaskScheduler sched{&bgTasks, database.db};
};
}  // namespace

TEST_F(TaskProcTest, SchedTasksListsTheRegisteredTasksWithTheirNextStart) {
    WorkTask backup, manual;
    TaskSchedule s = daily(2, 30);
    int id = sched.registerTask("backup", "cloudBackup", &backup, &s, nullptr, true);
    TaskSchedule never;
    int manualId = sched.registerTask("manual", "evictor", &manual, &never, nullptr, true);

    DataSet list = database.read("/proc/schedtasks");
    ASSERT_TRUE(list.listLenEquals(2));
    DataSet first = list.get(0);
    EXPECT_EQ(id, first.get("id").intValue());
    EXPECT_STREQ("backup", first.get("name").value());
    EXPECT_STREQ("cloudBackup", first.get("type").value());
    EXPECT_STREQ("waiting", first.get("status").value());
    EXPECT_STREQ("2024-03-21T02:30:00", first.get("nextStartTime").value());
    EXPECT_FALSE(first.get("running").boolValue());
    DataSet second = list.get(1);
    EXPECT_EQ(manualId, second.get("id").intValue());
    EXPECT_TRUE(absent(second, "nextStartTime"));

    // A schedule change shows at the next read: nothing is cached.
    TaskSchedule later = daily(23, 0);
    ASSERT_TRUE(sched.modifyTask(id, &later));
    EXPECT_STREQ("2024-03-20T23:00:00",
                 database.read("/proc/schedtasks").get(0).get("nextStartTime").value());

    // The whole /proc node carries both lists.
    DataSet proc = database.read("/proc");
    EXPECT_TRUE(proc.get("schedtasks").listLenEquals(2));
    EXPECT_TRUE(proc.get("bgtasks").listLenEquals(0));
}

TEST_F(TaskProcTest, BgTasksShowsARunThenItsEndTimeAndResult) {
    WorkTask task;
    TaskSchedule never;
    int id = sched.registerTask("backup", "cloudBackup", &task, &never, nullptr, true);
    sched.triggerTask(&task, 0);
    ASSERT_EQ(1, task.runs);

    clock.advance(90);
    DataSet runs = database.read("/proc/bgtasks");
    ASSERT_TRUE(runs.listLenEquals(1));
    DataSet run = runs.get(0);
    EXPECT_STREQ("backup", run.get("name").value());
    EXPECT_STREQ("running", run.get("status").value());
    EXPECT_STREQ("2024-03-20T10:00:00", run.get("startTime").value());
    EXPECT_EQ(90, run.get("elapsedTime").intValue());
    EXPECT_TRUE(absent(run, "endTime"));
    EXPECT_TRUE(database.read("/proc/schedtasks").get(0).get("running").boolValue());

    sched.endTask(id, TASK_STATUS_FAILED, "disk full", resultText("no space left"));
    run = database.read("/proc/bgtasks").get(0);
    EXPECT_STREQ("failed", run.get("status").value());
    EXPECT_STREQ("2024-03-20T10:01:30", run.get("endTime").value());
    EXPECT_STREQ("disk full", run.get("description").value());
    EXPECT_STREQ("no space left", run.get("result").get("result").value());
    EXPECT_TRUE(absent(run, "elapsedTime"));
    DataSet shown = database.read("/proc/schedtasks").get(0);
    EXPECT_STREQ("failed", shown.get("status").value());
    EXPECT_STREQ("2024-03-20T10:01:30", shown.get("endTime").value());
    EXPECT_FALSE(shown.get("running").boolValue());
}

TEST_F(TaskProcTest, OldRunsAreCleanedUpOnTheClock) {
    WorkTask task;
    TaskSchedule never;
    int id = sched.registerTask("backup", "cloudBackup", &task, &never, nullptr, true);
    sched.triggerTask(&task, 0);
    sched.endTask(id, TASK_STATUS_COMPLETED, "first", DataSet::NullDataSet);
    clock.advance(600);
    sched.triggerTask(&task, 0);  // lets the first run go
    sched.endTask(id, TASK_STATUS_COMPLETED, "second", DataSet::NullDataSet);
    int loose = bgTasks.startBgTask("quota", nullptr, TASK_STATUS_RUNNING, 0);
    bgTasks.endBgTask(loose, TASK_STATUS_COMPLETED, "quota done", DataSet::NullDataSet, false);
    ASSERT_TRUE(database.read("/proc/bgtasks").listLenEquals(3));

    // One second short of a day after the first run's end: all stay.
    clock.advance(86400 - 600 - 1);
    bgTasks.IdleHandler();
    EXPECT_TRUE(database.read("/proc/bgtasks").listLenEquals(3));

    // A day after the later ends too: the unkept ones go, the scheduler's
    // last run stays.
    clock.advance(601);
    bgTasks.IdleHandler();
    DataSet left = database.read("/proc/bgtasks");
    ASSERT_TRUE(left.listLenEquals(1));
    EXPECT_STREQ("second", left.get(0).get("description").value());
    EXPECT_STREQ("second", left.get(0).get("result").get("result").value());
    EXPECT_STREQ("second", database.read("/proc/schedtasks").get(0).get("description").value());
}

// The database deletes the suppliers it was given; the registries it
// forwards to are not among them, whichever goes first.
TEST(TaskProcLifetimeTest, RegistryAndDatabaseMayGoInEitherOrder) {
    ScopedTimeZone zone{"UTC0"};
    FakeClock clock(1710925200);
    {
        tasktest::TempDatabase database;
        {
            BgTaskMgr bgTasks(database.db);
            bgTasks.startBgTask("seed", nullptr, TASK_STATUS_RUNNING, 0);
            EXPECT_TRUE(database.read("/proc/bgtasks").listLenEquals(1));
        }
        EXPECT_EQ(DataSet::NullDataSet, database.read("/proc/bgtasks"));
    }
    {
        auto database = std::make_unique<tasktest::TempDatabase>();
        BgTaskMgr bgTasks(database->db);
        TaskScheduler sched(&bgTasks, database->db);
        database.reset();
        int id = bgTasks.startBgTask("seed", nullptr, TASK_STATUS_RUNNING, 0);
        EXPECT_TRUE(bgTasks.isRunning(id));
    }
}

// The process scheduler and registry publish themselves on the database
// they are made with.
TEST(TaskProcLifetimeTest, ProcessSchedulerIsPublished) {
    ScopedTimeZone zone{kBerlinZone};
    FakeClock clock(at("2024-03-20T10:00:00"));
    tasktest::TempDatabase database;
    ASSERT_EQ(nullptr, BgTaskMgr::instanceIfCreated());
    TaskScheduler* sched = TaskScheduler::instance();
    WorkTask task;
    TaskSchedule s = daily(2, 30);
    int id = sched->registerTask("backup", "cloudBackup", &task, &s, nullptr, true);
    sched->triggerTask(&task, 0);
    EXPECT_STREQ("2024-03-21T02:30:00",
                 database.read("/proc/schedtasks").get(0).get("nextStartTime").value());
    EXPECT_STREQ("backup", database.read("/proc/bgtasks").get(0).get("name").value());
    sched->endTask(id, TASK_STATUS_COMPLETED, "", DataSet::NullDataSet);
    sched->unregisterTask(&task);
    EXPECT_TRUE(database.read("/proc/schedtasks").listLenEquals(0));
}
