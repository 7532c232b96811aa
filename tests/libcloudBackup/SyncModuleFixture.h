#pragma once
// The cloud backup module on the shipped schema, the process's task
// scheduler and background-task registry, and the fake clock. The module
// under test answers whether a backup can run, takes runs without a portal
// (it records the callbacks, the test ends the run) and serves the schedule
// the test gives it; everything else is the module's own. The main loop is
// driven by hand: pass() moves the clock and runs the idle tick and the
// posted commands.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "fileSync/CloudFolder.h"
#include "libagent/NameService.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/BackupTask.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/TaskScheduler.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace syncmoduletest {

class TestSyncModule : public SyncModule {
public:
    TestSyncModule(DB* db, bool agent, BackupFSHelper* fsHelper = nullptr, InteractiveStatus* status = nullptr)
        : SyncModule(SyncModuleCollaborators{db, nullptr, &gModuleEncryptFactory, status, fsHelper}, nullptr,
                     SyncModuleSettings{"db.xml", "/tmp", agent}) {}

    bool canBackupRun() override { return portalReady; }
    bool isSeedingRunning() override { return seeding; }
    DataSet getScheduleSet() override { return schedule.clone(); }
    // A dedicated backup starts its run on a thread of its own.
    void backup(SyncCallback* callback, SyncProgCallback* progress, bool, bool, const std::string&,
                const std::string&) override {
        std::lock_guard<std::mutex> lock(mRunsLock);
        mRuns.push_back(callback);
        mLastProgress = progress;
    }
    size_t runCount() {
        std::lock_guard<std::mutex> lock(mRunsLock);
        return mRuns.size();
    }
    SyncCallback* lastRun() {
        std::lock_guard<std::mutex> lock(mRunsLock);
        return mRuns.empty() ? nullptr : mRuns.back();
    }
    SyncProgCallback* lastProgress() {
        std::lock_guard<std::mutex> lock(mRunsLock);
        return mLastProgress;
    }
    void clearRuns() {
        std::lock_guard<std::mutex> lock(mRunsLock);
        mRuns.clear();
    }
    void apply(DB*, DBTransaction*, const std::string& path, DataSet) override { applied.push_back(path); }
    std::string getSyncId() override { return syncId; }

    // The link state behind isConnected and canBackupRun.
    void setLink(bool up) { mPortalLinkUp = up; }
    CloudFolder& folder() { return *mBackupFolder; }
    void setBackupConnector(std::unique_ptr<KOLPConnector> connector) { mBackupConnector = std::move(connector); }
    bool baseCanBackupRun() { return SyncModule::canBackupRun(); }
    // The module always makes its engine with makeCloudSync.
    CloudSync* engine() { return dynamic_cast<CloudSync*>(mCloudSync.get()); }

    bool portalReady = true;
    bool seeding = false;
    DataSet schedule;
    std::string syncId;
    std::vector<std::string> applied;

private:
    std::mutex mRunsLock;
    std::vector<SyncCallback*> mRuns;
    SyncProgCallback* mLastProgress = nullptr;
};

struct Throttle {
    int download;
    int upload;
    bool windowed;
};

// The module with its own configuration listener, the shares the test
// names, and its calls into the throttling task and the quota run recorded.
class ListeningModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override {
        SyncModule::apply(db, tx, path, value);
    }
    DataSet getScheduleSet() override { return SyncModule::getScheduleSet(); }
    void modifyThrottling(int download, int upload, DataSet window) override {
        throttles.push_back({download, upload, window != DataSet::NullDataSet});
    }
    void runCalcQuota() override { ++quotaRuns; }
    void setShares(const std::map<std::string, std::string>& shares) {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        mShareMap.clear();
        mShareList.clear();
        for (const auto& share : shares) {
            mShareMap[share.first].mSharePath = share.second;
            mShareList.push_back(share.first);
        }
        mBackupMapsUpdated = true;
    }

    std::vector<Throttle> throttles;
    int quotaRuns = 0;
};

class SyncModuleFixture : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::BackupStartDelay, "300"); }
    // Loads the configuration; the module registers before, as in the agent.
    void startDatabase() {
        store = std::make_unique<DefaultCfgStoreHelper>(files / "db.xml");
        database.db->initPersistent(1, store.get());
        eventLog = std::make_unique<logtest::TestLogger>(LOG_SOURCE_AGENT, database.db->getSchema());
    }
    void TearDown() override {
        module.reset();
        // What the module and its tasks posted holds this test's database:
        // it runs now, not in the next test's loop.
        ServiceDispatcher::instance()->execDeferred();
        eventLog.reset();
        // The name service outlives the test and would keep its idle handler's
        // last run in this fake clock's time, far ahead of the next test's.
        NAMESVC_term();
        // The scheduler and the task registry bind to the database of their
        // first use: the next test's database gets its own.
        TaskScheduler::resetInstance();
    }

    void makeModule(bool agent = true) {
        module = std::make_unique<TestSyncModule>(database.db, agent);
        module->schedule = database.db->construct("Schedule");
        startDatabase();
    }
    SyncManager& manager() { return *module->getSyncManager(); }

    // Moves the clock and lets the loop run its tick and posted commands.
    void pass(long seconds) {
        clock.advance(seconds);
        loop();
    }
    void loop() {
        ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
        for (int i = 0; i < 3; ++i) {
            dispatcher->runIdles();
            dispatcher->execDeferred();
        }
    }

    time_t nextStart() { return TaskScheduler::instance()->getNextRunTime(manager().getTaskId()); }
    // Starts a run on the user's request and lets the scheduler start it.
    void startManually() {
        manager().getBackupTask()->ManualRunTask();
        pass(1);
    }
    // The module reports the end of its latest run, from this thread.
    void endRun(E_GenericRC rc, const char* text = "ended") {
        ASSERT_NE(nullptr, module->lastRun());
        module->lastRun()->terminated(rc, text);
        loop();
    }
    std::string lastResult() {
        return module->getBackupHistory().get("syncLastStatus").get("lastSyncResult").value("");
    }

    DataSet read(const std::string& path) { return database.db->get(path, nullptr, false, false); }
    // Backup settings with that retry interval (and disabled flag).
    void configure(int retryInterval, bool disabled = false) {
        DataSet settings = database.db->constructFromPath("/config/cloudbackup");
        settings.setAttribute("retryInterval", DataSet(retryInterval));
        settings.setAttribute("isDisabled", DataSet(disabled));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
    }
    // Lets the event log's writer store everything queued so far.
    void drainLog() {
        static int marker = 0;
        const std::string details = "name:drain" + std::to_string(++marker) + " ip:0.0.0.0";
        eventLog->get()->Log(20021, "drain", details);
        EXPECT_TRUE(eventLog->waitFor("details = '" + details + "'", 1));
    }
    // Entries of that code in the event log, once everything queued is stored.
    long long logged(int code) {
        drainLog();
        return eventLog->count("code = " + std::to_string(code));
    }
    // The scheduler's record of the backup task, as "/proc/schedtasks" shows it.
    DataSet scheduled() {
        DataSet tasks = TaskScheduler::instance()->supply("/proc/schedtasks");
        for (DataSet::Iterator it = tasks.begin(); !it.atEnd(); ++it)
            if ((*it).get("id").intValue() == manager().getTaskId()) return *it;
        return DataSet::NullDataSet;
    }
    std::string scheduledStatus() { return scheduled().getAttributeNoThrow("status").value(""); }

    FakeClock clock;
    TempDir files;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    std::unique_ptr<logtest::TestLogger> eventLog;
    std::unique_ptr<TestSyncModule> module;
};

}  // namespace syncmoduletest
