// The cloud backup's task control on the process's task scheduler and the
// fake clock: the scheduled task's registration and start delay, the
// chunking settings, retries of transient failures, the one-run slot, and
// what the end of a run leaves in the history and the event log.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "fileSync/ChunkStream.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backupSets/DedicatedBackupTask.h"
#include "libcloudBackup/runProgress/SyncTaskData.h"
#include "libmodules/ScheduledTask.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TraceCapture.h"

#include <atomic>
#include <ostream>
#include <thread>

using namespace syncmoduletest;

namespace {

// The value nextStart() gives when the scheduler has no start planned for the task; the retry
// tests compare with it to show that nothing more is coming.
const time_t kNever = ScheduledTask::NEVER;

class SyncManagerTest : public SyncModuleFixture {
protected:
    // The module has to exist before the clock is read, because the start delay is measured
    // against created. The tests call configure() themselves afterwards, so each begins with a
    // module that has no backup task registered yet.
    void SetUp() override {
        SyncModuleFixture::SetUp();
        makeModule();
        created = clock.wall();
    }
    // Builds the schedule from the database's schema. The test module hands out a clone of its
    // schedule member through getScheduleSet, so a test assigns the result there before it calls
    // setTask.
    DataSet intervalSchedule(int hours) {
        DataSet schedule = database.db->construct("Schedule");
        schedule.setAttribute("mode", DataSet("interval"));
        DataSet interval = database.db->construct("IntervalSchedule");
        interval.setAttribute("hours", DataSet(hours));
        schedule.setAttribute("interval", interval);
        return schedule;
    }
    time_t created = 0;
};

TEST_F(SyncManagerTest, ScheduledBackupIsPublishedAndWaitsOutTheStartDelay) {
    configure(600);
    module->schedule = intervalSchedule(1);
    manager().setTask(0);
    const int id = manager().getTaskId();
    ASSERT_NE(-1, id);
    EXPECT_EQ(id, read("/status/sync/backupTaskId").intValue());
    // The fixture overrides BackupStartDelay to 300 seconds, hence the number. This is a lower
    // bound: the hourly schedule may place the first start later, but not inside the delay.
    EXPECT_GE(nextStart(), created + 300);
    // The clock moves one second here, so the run counted below starts well inside the 300 seconds
    // that hold back the scheduled one.
    startManually();
    EXPECT_EQ(1u, module->runCount()) << "a manual start is not delayed";
}

TEST_F(SyncManagerTest, ChangingTheScheduleInTheFirstMinutesStillWaits) {
    configure(600);
    module->schedule = intervalSchedule(1);
    manager().setTask(0);
    // At 100 seconds, 200 of the delay remain. Setting the task again must not lose them; the
    // check below accepts a delay counted from the module's creation as well as one begun afresh.
    pass(100);
    manager().setTask(0);
    EXPECT_GE(nextStart(), created + 300);
}

TEST_F(SyncManagerTest, WithoutSettingsNoTaskIsPublished) {
    // No configure() came before, so this also shows that dropping a task that was never
    // registered is harmless. An id of -1 stands for no registration, and the status path then
    // reads as the null data set.
    manager().unsetTask();
    EXPECT_EQ(-1, manager().getTaskId());
    EXPECT_EQ(DataSet::NullDataSet, read("/status/sync/backupTaskId"));
}

TEST_F(SyncManagerTest, DeletingTheTaskDropsItsRegistrationAndKeepsTheTask) {
    configure(600);
    manager().setTask(0);
    ASSERT_NE(-1, manager().getTaskId());
    // Taken before the deletion so that the last check can compare pointers: delTask ends the
    // registration but not the object, and the next setTask registers the same one again.
    BackupTask* task = manager().getBackupTask();
    EXPECT_EQ(0, manager().delTask());
    EXPECT_EQ(-1, manager().getTaskId());
    EXPECT_EQ(DataSet::NullDataSet, read("/status/sync/backupTaskId"));
    EXPECT_EQ(DataSet::NullDataSet, scheduled());
    EXPECT_EQ(0, manager().delTask()) << "nothing registered";
    manager().setTask(0);
    EXPECT_NE(-1, manager().getTaskId());
    EXPECT_EQ(task, manager().getBackupTask());
}

TEST_F(SyncManagerTest, ChunkingSettingsReachTheGlobalsOnlyWhenPresent) {
    // Marker values that the settings do not contain. configure() sets just the retry interval and
    // the disabled flag, so a setTask that wrote a default for an absent attribute would overwrite
    // 1111 or 2222 and show up.
    gChunkStreamMinSize = 1111;
    gChunkStreamBoundaryMask = 2222;
    configure(600);
    manager().setTask(0);
    EXPECT_EQ(1111u, gChunkStreamMinSize.load());
    EXPECT_EQ(2222u, gChunkStreamBoundaryMask.load());
    // Starts from the stored settings, so the write below adds two attributes and keeps the retry
    // interval and the flag as they were.
    DataSet settings = read("/config/cloudbackup");
    settings.setAttribute("minBlockSize", DataSet(4096));
    settings.setAttribute("boundaryMask", DataSet(0x1FFF));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    manager().setTask(0);
    EXPECT_EQ(4096u, gChunkStreamMinSize.load());
    EXPECT_EQ(0x1FFFu, gChunkStreamBoundaryMask.load());
}

TEST_F(SyncManagerTest, TransientFailuresAreRetriedThreeTimesWithADoublingDelay) {
    configure(600);
    manager().setTask(0);
    startManually();
    ASSERT_EQ(1u, module->runCount());
    // The retry interval of 600 doubles after each failure: 600, 1200, 2400. endRun() does not
    // move the clock, so the next start can be compared exactly. One second short of the delay the
    // count is unchanged, and the last second starts the retry; the count goes 1, 2, 3, 4.
    for (long delay : {600L, 1200L, 2400L}) {
        endRun(2, "portal went away");
        EXPECT_EQ(clock.wall() + delay, nextStart());
        const size_t before = module->runCount();
        pass(delay - 1);
        EXPECT_EQ(before, module->runCount()) << delay;
        pass(1);
        EXPECT_EQ(before + 1, module->runCount()) << delay;
    }
    endRun(2, "portal went away");
    EXPECT_EQ(kNever, nextStart()) << "no fourth retry";
    // Another doubling would give 4800 seconds. Passing 10000 would therefore reveal a fourth
    // retry, and the count stays at the first run plus three retries.
    pass(10000);
    EXPECT_EQ(4u, module->runCount());
}

TEST_F(SyncManagerTest, ADisabledTaskIsNotRetried) {
    configure(600);
    manager().setTask(0);
    startManually();
    // The flag changes while the run is still open, and setTask applies it before the run ends.
    // Result 2 would otherwise plan a retry 600 seconds later, as the test above shows.
    configure(600, true);
    manager().setTask(0);
    endRun(2);
    EXPECT_EQ(kNever, nextStart());
}

TEST_F(SyncManagerTest, OneOfEightClaimsTheSlot) {
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The winner never calls doneRunning, so the slot stays taken for the other seven
            // whatever order the threads come in, and still reads as running after the joins.
            if (manager().askToRun()) ++granted;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, granted.load());
    EXPECT_TRUE(manager().isBackupRunning());
}

