// The cloud backup module's answers under "/proc/backup", read through the
// database as the user interfaces and the status report read them: the
// service state, recent histories, which task's progress shows, the next
// start, quota figures and the backup folder's sizes.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/tBaseTimeDate.h"
#include "db/ProcDBEngine.h"
#include "db/Schema.h"
#include "tests/support/TraceCapture.h"

#include <map>

using namespace syncmoduletest;

namespace {

// Task records as the scheduler and the background-task registry would
// give them, by the path that stores the task's identifier.
class ScriptedTasksModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    // A path without a record leaves both outputs as the caller passed them, so a missing task
    // gives neither progress nor a start time. The next start is copied before the record goes
    // through the module's own getSyncProgress(): a waiting task therefore still gives its start
    // although its progress comes out null.
    void getSyncTaskProgress(DataSet& progress, DataSet& nextStartTime, const std::string& taskIdPath,
                             bool) override {
        auto found = records.find(taskIdPath);
        if (found == records.end()) return;
        if (found->second.isExist("nextStartTime")) nextStartTime = found->second.get("nextStartTime").clone();
        progress = getSyncProgress(found->second);
    }
    // Empty until a test fills it, so by default no task exists under any path.
    std::map<std::string, DataSet> records;
};

// Reads through the database show an absent member as an empty one.
bool has(const DataSet& object, const char* name) { return object.getPathNoThrow(name) != DataSet::NullDataSet; }

// Records are written and expectations are built through this one function, so the strings match
// whatever time zone the test runs in.
std::string localTime(time_t seconds) { return tDateTime(static_cast<long>(seconds)).strVal(true); }

// Both optional arguments leave their member out instead of storing an empty one: a null
// progstring gives a record without "result", and a next of 0 gives one without "nextStartTime".
// The percentage of 40 and the start 90 seconds before the fake clock's default time are fixed,
// and ATaskRecordBecomesProgressUnlessItWaits checks for exactly these.
DataSet taskRecord(const char* status, const char* progstring = nullptr, time_t next = 0) {
    DataSet record(DataSet::OBJ, "SchedTask");
    record.setAttribute("status", DataSet(status));
    record.setAttribute("percentage", DataSet(40));
    record.setAttribute("startTime", DataSet(localTime(FakeClock::kDefaultWall - 90).c_str()));
    if (progstring) {
        DataSet result(DataSet::OBJ, "SyncTaskProgress");
        result.setAttribute("progstring", DataSet(progstring));
        record.setAttribute("result", result);
    }
    if (next) record.setAttribute("nextStartTime", DataSet(localTime(next).c_str()));
    return record;
}

class SyncModuleStatusTest : public SyncModuleFixture {
protected:
    // The scripted module must be in place before startDatabase() is called. The fixture's module
    // pointer takes the object over; scripted is only a second, typed pointer to it and must not
    // be used after module is reset.
    void SetUp() override {
        SyncModuleFixture::SetUp();
        scripted = new ScriptedTasksModule(database.db, true);
        module.reset(scripted);
        startDatabase();
    }
    DataSet backupStatus() { return read("/proc/backup/backupStatus"); }
    std::string text(const DataSet& object, const char* path) {
        return object.getPathNoThrow(path).value("<none>");
    }
    // Replaces the whole history with one that ended secondsAgo before the fixture clock's present
    // time. It takes the history mutex itself, and a std::mutex cannot be taken twice by one
    // thread, so a caller must not already hold it.
    void setHistoryEnded(DataSet& history, long long secondsAgo) {
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        DataSet last(DataSet::OBJ, "SyncLastStatus");
        last.setAttribute("lastSyncResult", DataSet("ended"));
        last.setAttribute("lastEndedSync", DataSet(localTime(clock.wall() - secondsAgo).c_str()));
        history = DataSet(DataSet::OBJ, "BackupHistory");
        history.setAttribute("syncLastStatus", last);
    }
    // Unlike setHistoryEnded() this keeps the rest of the backup history and sets only its quota
    // member. The same mutex rule holds for the caller.
    void setQuota(long long account, long long others) {
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        DataSet quota(DataSet::OBJ, "PortalQuotaData");
        quota.setAttribute("accountQuota", DataSet(account));
        quota.setAttribute("currentOthersUsage", DataSet(others));
        module->getBackupHistory().setAttribute("portalQuotaData", quota);
    }

