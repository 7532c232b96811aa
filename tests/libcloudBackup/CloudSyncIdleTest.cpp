// The sync engine's idle tick on the injected clock (clock jumps with and
// without the portal's time delta, the hourly retry of a refused attach, the
// "sync failed" alert), its stop with a restart pending, suspending, and the
// computed status under "/proc/cloudsync" with the run's background task.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Paths.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/syncCache/RequestGetNumNotSyncedFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncTransfer/CloudSyncFolderStatus.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ServerEventRecorder.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace cloudsynctest;

namespace {

// The engine's decisions are observed through its trace. Tests drive IdleHandler() on a fake
// clock, then count how often one of these lines was captured. The texts have to match what the
// engine writes: with a stale text, checks for zero lines would pass without proving anything.
const char kRestartLine[] = "Sync Terminated : Device time changed";
const char kStartLine[] = "Starting Cloud Sync";
const char kAlertLine[] = "Send 'sync failed' alert";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads one value for comparison. A missing node gives "<null>", so a test can tell an absent node
// from one that holds an empty string. An empty path asks for the value of the given node itself,
// as in text(read(path), "").
std::string text(const DataSet& data, const char* path) {
    if (data == DataSet::NullDataSet) return "<null>";
    const DataSet found = data.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

// Sets up an engine over a temporary sync root and cache, with sync enabled but no run started. A
// test either calls run() or sets statuses by hand, and then ticks the engine itself. Time passes
// for the tests only through clock, so hours and days cost nothing.
class CloudSyncIdleTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        prepareCache(root);
        set("/config/cloudsync/mode", DataSet("enabled"));
        // Capture starts last, after the engine has been made and loaded. Tests that look for a
        // new start still take the count beforehand and compare against it, because earlier steps
        // of the same test may have written the line too.
        trace = std::make_unique<TraceCapture>();
    }
    void TearDown() override {
        trace.reset();
        CloudSyncFixture::TearDown();
    }
    // The ASSERT returns from this helper only. A failed write marks the test as failed, but the
    // calling body runs on with the old value.
    void set(const std::string& path, DataSet value) { ASSERT_TRUE(database.db->setWithTransaction(path, value)); }
    // One clock check: the wall moves jump seconds more than the uptime.
    void checkAfter(long jump) {
        // The wall clock ends up jump + 61 seconds later and the uptime 61 seconds later, so only
        // jump shows as a difference between them. The 61 seconds carry the tick past the engine's
        // interval between clock checks; with a smaller step, a call might not be a check at all.
        clock.jumpWall(jump);
        clock.advance(61);
        engine->IdleHandler();
    }
    // A run without a portal: the background task and the preparation pass.
    void run() {
        engine->openCloudSyncDataBase();
        // As the start before a run leaves it.
        engine->setShouldTerm(false);
        // Calls the run directly instead of going through a start, so it comes up whatever the
        // configured mode is. The work goes on in the background after this returns; tests that
        // need its outcome have to wait for it.
        engine->runCloudSync();
        ASSERT_TRUE(engine->isCloudSyncRunning());
    }
    size_t traced(const char* line) { return count(trace->captured(), line); }

    FakeClock clock;
    std::string root;
    std::unique_ptr<TraceCapture> trace;
};

// One row of the clock test: each entry of jumps becomes one checkAfter() call on the same run, so
// the differences add up from check to check.
struct JumpCase {
    const char* name;
    std::vector<long> jumps;
    // The check (0-based) that restarts sync, -1 for none.
    int restartAt;
};

class CloudSyncClockJumpTest : public CloudSyncIdleTest, public ::testing::WithParamInterface<JumpCase> {};