TEST_F(SyncManagerTest, ARefusedRunLeavesTheHoldersSlot) {
    configure(600);
    manager().setTask(0);
    // The test holds the slot itself without starting a run, so the run count stays 0 and whatever
    // is counted later comes from the scheduler.
    ASSERT_TRUE(manager().askToRun());
    // The schedule fires while another run holds the slot.
    TaskScheduler::instance()->triggerTaskById(manager().getTaskId(), 0);
    pass(1);
    EXPECT_TRUE((module->runCount() == 0));
    // A refused scheduled run has no caller to answer, so its reason goes into the history. A
    // start through execute gets an exception instead, as the next test shows.
    EXPECT_EQ("backup task is already running", lastResult());
    EXPECT_TRUE(manager().isBackupRunning()) << "the refused run freed someone else's slot";
    // Only the holder gives the slot back. The manual start that follows proves that the refusal
    // left the task able to run.
    manager().doneRunning();
    startManually();
    EXPECT_EQ(1u, module->runCount());
}

TEST_F(SyncManagerTest, StartWhileTheSlotIsHeldIsRefused) {
    configure(600);
    manager().setTask(0);
    ASSERT_TRUE(manager().askToRun());
    EXPECT_THROW(manager().execute("SyncTaskStatus", "start", "/status/sync", nullptr, nullptr), Exception);
}