    ScriptedTasksModule* scripted = nullptr;
};

TEST_F(SyncModuleStatusTest, OnlyTheNoFolderStateCarriesThePassphrasePolicy) {
    struct Case {
        int state;
        const char* id;
        const char* desc;
    } cases[] = {
        {0, "NotConfigured", "Backup module is not initialized"},
        {1, "Configuring", "Configuring"},
        {2, "Attaching", "Attaching"},
        {3, "OK", "OK"},
        {4, "NoFolder", "No backup folder exists for this device"},
        {5, "PermissionDenied", "Permission denied"},
        {6, "InternalServerError", "Internal server error"},
        {7, "Disabled", "Cloud backup is disabled"},
        {9, "ClocksOutOfSync", "Clocks are out of sync"},
        {10, "GettingFoldersList", "Cloud backup is getting folders list"},
    };
    // One module goes through all the states in turn, so the policy shown for state 4 must also be
    // gone again when state 5 is read.
    for (const Case& c : cases) {
        module->setBackupConfStatus(c.state);
        const DataSet status = read("/proc/backup/status");
        EXPECT_EQ(c.id, text(status, "id")) << c.state;
        EXPECT_EQ(c.desc, text(status, "desc")) << c.state;
        EXPECT_EQ(c.state == 4 ? "Optional" : "<none>", text(status, "backupPassphraseProtectionPolicy"))
            << c.state;
    }
    // A number outside the table is described as "OK". This answer is taken from the module
    // directly, not through the database.
    module->setBackupConfStatus(42);
    EXPECT_EQ("OK", text(module->getServiceStatus(), "desc"));
}

TEST_F(SyncModuleStatusTest, RestoreAndSeedingHistoriesShowForTwelveHours) {
    // The limit itself still counts as recent: an end 12 * 3600 = 43200 seconds ago is shown, one
    // 13 * 3600 = 46800 seconds ago is not.
    const struct {
        long long hoursAgo;
        bool shown;
    } cases[] = {{11, true}, {12, true}, {13, false}};
    for (const auto& c : cases) {
        setHistoryEnded(module->getRestoreHistory(), c.hoursAgo * 3600);
        setHistoryEnded(module->getSeedingHistory(), c.hoursAgo * 3600);
        const DataSet status = backupStatus();
        EXPECT_EQ(c.shown, has(status, "restoreHistory")) << c.hoursAgo;
        EXPECT_EQ(c.shown, has(status, "seedingHistory")) << c.hoursAgo;
        // The backup's own history is in the answer in all three cases, also when the other two
        // have dropped out.
        EXPECT_TRUE(has(status, "backupHistory"));
    }
    module->resetRestoreHistory();
    EXPECT_FALSE(has(backupStatus(), "restoreHistory"));
}