// The limit is strict and works in both directions: 3600 seconds apart is tolerated, while -3601
// restarts sync. With two jumps of 2000 the first check sees 2000 and does nothing, and the second
// sees 4000 and restarts, although neither jump is over the limit alone.
TEST_P(CloudSyncClockJumpTest, AKnownDeltaAccumulatesJumpsUntilAnHourApart) {
    run();
    // As the plain attach's answer leaves it: the portal's clock agrees.
    engine->setPortalTimeDelta(true, 0);
    const JumpCase& c = GetParam();
    for (size_t i = 0; i < c.jumps.size(); ++i) {
        checkAfter(c.jumps[i]);
        // The expected count is cumulative: 0 before the check at restartAt and 1 from then on.
        // The second condition is needed for -1, since every index is greater than -1 and a row
        // without a restart would otherwise expect one.
        EXPECT_EQ(traced(kRestartLine), static_cast<int>(i) >= c.restartAt && c.restartAt >= 0 ? 1u : 0u)
            << "check " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, CloudSyncClockJumpTest,
                         ::testing::Values(JumpCase{"none", {0, 0}, -1}, JumpCase{"one second on", {1}, -1},
                                           JumpCase{"one second back", {-1}, -1},
                                           JumpCase{"two of 2000", {2000, 2000}, 1},
                                           JumpCase{"one of 3600", {3600}, -1},
                                           JumpCase{"one of -3601", {-3601}, 0}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // readable row names are converted: "one of -3601" becomes
                             // "one_of__3601". Names must stay distinct after this, or the suite
                             // can't be registered.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The same jump of 2000 seconds is tried in two states. During a run whose portal delta is unknown
// it changes nothing; with sync stopped and the status at 5, it leads to a new start at the next
// check.
TEST_F(CloudSyncIdleTest, WithoutADeltaOnlyARefusedAttachRestartsOnAJump) {
    run();
    checkAfter(2000);
    EXPECT_EQ(traced(kRestartLine), 0u);
    EXPECT_TRUE(engine->isCloudSyncRunning());
    engine->termSync("stopped by the test", true);
    // Counted after the stop, so that only a start caused by the jump below can raise the number.
    const size_t starts = traced(kStartLine);
    engine->setSyncStatus(5);
    checkAfter(2000);
    EXPECT_EQ(traced(kStartLine), starts + 1) << "status 5 retries on any jump";
}

TEST_F(CloudSyncIdleTest, ARefusedAttachIsRetriedHourly) {
    engine->setSyncStatus(5);
    const size_t starts = traced(kStartLine);
    // The clock is checked every 61 s; 59 checks reach 3599 s.
    for (int i = 0; i < 59; ++i) checkAfter(0);
    EXPECT_EQ(traced(kStartLine), starts);
    checkAfter(0);
    EXPECT_EQ(traced(kStartLine), starts + 1) << "at 3660 s, the first check past 3601 s";
    // Status 5 is put back because the retry may have changed it. The next check then finds a
    // refused attach again, and only the time since the last retry, 61 seconds, holds back another
    // start.
    engine->setSyncStatus(5);
    checkAfter(0);
    EXPECT_EQ(traced(kStartLine), starts + 1) << "the next one an hour later";
}

// Counts hours enabled without a run against the configured 5. Ticks come at 4, 5, 6 and 30 hours:
// nothing at 4, the first alert at exactly 5, none at 6 because one was just sent, and the second
// at 30, which is 25 hours after the first.
TEST_F(CloudSyncIdleTest, TheFailedAlertComesOncePerDay) {
    DataSet alerts = database.db->constructFromPath("/config/logging/alert/specificAlerts");
    alerts.setAttribute("CloudSyncFailAlert", DataSet(true));
    alerts.setAttribute("CloudSyncFailHours", DataSet(5));
    set("/config/logging/alert/specificAlerts", alerts);
    // Sync was enabled at the start and never ran.
    clock.advance(4 * 3600);
    // Wall time and uptime advance together here, so the long steps do not look like clock jumps
    // to the tick.
    engine->IdleHandler();
    EXPECT_EQ(traced(kAlertLine), 0u) << "4 hours enabled";
    clock.advance(3600);
    engine->IdleHandler();
    EXPECT_EQ(traced(kAlertLine), 1u) << "5 hours enabled";
    clock.advance(3600);
    engine->IdleHandler();
    EXPECT_EQ(traced(kAlertLine), 1u) << "once per day";
    clock.advance(86400);
    engine->IdleHandler();
    EXPECT_EQ(traced(kAlertLine), 2u);
}

TEST_F(CloudSyncIdleTest, NoAlertWhenSwitchedOff) {
    DataSet alerts = database.db->constructFromPath("/config/logging/alert/specificAlerts");
    alerts.setAttribute("CloudSyncFailAlert", DataSet(false));
    set("/config/logging/alert/specificAlerts", alerts);
    // Ten days without a run would be long overdue if the alert were on; the attribute alone has
    // to keep it silent.
    clock.advance(10 * 86400);
    engine->IdleHandler();
    EXPECT_EQ(traced(kAlertLine), 0u);
}

TEST_F(CloudSyncIdleTest, TheStopEndsTheRunsTaskAndAPendingRestartKeepsTheFolders) {
    engine->addFolderData(std::make_unique<FolderData>(engine.get(), 31, "F", root + "/F", root + "/F",
                                                       FolderScope{"private", "", ""}, false, false));
    run();
    // The id is saved while the run is active, because the engine reports 0 after the stop, and
    // the task manager can still be asked about the finished task by its old id.
    const int id = engine->getTaskID();
    ASSERT_NE(id, 0);
    EXPECT_EQ(text(BgTaskMgr::instance()->GetTaskDataSet(id), "name"), "Cloud Sync");
    EXPECT_EQ(text(read("/status/sync/SyncTaskId"), ""), std::to_string(id));

    // This call leaves the restart pending and termSync() then ends the run. The order matters: a
    // stop with no restart pending drops the folders, as the end of this test shows.
    engine->handleCallTermSync("restart asked by the test", 0);
    engine->termSync("restart asked by the test", false);
    EXPECT_FALSE(engine->isCloudSyncRunning());
    EXPECT_EQ(engine->getTaskID(), 0);
    EXPECT_EQ(text(BgTaskMgr::instance()->GetTaskDataSet(id), "status"), "stopped");
    EXPECT_NE(engine->getFolderData(31), nullptr) << "kept for the restart";

    // The tick carries the restart out; a stop without one drops them.
    engine->IdleHandler();
    // The tick has used up the request. That matters for the next step, since a flag still set
    // would make the plain stop below keep folder 31 as well.
    EXPECT_FALSE(engine->isShouldTermAndStartSyncFlagSet());
    engine->termSync("plain stop", true);
    EXPECT_EQ(engine->getFolderData(31), nullptr) << "only kept while the restart is pending";
    EXPECT_EQ(engine->getGlobalStatus(), 0) << "a plain stop";
    EXPECT_EQ(engine->getSyncError(), "plain stop");
}

// A folder without its root is not attached: with no other folder nothing
// runs, and the tick itself looks for the root again.
TEST_F(CloudSyncIdleTest, WhileNothingRunsARootThatIsBackRestartsSync) {
    engine->openCloudSyncDataBase();
    const std::string path = root + "/F";
    engine->addFolderData(
        std::make_unique<FolderData>(engine.get(), 31, "F", path, path, FolderScope{"private", "", ""}, false, false));
    std::shared_ptr<FolderData> folder = engine->getFolderData(31);
    const std::string away = temp / "F-away";
    // The folder's root is moved out of the sync root, not deleted, so the same directory can be
    // put back later. This test does not create the directory itself; it has to exist by this
    // point.
    ASSERT_EQ(0, ::rename(path.c_str(), away.c_str()));
    // As a start without the root leaves the folder.
    folder->getStatus().setStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
    // The look for missing roots is made once a minute, so each of the two ticks needs the clock
    // moved first. The first one finds the root still gone and must neither ask for a restart nor
    // change the folder's status, which reads as 6.
    clock.advance(61);
    engine->IdleHandler();
    EXPECT_FALSE(engine->isShouldTermAndStartSyncFlagSet());
    EXPECT_EQ(folder->getStatus().getStatus(), 6);

    ASSERT_EQ(0, ::rename(away.c_str(), path.c_str()));
    clock.advance(61);
    engine->IdleHandler();
    EXPECT_NE(folder->getStatus().getStatus(), 6);
    EXPECT_TRUE(engine->isShouldTermAndStartSyncFlagSet()) << "a restart with a full scan";
}

// A root made again or moved back is looked at at the next tick, not only
// at the minute's look: here the clock never gets there.
struct RootBackCase {
    // Becomes the test name as it stands, with no conversion, so it may hold only letters and
    // digits.
    const char* name;
    // Shell commands on the sync root ($R) and the folder's root ($F).
    const char* goAway;
    // Has to undo goAway completely. After "rm -rf" of the sync root the folder's parent is
    // missing too, which is why that row uses "mkdir -p" to make both levels.
    const char* comeBack;
};

class CloudSyncRootBackTest : public CloudSyncIdleTest, public ::testing::WithParamInterface<RootBackCase> {};

TEST_P(CloudSyncRootBackTest, ARootBackIsLookedAtAsItArrives) {
    engine->openCloudSyncDataBase();
    const std::string path = root + "/F";
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    engine->addFolderData(
        std::make_unique<FolderData>(engine.get(), 31, "F", path, path, FolderScope{"private", "", ""}, false, false));
    std::shared_ptr<FolderData> folder = engine->getFolderData(31);
    // Puts the paths into shell variables ahead of each row's command. They are in single quotes,
    // so spaces are fine but a path with a single quote would break the command. The exit status
    // that is checked is that of the last command, the row's own.
    const std::string shell = "R='" + root + "' F='" + path + "' A='" + (temp / "away") + "'; ";
    ASSERT_EQ(0, ::system((shell + GetParam().goAway).c_str()));
    // As a start without the root leaves the folder.
    folder->getStatus().setStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
    // This tick uses up the minute's look while the root is still gone. The clock then stands
    // still for the rest of the test, so a restart seen later can't come from that look and must
    // come from the watch on the directories.
    clock.advance(61);
    engine->IdleHandler();
    ASSERT_EQ(folder->getStatus().getStatus(), 6);
    ASSERT_FALSE(engine->isShouldTermAndStartSyncFlagSet());

    ASSERT_EQ(0, ::system((shell + GetParam().comeBack).c_str()));
    // The loop serves the watch; each check is a tick of the same second.
    EXPECT_TRUE(runLoopUntil(
        [&] {
            // The 30 seconds of the wait are real time and do not move the fake clock, so repeated
            // ticks here do not bring the next minute's look closer.
            engine->IdleHandler();
            return engine->isShouldTermAndStartSyncFlagSet();
        },
        std::chrono::seconds(30)))
        << "a restart with a full scan";
    EXPECT_NE(folder->getStatus().getStatus(), 6);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloudSyncRootBackTest,
                         ::testing::Values(RootBackCase{"MovedBack", "mv \"$F\" \"$A\"", "mv \"$A\" \"$F\""},
                                           RootBackCase{"MadeAgainWithTheSyncRoot", "rm -rf \"$R\"",
                                                        "mkdir -p \"$F\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Suspending changes the configured mode only if sync was on: with status 0 the call answers false
// and leaves "enabled", with status 7 it writes "disabled" and the status drops to 0. Resuming is
// refused during a run, again without touching the mode.
TEST_F(CloudSyncIdleTest, SuspendingWhenOffAnswersFalse) {
    engine->setSyncStatus(0);
    EXPECT_FALSE(engine->suspendSync("by the test"));
    EXPECT_EQ(text(read("/config/cloudsync/mode"), ""), "enabled") << "untouched";
    engine->setSyncStatus(7);
    EXPECT_TRUE(engine->suspendSync("by the test"));
    EXPECT_EQ(text(read("/config/cloudsync/mode"), ""), "disabled");
    EXPECT_EQ(engine->getGlobalStatus(), 0);
    run();
    EXPECT_FALSE(engine->unsuspendSync()) << "a run is active";
    EXPECT_EQ(text(read("/config/cloudsync/mode"), ""), "disabled");
}

// Adds an open, settled cache to the idle fixture. Tests set counters, folder bits and the stored
// status by hand and then read the status that the engine computes from them.
class CloudSyncStatusTest : public CloudSyncIdleTest {
protected:
    void SetUp() override {
        CloudSyncIdleTest::SetUp();
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        // The first read asks for recounts of the empty cache; let them end.
        engine->getServiceStatus();
        // A recount still under way could disturb the counters that the tests set by hand, so the
        // setup waits until none is running.
        ASSERT_TRUE(agenttest::eventually([] { return !RequestGetNumNotSyncedFiles::isRunning(); }));
    }
    std::string id() { return text(read("/proc/cloudsync/serviceStatus/id"), ""); }
    // Makes a folder with its own directory, named after the id: 100 gives "F100". Callers use a
    // new id each time so that neither ids nor paths collide.
    std::shared_ptr<FolderData> folder(long long folderId) {
        const std::string path = root + "/F" + std::to_string(folderId);
        ::mkdir(path.c_str(), 0700);
        engine->addFolderData(std::make_unique<FolderData>(engine.get(), folderId, "F", path, path,
                                                           FolderScope{"private", "", ""}, false, false));
        return engine->getFolderData(folderId);
    }
};

// The shown status is computed from the stored one. Status 14 reads as "Synced" only with nothing
// waiting and no folder in trouble; waiting files turn it into "SyncInProgress", while 12 and 16
// are shown as they are whatever waits.
TEST_F(CloudSyncStatusTest, TheShownStatusFollowsUploadsAndFolders) {
    const struct {
        const char* name;
        int status;
        int uploads;
        int downloads;
        std::vector<uint32_t> folderBits;
        const char* shown;
    } cases[] = {
        {"synced", 14, 0, 0, {}, "Synced"},
        {"files waiting", 14, 3, 0, {}, "SyncInProgress"},
        {"files queued for download", 14, 0, 2, {}, "SyncInProgress"},
        {"storage down keeps its status", 12, 3, 2, {}, "PortalStorageUnavailable"},
        {"scanning keeps its status", 16, 3, 0, {}, "Scanning"},
        {"out of quota", 14, 0, 0, {FOLDER_OUT_OF_QUOTA}, "FolderOutOfQuota"},
        {"attach result 9 first", 14, 0, 0, {FOLDER_OUT_OF_QUOTA, FOLDER_ATTACH_RESULT_9}, "AttachResult9"},
    };
    // Runs on across the rows, so no folder id is reused on the shared engine: the quota row gets
    // 100 and the last row 101 and 102. There the quota folder is added first, yet the attach
    // result is shown.
    long long nextId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : engine->getFolderDataMap()) engine->deleteFromMaps(entry.second);
        for (uint32_t bits : c.folderBits) {
            std::shared_ptr<FolderData> made = folder(nextId++);
            made->getStatus().setStatus(bits);
            // Makes sure the folder has exactly the bits of this row, because any further bit
            // could decide the shown status instead.
            ASSERT_EQ(made->getStatus().getBits(), bits);
        }
        engine->getSyncCacheInfo()->setFilesToUploadCounter(c.uploads);
        engine->getSyncCacheInfo()->setFilesToDownloadCounter(c.downloads);
        engine->setSyncStatus(c.status);
        EXPECT_EQ(id(), c.shown);
        EXPECT_EQ(text(read("/proc/cloudsync/serviceStatus/uploadingFiles"), ""), std::to_string(c.uploads));
        EXPECT_EQ(text(read("/proc/cloudsync/serviceStatus/downloadingFiles"), ""), std::to_string(c.downloads));
    }
}

// Files queued for download keep "Sync in progress" after the last upload;
// the queue's emptying, not another upload, tells "Synced", and leaves any
// other status as it is.
TEST_F(CloudSyncStatusTest, TheDownloadQueuesEmptyingTellsSynced) {
    const struct {
        const char* name;
        int status;
        bool uploading;
        const char* shown;
    } cases[] = {
        {"in progress for the queue", 15, false, "Synced"},
        {"an upload still runs", 15, true, "SyncInProgress"},
        {"storage down", 12, false, "PortalStorageUnavailable"},
        {"scanning", 16, false, "Scanning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->getSyncCacheInfo()->setFilesToDownloadCounter(2);
        // The stored status is 14, yet "SyncInProgress" is read, because two files wait for
        // download. The row's own status is set only after that check.
        engine->setSyncStatus(14);
        engine->setStatusInUpload(c.uploading);
        EXPECT_EQ(id(), "SyncInProgress") << "files wait for download";
        engine->setSyncStatus(c.status);
        // The counter reaches zero before the engine is told. With 2 still in it, even a stored 14
        // would be shown as "SyncInProgress", and the first row could not read "Synced".
        engine->getSyncCacheInfo()->setFilesToDownloadCounter(0);
        engine->downloadQueueDrained();
        EXPECT_EQ(id(), c.shown);
    }
}

// Parts that do not apply are left out of the answer, not returned empty, hence the checks for
// "<null>". The progress node shows this both ways: absent at first, present once a run has
// started.
TEST_F(CloudSyncStatusTest, TheStatusNodesAnswerTheirParts) {
    engine->setSyncStatus(14);
    const DataSet whole = read("/proc/cloudsync");
    EXPECT_EQ(text(whole, "serviceStatus/id"), "Synced");
    EXPECT_NE(whole.getPathNoThrow("backupHistory"), DataSet::NullDataSet);
    EXPECT_EQ(text(whole, "portalName"), "<null>") << "not connected";
    EXPECT_EQ(text(whole, "cloudSyncProgress"), "<null>") << "no run";
    EXPECT_EQ(text(read("/proc/cloudsync/serviceStatus"), "scanningFiles"), "0");
    EXPECT_EQ(engine->supply("/proc/cloudsync/evictor"), DataSet::NullDataSet) << "no eviction device";
    EXPECT_EQ(engine->supply("/proc/cloudsync/nothing"), DataSet::NullDataSet);
    run();
    EXPECT_NE(text(read("/proc/cloudsync"), "cloudSyncProgress/status"), "<null>");
}

TEST_F(CloudSyncStatusTest, RecoveryCopyProgressIsItsShareOfAnEleventh) {
    const std::string work = engine->getWorkPath();
    // Only the file's size matters here. At 11000 KiB an eleventh is 1000 KiB, which makes the
    // rows easy to work out: 500 KiB of copy gives 50, and 1500 KiB would give 150 but is capped
    // at 100. A copy of 1023 bytes, less than one KiB, gives no progress node.
    ASSERT_EQ(::truncate((work + "/CloudSync.db").c_str(), 11000 * 1024), 0);
    const struct {
        long long bytes;
        const char* progress;
    } cases[] = {{1500 * 1024, "100"}, {500 * 1024, "50"}, {1023, "<null>"}};
    engine->setSyncStatus(22);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // truncate() does not create files, so the copy is first made empty and then stretched to
        // the row's size. Its name starts with a small letter, unlike the database's.
        std::ofstream(work + "/cloudSync.db.tgz").close();
        ASSERT_EQ(::truncate((work + "/cloudSync.db.tgz").c_str(), c.bytes), 0);
        EXPECT_EQ(text(read("/proc/cloudsync"), "recoveryGatewaySnapshot/snapshotProgress"), c.progress);
    }
    engine->setSyncStatus(14);
    EXPECT_EQ(text(read("/proc/cloudsync"), "recoveryGatewaySnapshot/snapshotProgress"), "<null>") << "only while 22";
}

// Every upload request of the portal sets the status in upload: a tray told
// the same status once per file would redraw for nothing.
TEST_F(CloudSyncStatusTest, OnlyAChangeOfTheUploadStatusRaisesItsEvent) {
    engine->setSyncStatus(14);
    // Created after the starting status is set, so that the list holds only what the steps below
    // raise.
    ServerEventRecorder recorder({"SyncStatus"});
    const struct {
        bool uploading;
        const char* shown;
    } steps[] = {{true, "SyncInProgress"}, {true, "SyncInProgress"}, {true, "SyncInProgress"},
                 {false, "Synced"},        {false, "Synced"},        {true, "SyncInProgress"}};
    for (const auto& step : steps) {
        engine->setStatusInUpload(step.uploading);
        // The shown status has to be right after every step, including those that raise no event.
        // Of the six steps only the first, fourth and sixth change it, so three events are
        // expected; the reads made here must not add any.
        EXPECT_EQ(id(), step.shown);
    }
    std::vector<std::string> told;
    for (const auto& event : recorder.events()) told.push_back(text(event.second, "status"));
    EXPECT_EQ(told, (std::vector<std::string>{"SyncInProgress", "Synced", "SyncInProgress"}));
}

TEST_F(CloudSyncStatusTest, TheRunsTaskReportsItsProgress) {
    run();
    // The preparation pass and the scan of no folders end in "Synced".
    ASSERT_TRUE(agenttest::eventually([&] { return engine->getGlobalStatus() == 14; }));
    // Starts at a value the query should not return, so the 0 expected below is known to have been
    // filled in by queryBgTask().
    int percentage = -1;
    E_TaskRunningStatus status = 0;
    std::string description;
    DataSet result;
    engine->queryBgTask(engine->getTaskID(), percentage, status, description, result);
    EXPECT_EQ(percentage, 0);
    EXPECT_EQ(status, TASK_STATUS_RUNNING);
    EXPECT_EQ(text(result, "totalFiles"), "0");
    engine->setStatusInUpload(true);
    EXPECT_EQ(id(), "SyncInProgress");
    EXPECT_EQ(engine->getTaskData().getProgString(), "Sync in progress");
    engine->setStatusInUpload(false);
    EXPECT_EQ(id(), "Synced");
    engine->queryBgTask(engine->getTaskID(), percentage, status, description, result);
    EXPECT_EQ(description, "Synced");
    EXPECT_EQ(text(result, "internalStatus"), "synced");
    // Stopping and restarting the task must show in the very next query, as the state is checked
    // here without any waiting.
    engine->stopTask();
    engine->queryBgTask(engine->getTaskID(), percentage, status, description, result);
    EXPECT_EQ(status, TASK_STATUS_STOPPED);
    engine->restartTask();
    engine->queryBgTask(engine->getTaskID(), percentage, status, description, result);
    EXPECT_EQ(status, TASK_STATUS_RUNNING);
}

}  // namespace