TEST_F(SyncManagerTest, RunEndsFillTheHistoryAndTheEventLog) {
    // Results 0 and 3 count as success, with codes 20010 and 20082; the other four share 20020 and
    // differ in their text. finalTotals varies independently of the result, because it alone
    // decides whether the totals are taken over.
    const struct {
        E_GenericRC rc;
        bool finalTotals;
        const char* details;
        bool success;
        int code;
        const char* rcText;
    } cases[] = {
        {0, true, "snap-1", true, 20010, "success"},
        {3, false, "", true, 20082, "warning"},
        {1, true, "", false, 20020, "failure"},
        {2, false, "snap-2", false, 20020, "partial"},
        {4, true, "snap-4", false, 20020, "stopped"},
        {5, true, "snap-5", false, 20020, "failure"},
    };
    for (const auto& c : cases) {
        // Code 20020 occurs in four cases and each expects exactly one entry, so the log is
        // emptied every round. The history is reset for the same reason: the 7 files of the first
        // case would otherwise still stand in the second, which expects 0.
        eventLog->exec("DELETE FROM logs");
        module->syncId = "tx-42";
        module->setDefaultHistory();
        // A reference into the module's own history: the old date set below is what
        // backupTaskEnded finds, and its changes are read back through the same reference.
        DataSet& history = module->getBackupHistory();
        history.setAttribute("lastSuccessfulSync", DataSet("2000-01-01T00:00:00"));
        SyncTaskData data;
        data.mTotalFiles = 7;
        data.mTotalSize = 700;
        data.mUpdatedTotal = c.finalTotals;
        // Start and end lie 60 seconds apart, so the checks can tell them apart: lastStartedSync
        // must carry the start, and lastSuccessfulSync the end, or on failure the old date.
        const tDateTime start(clock.wall() - 60);
        manager().backupTaskEnded(c.rc, "the text", start, data, 1, c.details);
        EXPECT_EQ(c.success ? tDateTime(clock.wall()).strVal(true) : "2000-01-01T00:00:00",
                  history.get("lastSuccessfulSync").value())
            << c.rc;
        DataSet last = history.get("syncLastStatus");
        EXPECT_STREQ("the text", last.get("lastSyncResult").value());
        EXPECT_STREQ(c.rcText, last.get("lastSyncRC").value());
        EXPECT_EQ(start.strVal(true), last.get("lastStartedSync").value());
        EXPECT_EQ(c.finalTotals ? 7 : 0, history.get("totalFiles").intValue()) << c.rc;
        // logged() first waits for a marker entry with code 20021 to be stored, so the count query
        // below can read the log directly.
        EXPECT_EQ(1, logged(c.code)) << c.rc;
        // An empty details text names the module's current sync.
        const std::string snapshot = std::string("snapshot:") + (*c.details ? c.details : "tx-42");
        EXPECT_EQ(1, eventLog->count("code = " + std::to_string(c.code) + " AND details LIKE '%" + snapshot + "%'"))
            << c.rc;
    }
}

TEST_F(SyncManagerTest, OperationDetailsAreLoggedByResult) {
    const int codes[] = {21040, 21041, 21042};
    const struct {
        E_GenericRC rc;
        const char* details;
        int code;  // 0: none
    } cases[] = {{0, "snap-0", 21040}, {1, "", 21041}, {3, "snap-3", 21042}, {2, "snap-2", 0}, {4, "snap-4", 0}};
    module->syncId = "tx-7";
    for (const auto& c : cases) {
        eventLog->exec("DELETE FROM logs");
        manager().taskDetails(c.rc, "the result", c.details);
        // Looks for all three codes in each case, so an entry under the wrong code fails too.
        // Results 2 and 4 must produce none of them.
        for (int code : codes) EXPECT_EQ(code == c.code ? 1 : 0, logged(code)) << c.rc << " " << code;
        if (!c.code) continue;
        const std::string snapshot = std::string("snapshot:") + (*c.details ? c.details : "tx-7");
        EXPECT_EQ(1, eventLog->count("code = " + std::to_string(c.code) + " AND details LIKE '%" + snapshot + "%'"))
            << c.rc;
    }
}

