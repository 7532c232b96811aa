// The cloud backup module's idle tick on the fake clock: configuring ends
// once the user is done, the backup failed alert with its thresholds and
// repeat interval, the idle backup link closed against the test portal,
// and the portal version comparison.
#include "tests/libcloudBackup/PortalConnectorFixture.h"
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/tBaseTimeDate.h"
#include "libcloudBackup/backup/InteractiveStatus.h"
#include "tests/support/ScopedTimeZone.h"

using namespace syncmoduletest;

namespace {

constexpr long kDay = 86400;

class Configuring : public InteractiveStatus {
public:
    bool isInTheMiddleConfiguring() override { return configuring; }
    bool configuring = false;
};

// The module with its own configuration listener; the backup-running flag
// and the task registration are the test's.
class IdleModule : public ListeningModule {
public:
    using ListeningModule::ListeningModule;
    bool isBackupRunning() override { return backupRunning; }
    void setSyncManagerTask() override { ++tasksRegistered; }
    // As the end of a run sets it.
    void markIdleDisconnect() { mIdleDisconnect = true; }
    bool idleDisconnectMarked() const { return mIdleDisconnect; }
    bool backupRunning = false;
    int tasksRegistered = 0;
};

class SyncModuleIdleTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        idle = new IdleModule(database.db, true, nullptr, &interactive);
        module.reset(idle);
        startDatabase();
    }
    void attach() {
        DataSet services = database.db->constructFromPath("/config/services");
        services.setAttribute("serverName", DataSet("portal.test"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", services));
    }
    // Backup settings applied now, the alert on (with that threshold, or
    // the default when failDays is negative).
    void configureAlert(int failDays, bool sendOnRunning = false) {
        attach();
        DataSet settings = database.db->constructFromPath("/config/cloudbackup");
        settings.setAttribute("sendAlertOnRunning", DataSet(sendOnRunning));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup", settings));
        DataSet alerts = database.db->constructFromPath("/config/logging/alert/specificAlerts");
        alerts.setAttribute("BackupFailAlert", DataSet(true));
        if (failDays >= 0) alerts.setAttribute("BackupFailDays", DataSet(failDays));
        ASSERT_TRUE(database.db->setWithTransaction("/config/logging/alert/specificAlerts", alerts));
        idle->setBackupConfStatus(3);
        appliedAt = clock.wall();
    }
    void lastSuccess(time_t when) {
        std::lock_guard<std::mutex> lock(module->getBackupHistoryMutex());
        module->getBackupHistory().setAttribute("lastSuccessfulSync",
                                                DataSet(tDateTime(static_cast<long>(when)).strVal(true).c_str()));
    }
    long long alerts() { return logged(20051); }
    std::vector<std::string> alertRows() {
        drainLog();
        return eventLog->rows("SELECT details FROM logs WHERE code = 20051");
    }

    ScopedTimeZone utc{"UTC"};
    Configuring interactive;
    IdleModule* idle = nullptr;
    time_t appliedAt = 0;
};

TEST_F(SyncModuleIdleTest, ConfiguringEndsOnceTheUserIsDone) {
    idle->setBackupConfStatus(1);
    interactive.configuring = true;
    pass(1);
    EXPECT_EQ(1, idle->getBackupConfStatus()) << "without services nothing happens";
    attach();
    pass(1);
    EXPECT_EQ(1, idle->getBackupConfStatus()) << "the user is still configuring";
    interactive.configuring = false;
    pass(1);
    pass(1);
    EXPECT_EQ(3, idle->getBackupConfStatus());
    EXPECT_EQ(1, idle->tasksRegistered);
    EXPECT_EQ("OK", std::string(read("/proc/backup/status/id").value("")));
}

TEST_F(SyncModuleIdleTest, WithoutFailDaysTheAlertWaitsSixDaysAndRepeatsDaily) {
    configureAlert(-1);
    pass(6 * kDay - 60);
    EXPECT_EQ(0, alerts());
    pass(60);
    EXPECT_EQ(1, alerts());
    pass(3600);
    EXPECT_EQ(1, alerts()) << "once per day";
    pass(kDay - 3600);
    EXPECT_EQ(2, alerts());

    // No success known: the entry names the time the settings were applied,
    // and the last result as the error.
    const std::vector<std::string> rows = alertRows();
    ASSERT_EQ(2u, rows.size());
    EXPECT_NE(std::string::npos, rows[0].find("Not connected to portal")) << rows[0];
    EXPECT_EQ(FakeClock::kDefaultWall, appliedAt);
    EXPECT_NE(std::string::npos, rows[0].find("LastSuccess:2023-11-14T22\\:13\\:20")) << rows[0];
}

TEST_F(SyncModuleIdleTest, TheAlertNeedsMoreWholeDaysSinceTheLastSuccessThanTheThreshold) {
    const struct {
        long secondsAgo;  // of the last success, once the threshold is reached
        long long expected;
    } cases[] = {{3 * kDay, 1}, {3 * kDay - 3600, 0}, {kDay, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        lastSuccess(clock.wall());
        configureAlert(2);
        const long long before = alerts();
        pass(2 * kDay);
        EXPECT_EQ(0, alerts() - before);
        lastSuccess(clock.wall() - c.secondsAgo);
        pass(1);
        EXPECT_EQ(c.expected, alerts() - before);
        // The next case starts after the repeat interval.
        lastSuccess(clock.wall());
        pass(kDay);
    }
}

TEST_F(SyncModuleIdleTest, ARunningBackupHoldsTheAlertUnlessAskedOtherwise) {
    configureAlert(1);
    idle->backupRunning = true;
    pass(3 * kDay);
    EXPECT_EQ(0, alerts());
    configureAlert(1, true);
    pass(kDay + 1);
    EXPECT_EQ(1, alerts());
}

TEST_F(SyncModuleIdleTest, NoAlertWhenItIsOffOrTheBackupIsDisabled) {
    configureAlert(1);
    DataSet off = database.db->constructFromPath("/config/logging/alert/specificAlerts");
    off.setAttribute("BackupFailAlert", DataSet(false));
    ASSERT_TRUE(database.db->setWithTransaction("/config/logging/alert/specificAlerts", off));
    pass(3 * kDay);
    EXPECT_EQ(0, alerts());

    configureAlert(1);
    configure(600, true);
    pass(3 * kDay);
    EXPECT_EQ(0, alerts());
}

TEST_F(SyncModuleIdleTest, PortalVersionsCompareAsNumbers) {
    const struct {
        const char* text;
        bool parses;
    } texts[] = {{"4.1.300", true}, {"4.1", false}, {"", false}, {"x.1.2", false}, {"10.0.0", true}};
    for (const auto& t : texts) {
        unsigned packed = 99;
        EXPECT_EQ(t.parses, module->setPortalVersion(t.text, packed)) << t.text;
        if (!t.parses) {
            EXPECT_EQ(0u, packed) << t.text;
        }
    }
    const struct {
        const char* portal;
        const char* version;
        bool before;
    } cases[] = {
        {"4.1.65", "4.1.300", true},  {"4.1.300", "4.1.65", false}, {"4.1.300", "4.1.300", false},
        {"4.9.0", "4.10.0", true},    {"5.0.0", "4.99.99", false},  {"4.1.300", "4.1", false},
        {"5.0.24", "5.0.25", true},   {"5.0.25", "5.0.25", false},
    };
    for (const auto& c : cases) {
        unsigned portal = 0;
        ASSERT_TRUE(module->setPortalVersion(c.portal, portal));
        EXPECT_EQ(c.before, module->isPortalVersionBefore(c.version, portal)) << c.portal << " " << c.version;
    }
    // An unknown portal version counts as older than any.
    EXPECT_TRUE(module->isPortalVersionBefore("1.0.0", 0));
    EXPECT_TRUE(module->isPortalVersionBefore("4.1", 0));
}

}  // namespace

// The idle-disconnect mark against a backup link really connected to the
// test portal; no clock moves here, so later sign-ins are not disturbed.
namespace portallinktest {

class IdleLinkTest : public PortalConnectorFixture {
protected:
    void SetUp() override {
        // The module listens before the configuration loads, as in the agent.
        module = std::make_unique<IdleModule>(database.db, true);
        PortalConnectorFixture::SetUp();
        DataSet services = database.db->constructFromPath("/config/services");
        services.setAttribute("serverName", DataSet("portal.test"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/services", services));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup",
                                                    database.db->constructFromPath("/config/cloudbackup")));
        module->setBackupConfStatus(3);
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        make("portal.test").connect();
        ASSERT_TRUE(waitFor(eKolpConnected));
        module->setBackupConnector(std::move(connector));
    }
    void TearDown() override {
        module.reset();
        PortalConnectorFixture::TearDown();
    }
    std::unique_ptr<IdleModule> module;
};

TEST_F(IdleLinkTest, TheMarkClosesTheBackupLinkOnce) {
    module->IdleHandler();
    EXPECT_EQ(eKolpConnected, module->getBackupKOLPConnector()->getState()) << "no mark, the link stays";
    module->markIdleDisconnect();
    module->IdleHandler();
    EXPECT_NE(eKolpConnected, module->getBackupKOLPConnector()->getState());
    EXPECT_FALSE(module->idleDisconnectMarked());
    EXPECT_EQ(eKolpIdle, owner.reports.back().state);
}

}  // namespace portallinktest