TEST_F(SyncModuleStatusTest, ADedicatedTaskShowsOnlyWhileItRunsAndTheOtherDoesNot) {
    const char* const kScheduled = "/status/sync/backupTaskId";
    const char* const kDedicated = "/status/sync/dedicatedBackupTaskId";
    const char* const kRestore = "/status/sync/restoreTaskId";
    const char* const kDedicatedRestore = "/status/sync/dedicatedRestoreTaskId";
    // The two kinds of task have different rules when both run. For a backup the scheduled task
    // wins, so running/running shows "first"; the dedicated one shows only when it runs and the
    // scheduled one does not. For a restore a running dedicated task wins, so running/running
    // shows "second". A dedicated task that has ended gives way to the other: completed/stopped
    // shows the completed scheduled backup. Two waiting tasks show nothing, as waiting gives no
    // progress.
    const struct {
        const char* firstPath;
        const char* first;  // null: no task
        const char* secondPath;
        const char* second;
        const char* field;
        const char* shown;  // progstring of the progress shown, "<none>" for none
    } cases[] = {
        {kScheduled, "running", kDedicated, "running", "backupProgress", "first"},
        {kScheduled, "waiting", kDedicated, "running", "backupProgress", "second"},
        {kScheduled, nullptr, kDedicated, "running", "backupProgress", "second"},
        {kScheduled, "completed", kDedicated, "running", "backupProgress", "second"},
        {kScheduled, "completed", kDedicated, "stopped", "backupProgress", "first"},
        {kScheduled, "waiting", kDedicated, "waiting", "backupProgress", "<none>"},
        {kRestore, "running", kDedicatedRestore, "running", "restoreProgress", "second"},
        {kRestore, "running", kDedicatedRestore, "completed", "restoreProgress", "first"},
        {kRestore, nullptr, kDedicatedRestore, "running", "restoreProgress", "second"},
    };
    for (const auto& c : cases) {
        // Without this a case with a null first task would still find the record that the case
        // before it stored under that path.
        scripted->records.clear();
        if (c.first) scripted->records[c.firstPath] = taskRecord(c.first, "first");
        // The progstrings "first" and "second" serve as marks: the one that comes back tells which
        // of the two records the module chose.
        scripted->records[c.secondPath] = taskRecord(c.second, "second");
        const DataSet status = backupStatus();
        const std::string label = std::string(c.field) + " " + (c.first ? c.first : "-") + "/" + c.second;
        EXPECT_EQ(c.shown, text(status, (std::string(c.field) + "/progress/progstring").c_str())) << label;
    }
}

TEST_F(SyncModuleStatusTest, TheEarlierNextStartOfTheTwoBackupTasksShows) {
    const time_t now = clock.wall();
    // The first two rows swap the same times, 600 and 60 seconds ahead, and both must show the one
    // at 60, so the choice cannot depend on which task is looked at first. A single time is shown
    // whichever task has it, and a zero must not win as the smallest number.
    const struct {
        time_t scheduled;  // 0: none
        time_t dedicated;
        time_t shown;
    } cases[] = {
        {now + 600, now + 60, now + 60}, {now + 60, now + 600, now + 60}, {now + 600, 0, now + 600},
        {0, now + 600, now + 600},       {0, 0, 0},
    };
    for (const auto& c : cases) {
        scripted->records.clear();
        // Both tasks exist in each case; a time of 0 only leaves the start out of the record. They
        // wait, so this also shows that a start is given without any progress.
        scripted->records["/status/sync/backupTaskId"] = taskRecord("waiting", nullptr, c.scheduled);
        scripted->records["/status/sync/dedicatedBackupTaskId"] = taskRecord("waiting", nullptr, c.dedicated);
        EXPECT_EQ(c.shown ? localTime(c.shown) : "<none>", text(backupStatus(), "nextStartTime"))
            << c.scheduled << " " << c.dedicated;
    }
}

TEST_F(SyncModuleStatusTest, ATaskRecordBecomesProgressUnlessItWaits) {
    // Three inputs give no progress at all: a null record, a record without a status, and a
    // waiting task, the last even though it carries a result.
    EXPECT_EQ(DataSet::NullDataSet, module->getSyncProgress(DataSet::NullDataSet));
    EXPECT_EQ(DataSet::NullDataSet, module->getSyncProgress(DataSet(DataSet::OBJ, "SchedTask")));
    EXPECT_EQ(DataSet::NullDataSet, module->getSyncProgress(taskRecord("waiting", "x")));

    // Status, percentage and start time move over to the new object unchanged, while the record's
    // "result" becomes its "progress" member. The number 40 reads back as the text "40".
    const DataSet withResult = module->getSyncProgress(taskRecord("running", "Backing up"));
    EXPECT_STREQ("SyncProgress", withResult.getClass());
    EXPECT_EQ("running", text(withResult, "status"));
    EXPECT_EQ("40", text(withResult, "percentage"));
    EXPECT_EQ(localTime(FakeClock::kDefaultWall - 90), text(withResult, "startTime"));
    EXPECT_EQ("Backing up", text(withResult, "progress/progstring"));

    // Before the run reports anything it shows the default progress record.
    const DataSet withoutResult = module->getSyncProgress(taskRecord("retrying"));
    // "retrying" is not waiting, so there is progress to show even without a result, and its
    // counters read as zero rather than being absent.
    EXPECT_EQ("0", text(withoutResult, "progress/totalFiles"));
    EXPECT_EQ("0", text(withoutResult, "progress/transferredSize"));
    EXPECT_EQ("0", text(withoutResult, "progress/effectiveThroughput"));
}