// A start that no run can follow is refused with the module's reason: an
// answer of success would tell the user a backup was on its way.
TEST_F(SyncManagerTest, AStartNoRunCanFollowIsRefusedWithTheReason) {
    const struct {
        const char* name;
        int status;
        const char* reason;
    } cases[] = {{"FreshAgent", kConfDisabled, "Cloud backup is disabled"},
                 {"NoFolder", kConfNoFolder, "No backup folder exists for this device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module->setBackupConfStatus(c.status);
        // Has to be in place before the start, since it is the trace written during execute that
        // is searched below.
        TraceCapture trace(DLOG_ERROR);
        try {
            manager().execute("SyncTaskStatus", "start", "/status/sync", nullptr, nullptr);
            ADD_FAILURE() << "the start was answered as taken";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string("Backup cannot start: ") + c.reason, e.getMessage());
        }
        EXPECT_NE(std::string::npos, trace.captured().find("Backup is not initialized"));
        // Gives the loop a chance to run anything that was queued despite the exception.
        pass(1);
        EXPECT_EQ(0u, module->runCount());
    }
}

// The start answers as taken while the task is still to come (the folder
// is attached after a sign-in, or again after a change of the selection, or
// the portal is away): it runs once the task is set up, unless no run could
// start then or the backup stopped being configured in between.
struct EarlyStart {
    const char* name;
    bool registeredBefore;  // set up once, then dropped by unsetTask
    int status;             // the module's configuration status at the start
    bool signedIn;          // portal credentials stored
    bool linkUp;            // connected to the portal at the start
    bool deconfigured;      // delTask between the start and the set-up
    bool refused;           // answered with the reason no run can follow
    size_t runs;
};

// GoogleTest finds this function by its name and prints the case with it; without it a failure
// would show the struct as raw bytes.
void PrintTo(const EarlyStart& c, std::ostream* out) { *out << c.name; }

class EarlyStartTest : public SyncManagerTest, public ::testing::WithParamInterface<EarlyStart> {};

TEST_P(EarlyStartTest, AStartBeforeTheTaskIsSetUpRunsWithIt) {
    const EarlyStart& c = GetParam();
    configure(600);
    if (c.registeredBefore) {
        manager().setTask(0);
        manager().unsetTask();
    }
    // Both ways into the test must meet here: never registered, or registered and dropped again.
    // With an id present the start would go to a task that exists, which is not the situation
    // under test.
    ASSERT_EQ(-1, manager().getTaskId());
    if (c.signedIn) {
        // Storing the services node, even with its default content, is what makes the module count
        // as signed in here.
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", database.db->constructFromPath("/config/services")));
    }
    module->setLink(c.linkUp);
    module->setBackupConfStatus(c.status);
    if (c.refused)
        EXPECT_THROW(manager().execute("SyncTaskStatus", "start", "/status/sync", nullptr, nullptr), Exception);
    else
        EXPECT_EQ(DataSet::NullDataSet,
                  manager().execute("SyncTaskStatus", "start", "/status/sync", nullptr, nullptr));
    pass(1);
    EXPECT_EQ(0u, module->runCount()) << "nothing to run yet";
    // The start was accepted but has not run yet; delTask withdraws it, so the set-up below must
    // not bring it back.
    if (c.deconfigured) manager().delTask();
    // From here on nothing stands in the way of a run, so the count after setTask depends on
    // whether a start was kept.
    module->setBackupConfStatus(kConfOK);
    manager().setTask(0);
    pass(1);
    EXPECT_EQ(c.runs, module->runCount());
    if (c.runs) {
        // The ASSERT inside endRun() leaves only that function; the wrapper stops the test as
        // well. Ending with result 0 closes the run without a retry, so a second run after the
        // next setTask could only come from the kept start.
        ASSERT_NO_FATAL_FAILURE(endRun(0));
    }
    // A kept start runs once.
    manager().setTask(0);
    pass(1);
    EXPECT_EQ(c.runs, module->runCount());
}

