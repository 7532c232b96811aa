// The tray icon's picture and tooltip from the state model; the calls that
// reach the system are counted by a subclass.
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"
#include "tests/UNIX_GUI/RecordingMount.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QDateTime>

#include <algorithm>
#include <vector>

namespace {

// Each override counts first and then forwards to the base, so the icon and tooltip really change
// and the tests can check them beside the counts. A call made while the base constructor runs is
// not counted, since virtual calls do not reach a subclass before that constructor has finished.
class CountingTrayIcon : public WYXTrayIcon {
public:
    using WYXTrayIcon::WYXTrayIcon;
    int icons = 0;
    int tips = 0;

protected:
    void applyIcon(const QIcon& icon) override {
        ++icons;
        WYXTrayIcon::applyIcon(icon);
    }
    void applyToolTip(const QString& tip) override {
        ++tips;
        WYXTrayIcon::applyToolTip(tip);
    }
};

// Epoch seconds as text, the form report values take. The days are calendar days back from now in
// local time, so the value has to be worked out anew in each test.
QString daysAgo(int days) { return QString::number(QDateTime::currentDateTime().addDays(-days).toSecsSinceEpoch()); }

class TrayIconTest : public TrayModelFixture {
protected:
    // The maker is replaced before MountDrives is built, so a mount it asks for is a
    // RecordingMount that works on this fixture's mount member. The base SetUp goes first because
    // the drives take its model.
    void SetUp() override {
        TrayModelFixture::SetUp();
        PlatformFactory::setMountDriveMaker([this](MountOwner*) { return std::make_unique<RecordingMount>(&mount); });
        drives = std::make_unique<MountDrives>(model.get(), &cache);
        icon = std::make_unique<CountingTrayIcon>(nullptr, &cache, drives.get());
    }
    // Reverse order of SetUp: the icon was given a raw pointer to the drives, and the drives one
    // to the model. The maker's lambda captures this fixture, so it must be gone before the next
    // test.
    void TearDown() override {
        icon.reset();
        drives.reset();
        PlatformFactory::setMountDriveMaker(nullptr);
        TrayModelFixture::TearDown();
    }
    // A signed-in portal device with file backup and Cumulo sync.
    ReportValues device(const ReportValues& more = {}) const {
        // Values in more win over these defaults. The default backup is one day old, which keeps
        // it clear of the overdue warning unless a test asks for an older one.
        return withValues({{"connected", "Connected"},
                           {"serverType", "portal"},
                           {"SetupWizardStatus", "finished"},
                           {"CloudBackupService", "OK"},
                           {"serverReady", "true"},
                           {"taskStatus", "idle"},
                           {"suspended", "false"},
                           {"CloudSyncMode", "enabled"},
                           {"CloudSyncPath", "/home/ann/Cumulo"},
                           {"CloudSyncServiceStatusId", "Synced"},
                           {"loginDevName", "portal.test"},
                           {"productName", "Acme"},
                           {"installDate", daysAgo(30)},
                           {"lastGoodRunSeconds", daysAgo(1)}},
                          more);
    }
    QString head() const { return "Acme " + getShortAgentVer(); }
    // Read from the model at the moment of the call, like lastBackup() below, so expected texts
    // must be built after show() has polled the report.
    QString cumulo() const { return "\nCumulo: " + model->cloudSyncStatus->m_statusText; }
    QString lastBackup() { return "\nLast backup on : " + model->getParam("lastGoodRunSeconds", true); }
    // The poll has to come first, because update() reads the model it fills. The state is passed
    // apart from the report, so a test can pair any state with any values.
    void show(int state, const ReportValues& report) {
        poll(report);
        icon->update(state, *model);
    }

    MountCalls mount;
    SettingsCache cache;
    std::unique_ptr<MountDrives> drives;
    std::unique_ptr<CountingTrayIcon> icon;
};

TEST_F(TrayIconTest, StartsDisabledWithoutTooltip) {
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconDisabled);
    EXPECT_TRUE(icon->toolTip().isEmpty());
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(PlatformFactory::getMainTrayIcon(), icon.get());
    // Destroying the icon must also take it out of the factory. The reset in TearDown then finds
    // an empty pointer and does nothing.
    icon.reset();
    EXPECT_EQ(PlatformFactory::getMainTrayIcon(), nullptr);
}