TEST_F(SyncModuleStatusTest, TheCalculatedQuotaOverridesTheAccountQuotaInBothAnswers) {
    // The trace through this test: the account quota starts at 1000 and the usage of others at
    // 250. Once the service status holds a calculated quota of 5000, the account quota reads 5000
    // and the 250 stays as it was.
    setQuota(1000, 250);
    DataSet quota = read("/proc/backup/backupStatus/portalQuotaData");
    EXPECT_EQ("1000", text(quota, "accountQuota"));
    EXPECT_EQ("250", text(quota, "currentOthersUsage"));
    EXPECT_EQ("1000", text(backupStatus(), "portalQuotaData/accountQuota"));

    // A new object of the type stored at this path is filled and committed as a whole. From then
    // on the override must show in the quota path, the backup status and the history alike.
    DataSet sla = database.db->constructFromPath("/status/services/sla");
    sla.setAttribute("calculatedQuota", DataSet("5000"));
    ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla", sla));
    quota = read("/proc/backup/backupStatus/portalQuotaData");
    EXPECT_EQ("5000", text(quota, "accountQuota"));
    EXPECT_EQ("250", text(quota, "currentOthersUsage"));
    EXPECT_EQ("5000", text(backupStatus(), "portalQuotaData/accountQuota"));
    EXPECT_EQ("5000", text(read("/proc/backup/history"), "portalQuotaData/accountQuota"));
    // The history answer keeps the override in the stored history.
    std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
    // Looks at the module's own object, past the database. The mutex is taken only after the last
    // read, so no answer is asked for while this test holds it.
    EXPECT_EQ("5000", text(module->getBackupHistory(), "portalQuotaData/accountQuota"));
}

TEST_F(SyncModuleStatusTest, WithoutAnyQuotaBothFiguresAreAbsent) {
    {
        // The inner block ends the lock before the read that follows, so the module can take the
        // mutex itself while it answers. The bare history put in here has no quota member.
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        module->getBackupHistory() = DataSet(DataSet::OBJ, "BackupHistory");
    }
    const DataSet quota = read("/proc/backup/backupStatus/portalQuotaData");
    EXPECT_FALSE(has(quota, "accountQuota"));
    EXPECT_FALSE(has(quota, "currentOthersUsage"));
}

TEST_F(SyncModuleStatusTest, AnUnknownPathAnswersNullAndIsTraced) {
    TraceCapture trace;
    // Asked of the module directly, while the capture declared above is already collecting, since
    // the trace is written during this call.
    EXPECT_EQ(DataSet::NullDataSet, module->supply("/proc/backup/x"));
    EXPECT_NE(std::string::npos,
              trace.captured().find("SyncModule::supply was called with unknown path: /proc/backup/x"))
        << trace.captured();
}