// The second and fourth cases differ only in the link: a disabled status is taken as final once
// the portal is connected, but not while it is away. Without stored credentials the same status is
// refused even with the link down. The names become part of the test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyStartTest,
                         ::testing::Values(
                             EarlyStart{"FirstSetUp", false, kConfNotInitialized, true, true, false, false, 1},
                             EarlyStart{"SignedInServicesNotYetKnown", false, kConfDisabled, true, false, false, false, 1},
                             EarlyStart{"FolderAttaching", true, kConfAttaching, true, false, false, false, 1},
                             EarlyStart{"NoBackupServiceSaysThePortal", false, kConfDisabled, true, true, false, true, 0},
                             EarlyStart{"NotSignedIn", false, kConfDisabled, false, false, false, true, 0},
                             EarlyStart{"NoFolder", true, kConfNoFolder, true, true, false, true, 0},
                             EarlyStart{"SettingsGoneInBetween", false, kConfNotInitialized, true, true, true, false, 0}),
                         [](const ::testing::TestParamInfo<EarlyStart>& info) { return std::string(info.param.name); });

class BackupHistoryTest : public SyncModuleFixture {};

TEST_F(BackupHistoryTest, APortalHistoryMovesFromGMTToLocalTime) {
    // In this POSIX notation -2 means two hours ahead of GMT, with summer time from the last
    // Sunday of March to the last Sunday of October. So 10:00 GMT becomes 12:00 in January and
    // 13:00 in July: the offset has to follow the date being converted, not the current one.
    ScopedTimeZone helsinki("EET-2EEST,M3.5.0/3,M10.5.0/4");
    makeModule();
    const struct {
        const char* gmt;
        const char* local;
    } cases[] = {{"2024-01-15T10:00:00", "2024-01-15T12:00:00"}, {"2024-07-15T10:00:00", "2024-07-15T13:00:00"}};
    for (const auto& c : cases) {
        DataSet history(DataSet::OBJ, "BackupHistory");
        DataSet last(DataSet::OBJ, "SyncLastStatus");
        last.setAttribute("lastStartedSync", DataSet(c.gmt));
        history.setAttribute("syncLastStatus", last);
        history.setAttribute("lastSuccessfulSync", DataSet(c.gmt));
        module->setBackupHistory(history);
        EXPECT_STREQ(c.local, module->getBackupHistory().get("syncLastStatus").get("lastStartedSync").value());
        EXPECT_STREQ(c.local, module->getBackupHistory().get("lastSuccessfulSync").value());
    }
}

TEST_F(BackupHistoryTest, WithoutALastStatusNothingIsConverted) {
    ScopedTimeZone helsinki("EET-2EEST,M3.5.0/3,M10.5.0/4");
    makeModule();
    DataSet history(DataSet::OBJ, "BackupHistory");
    // The same January time as above, in the same zone, but without syncLastStatus: it must stay
    // 10:00 instead of becoming 12:00.
    history.setAttribute("lastSuccessfulSync", DataSet("2024-01-15T10:00:00"));
    module->setBackupHistory(history);
    EXPECT_STREQ("2024-01-15T10:00:00", module->getBackupHistory().get("lastSuccessfulSync").value());
}

TEST_F(BackupHistoryTest, ANewModuleIsNotConnected) {
    makeModule();
    // The test sets no history of its own, so these are the values the module begins with.
    DataSet history = module->getBackupHistory();
    EXPECT_STREQ("Not connected to portal", history.get("syncLastStatus").get("lastSyncResult").value());
    EXPECT_STREQ("failure", history.get("syncLastStatus").get("lastSyncRC").value());
    EXPECT_EQ(0, history.get("totalFiles").intValue());
    EXPECT_EQ(0, history.get("portalQuotaData").get("accountQuota").intValue());
    EXPECT_EQ(0, history.get("portalQuotaData").get("currentOthersUsage").intValue());
}

}  // namespace