TEST_F(TrayIconTest, ConnectedDevice) {
    // Three days is the first overdue age: the warning line takes the place of the last backup
    // line. At two days, below, the icon is idle and the date is back.
    show(12, device({{"lastGoodRunSeconds", daysAgo(3)}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconWarning);
    EXPECT_EQ(icon->toolTip(),
              head() + "\nConnected to portal.test\nNo backup completed in the last 3 days!" + cumulo());

    show(12, device({{"lastGoodRunSeconds", daysAgo(2)}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconIdle);
    EXPECT_EQ(icon->toolTip(), head() + "\nConnected to portal.test" + lastBackup() + cumulo());

    // The suspended line replaces the connection line, while the icon follows the sync that is
    // still at work.
    show(12, device({{"CloudSyncServiceStatusId", "Connected"},
                     {"CloudSyncServiceStatusInternal", "17"},
                     {"suspended", "true"}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconProcess);
    EXPECT_EQ(icon->toolTip(), head() + "\nBackup suspended" + lastBackup() + cumulo());

    show(12, device({{"serverReady", "false"}, {"taskStatus", "idle"}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconWarning);
    show(12, device({{"CloudSyncMode", "disabled"}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconWarning);
}

TEST_F(TrayIconTest, NeverBackedUpIsNotOverdue) {
    ReportValues report = device();
    // The entry is taken out rather than blanked, so the model sees a report without any last run.
    // Neither the overdue warning nor the last backup line may then appear.
    report.erase(std::remove_if(report.begin(), report.end(),
                                [](const auto& v) { return v.first == "lastGoodRunSeconds"; }),
                 report.end());
    show(12, report);
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconIdle);
    EXPECT_EQ(icon->toolTip(), head() + "\nConnected to portal.test" + cumulo());
}

TEST_F(TrayIconTest, VdiFollowsTheCloudMount) {
    // Nine days without a backup and a suspended one would show on an ordinary device's icon or
    // tooltip; here the icon stays idle as long as the mount is up.
    const ReportValues vdi = device({{"agentType", "VDI"}, {"suspended", "true"}, {"lastGoodRunSeconds", daysAgo(9)}});
    mount.mounted = true;
    show(12, vdi);
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconIdle);
    EXPECT_TRUE(icon->toolTip().startsWith(head() + "\nBackup suspended")) << icon->toolTip().toStdString();
    show(12, device({{"agentType", "VDI"}}));
    EXPECT_EQ(icon->toolTip(), head() + "\nConnected to portal.test\nCloud Mount: Connected" + lastBackup());
    // Only the mount changes from the update before, so the warning icon and the changed line both
    // come from it.
    mount.mounted = false;
    show(12, device({{"agentType", "VDI"}}));
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconWarning);
    EXPECT_EQ(icon->toolTip(), head() + "\nConnected to portal.test\nCloud Mount: Not connected" + lastBackup());
}

TEST_F(TrayIconTest, StatesAndTheirLines) {
    const struct {
        int state;
        ReportValues more;
        int iconId;
        QString line;
    } cases[] = {
        {15, {{"serverType", "portal"}}, 3, "\nNot subscribed"},
        {15, {{"serverType", "nas"}}, 3, "\nBackup disabled"},
        {15, {{"serverType", "other"}}, 3, "\nConnected to portal.test"},
        {16, {{"percent", "42"}}, 4, "\nBacking up files (42%)"},
        {17, {{"percent", "42"}}, 4, "\nBacking up files (42%)"},
        {18, {{"percent", "42"}}, 4, "\nRestoring files (42%)"},
        {0, {}, 1, "\nInitialize"},
        {1, {}, 1, "\ndisabled"},
        {2, {}, 2, "\nNot connected portal.test"},
        {3, {}, 0, "\nConnection parameters are not configured"},
        {6, {}, 0, "\nConnecting to portal.test..."},
        {9, {}, 2, ""},
        {27, {}, 2, ""},
    };
    for (const auto& c : cases) {
        show(c.state, device(c.more));
        EXPECT_EQ(icon->currentIconId(), c.iconId) << c.state;
        const bool services = c.state >= 12 && c.state <= 26;
        // Looks at the first entry of more only, so a row that sets serverType must put it first.
        // State 15 with "nas" expects no Cumulo line, state 16 with a percent does, and state 27
        // falls outside the range above.
        const bool portal = c.more.empty() || c.more[0].first != "serverType" || c.more[0].second == "portal";
        EXPECT_EQ(icon->toolTip().toStdString(),
                  (head() + c.line + lastBackup() + (services && portal ? cumulo() : QString())).toStdString())
            << c.state;
    }
}

// A first sign-in being typed or sent is no error; one the portal refused is.
TEST_F(TrayIconTest, ASignInShowsTheErrorIconOnlyOnceItFailed) {
    const struct {
        int state;
        const char* loginStatus;
        int iconId;
    } cases[] = {{4, "", 0}, {5, "running", 0}, {4, "failed", 2}, {5, "failed", 2}, {3, "", 0}};
    for (const auto& c : cases) {
        // Set before show(), since the update picks the icon from it: state 4 gives icon 0 with an
        // empty status and icon 2 with "failed".
        model->loginStatus = c.loginStatus;
        show(c.state, {{"connected", "NotAttached"}, {"productName", "Acme"}});
        EXPECT_EQ(icon->currentIconId(), c.iconId) << "state " << c.state << ", sign-in " << c.loginStatus;
    }
}

TEST_F(TrayIconTest, OutOfRangeStateKeepsTheIcon) {
    show(16, device({{"percent", "5"}}));
    // The icon stays as state 16 left it, but the tooltip is still built anew, without a state
    // line or a Cumulo line.
    show(31, device());
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconProcess);
    EXPECT_EQ(icon->toolTip(), head() + lastBackup());
    show(-1, device());
    EXPECT_EQ(icon->currentIconId(), WYXTrayIcon::iconProcess);
}

TEST_F(TrayIconTest, ProductNameIsRemembered) {
    // With no product name seen yet the tooltip falls back to "Agent". Once "Acme" has been
    // reported, an empty name must not bring the fallback back.
    show(0, {});
    EXPECT_EQ(icon->toolTip(), "Agent " + getShortAgentVer() + "\nInitialize");
    show(0, {{"productName", "Acme"}});
    show(0, {{"productName", ""}});
    EXPECT_EQ(icon->toolTip(), "Acme " + getShortAgentVer() + "\nInitialize");
}

TEST_F(TrayIconTest, RepeatedUpdatePassesNothingOn) {
    show(12, device());
    // The icon count serves only as a baseline, while the tooltip must have been set exactly once,
    // as a whole and not line by line.
    const int icons = icon->icons, tips = icon->tips;
    EXPECT_EQ(tips, 1);
    show(12, device());
    show(12, device());
    EXPECT_EQ(icon->icons, icons);
    EXPECT_EQ(icon->tips, tips);
    show(16, device({{"percent", "1"}}));
    EXPECT_EQ(icon->icons, icons + 1);
    EXPECT_EQ(icon->tips, tips + 1);
}

TEST_F(TrayIconTest, ActivationsArePassedOn) {
    std::vector<QSystemTrayIcon::ActivationReason> reasons;
    QObject::connect(icon.get(), &WYXTrayIcon::trayIconActivatedSignal,
                     [&](QSystemTrayIcon::ActivationReason reason) { reasons.push_back(reason); });
    // Emitted by hand in place of real clicks. The slot runs within the emit, so both reasons are
    // recorded, in order, before the check.
    emit icon->activated(QSystemTrayIcon::Context);
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(reasons, (std::vector<QSystemTrayIcon::ActivationReason>{QSystemTrayIcon::Context,
                                                                         QSystemTrayIcon::DoubleClick}));
}

}  // namespace