TEST_F(SyncModuleStatusTest, DeviceFactsFolderSizesAndQuotaFigures) {
    // The first half reads a module that has no configuration and no folder: both sizes are 0, the
    // flags are false and there is no schedule topic to give.
    DataSet status = backupStatus();
    EXPECT_EQ("0", text(status, "averageBlockSizeKb"));
    EXPECT_EQ("0", text(status, "averageMapFileSizeKb"));
    EXPECT_EQ("false", text(status, "seedingEnabled"));
    EXPECT_EQ("false", text(status, "isDisabled"));
    EXPECT_EQ("NotConfigured", text(status, "serviceStatus/id"));
    EXPECT_EQ(DataSet::NullDataSet, module->supply("/proc/backup/scheduleTopic"));

    configure(600, true);
    // The settings are read back after configure() and written as a whole with the topic added, so
    // what configure() stored stays in place.
    DataSet settings = read("/config/cloudbackup");
    DataSet topic = database.db->construct("BackupScheduleTopic");
    topic.setAttribute("overrideTemplate", DataSet(true));
    settings.setAttribute("scheduleTopic", topic);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    // The folder gives 0 for both of its sizes, yet the status read below answers 64 and 640000.
    // Zero thus means the default size once a folder is there, whereas without a folder the status
    // shows the 0 itself.
    module->folder().init(7, false, false, nullptr, MockFilesMode(0), FolderChunking{false, 0, 0}, 0, "");
    status = backupStatus();
    EXPECT_EQ("64", text(status, "averageBlockSizeKb"));
    EXPECT_EQ("640000", text(status, "averageMapFileSizeKb"));
    EXPECT_EQ("true", text(status, "isDisabled"));
    EXPECT_EQ("true", text(read("/proc/backup/scheduleTopic"), "overrideTemplate"));

    // No quota scan has run, and the answer is still a complete record: it waits, with zero files
    // and zero size.
    DataSet quota = read("/proc/backup/quotaData");
    EXPECT_EQ("waiting", text(quota, "status"));
    EXPECT_EQ("0", text(quota, "filesNum"));
    EXPECT_EQ("0", text(quota, "filesSize"));
}

// The scheduler's own record of the scheduled backup, read through
// "/proc/schedtasks".
class SchedulerRecordTest : public SyncModuleFixture {
protected:
    // The process's scheduler publishes itself on the first database only.
    class SchedulerNode : public ProcHandler {
    public:
        // Passes each path on to the process-wide scheduler, so this fixture's database reads the
        // scheduler's real records.
        DataSet supply(const std::string& path) override { return TaskScheduler::instance()->supply(path); }
    };
    void SetUp() override {
        SyncModuleFixture::SetUp();
        makeModule();
        auto node = std::make_unique<SchedulerNode>();
        // The node is let go only if the registration succeeds, as the engine then keeps it. If
        // the path already has a handler the unique_ptr still owns the node and deletes it when
        // SetUp ends.
        if (static_cast<ProcDBEngine*>(database.db->getEngineByName("proc"))->registerHandler("/proc/schedtasks",
                                                                                             node.get()))
            node.release();
        // A backup every four hours gives the task a next start that lies ahead, which the test
        // below needs.
        module->schedule.setAttribute("mode", DataSet("interval"));
        DataSet interval = database.db->construct("IntervalSchedule");
        interval.setAttribute("hours", DataSet(4));
        module->schedule.setAttribute("interval", interval);
    }
};

TEST_F(SchedulerRecordTest, TheScheduledTaskGivesTheNextStartAndItsRunningProgress) {
    configure(600);
    manager().setTask(0);
    DataSet status = read("/proc/backup/backupStatus");
    EXPECT_FALSE(has(status, "backupProgress"));
    ASSERT_TRUE(has(status, "nextStartTime"));
    // The status gives the start as text, so it is parsed back to seconds before it is compared
    // with the scheduler's own figure.
    EXPECT_EQ(nextStart(), tDateTime(std::string(status.get("nextStartTime").value(""))).seconds());

    startManually();
    // Stops the test here if the manual start made no run, because the status below would then
    // have no running task to show.
    ASSERT_NE(nullptr, module->lastRun());
    status = read("/proc/backup/backupStatus");
    EXPECT_STREQ("running", status.getPathNoThrow("backupProgress/status").value(""));
    EXPECT_NE(DataSet::NullDataSet, status.getPathNoThrow("backupProgress/progress"));
    // Ends the run so that the fixture is not taken down with a backup still going.
    endRun(0);
}

}  // namespace
