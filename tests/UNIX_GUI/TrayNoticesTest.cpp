// The built zovra-tray's icon, menu and notices on the desktop: Xvfb with
// trayer, the fake agent, and either dunst (a real notification server) on
// a session bus of the test's own, watched by dbus-monitor, or no bus, when
// a notice is a balloon on the tray icon.
#include "tests/UNIX_GUI/ServerEventXml.h"
#include "tests/UNIX_GUI/TrayDesktop.h"

#include <QFileInfo>
#include <QUrl>

#include <cstdlib>
#include <fstream>

namespace {

// The desktop's file manager as the tray asks it to reveal a file.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

class TrayNoticesTest : public TrayDesktopFixture {
protected:
    // The notification server, and the file manager the tray asks to
    // reveal a file.
    void startNotificationServer() {
        TrayDesktopFixture::startNotificationServer();
        ASSERT_TRUE(connection->registerObject("/org/freedesktop/FileManager1", &fileManager,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection->registerService("org.freedesktop.FileManager1"));
    }
    // A status report that holds every change summary back while the sync
    // runs (600 s delay and timeout), so that a pending summary keeps the
    // change notices' manager, and with it the click target, past the
    // shown notice's 3-second close report.
    void startAgentHoldingSummaries() {
        startAgent(getShortAgentVer(), {{"CloudSyncServiceStatusId", "Syncing"},
                                        {"delayNotifyOnSync", "600"},
                                        {"timeoutNotifyOnSync", "600"}});
    }
    // Two change events queued together: "a.txt" added 600 s ago, shown at
    // once, and "b.txt", held for the next summary. The tray holds nothing
    // back before it has read the report's delays; it has once it set up
    // the folder's links.
    void pushFileChanges() {
        ASSERT_TRUE(waitFor([&] { return bookmarks().find("Cumulo") != std::string::npos; }));
        changedFile = cumulo() + "/a.txt";
        std::ofstream(changedFile.toStdString()) << "a";
        ASSERT_TRUE(agent->waitForHeldConsumers(1, 60000));
        const std::string folder = cumulo().toStdString();
        agent->pushEvent(serverEvent("fileChangeEvent", {{"filePath", folder},
                                                         {"fileName", "a.txt"},
                                                         {"added", "1"},
                                                         {"secondsElapsed", "600"}}));
        agent->pushEvent(serverEvent("fileChangeEvent", {{"filePath", folder}, {"fileName", "b.txt"}, {"added", "1"}}));
    }

    FakeFileManager fileManager;
    QString changedFile;
};

TEST_F(TrayNoticesTest, ARightClickOnTheIconOpensTheMenu) {
    startTrayer();
    startAgent(getShortAgentVer());
    startTray();
    const std::string icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty());
    // The icon is in place once the pass that set up the links has run.
    ASSERT_TRUE(waitFor([&] { return bookmarks().find("Cumulo") != std::string::npos; }));
    screenshot("TrayNoticesTest.TheIcon");
    EXPECT_TRUE(trayWindowsOfType("POPUP_MENU").empty());

    ASSERT_TRUE(clickUntil(icon, 8, 8, 3, [] { return !trayWindowsOfType("POPUP_MENU").empty(); }));
    screenshot("TrayNoticesTest.TheMenu");
}

TEST_F(TrayNoticesTest, AFileChangeIsNotifiedThroughTheServerAndItsActionRevealsTheFile) {
    startNotificationServer();
    startTrayer();
    startAgentHoldingSummaries();
    startTray();
    ASSERT_FALSE(waitForTrayIcon().empty());
    pushFileChanges();

    ASSERT_TRUE(waitFor([&] { return monitored().find("string \"a.txt added\"") != std::string::npos; }))
        << monitored();
    EXPECT_NE(monitored().find("string \"default\""), std::string::npos) << "a default action, the click";
    ASSERT_TRUE(waitFor([] { return !output("xdotool search --onlyvisible --class Dunst").empty(); }));
    screenshot("TrayNoticesTest.TheNotice");
    // The click, while the notice is on screen (10 s).
    output("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(busAddress) + " dunstctl action 0");
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }, 60000));
    EXPECT_EQ(fileManager.shown, QStringList{QUrl::fromLocalFile(changedFile).toString(QUrl::FullyEncoded)});
    EXPECT_EQ(monitored().find("b.txt"), std::string::npos) << "the second change waits for its summary";
}

TEST_F(TrayNoticesTest, WithoutANotificationServerANoticeIsABalloonOnTheIcon) {
    startTrayer();
    startAgentHoldingSummaries();
    // The balloon's click opens the folder through xdg-open, here one that
    // writes down what it was given.
    const std::string bin = folders.dir() / "bin";
    std::filesystem::create_directories(bin);
    const std::string opened = folders.dir() / "opened.txt";
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << shellQuoted(opened) << "\n";
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    ChildProcess::Launch launch = trayLaunch();
    launch.setEnv["PATH"] = bin + ":" + std::getenv("PATH");
    tray = std::make_unique<ChildProcess>(launch);
    ASSERT_FALSE(waitForTrayIcon().empty());
    pushFileChanges();

    std::vector<std::string> balloons;
    ASSERT_TRUE(waitFor([&] {
        balloons = trayWindowsOfType("TOOLTIP");
        return !balloons.empty();
    }));
    screenshot("TrayNoticesTest.TheBalloon");
    // The click, while the balloon is on screen (10 s).
    std::string seen;
    ASSERT_TRUE(clickUntil(balloons.front(), 20, 20, 1, [&] {
        std::ifstream in(opened);
        seen = std::string(std::istreambuf_iterator<char>(in), {});
        return !seen.empty();
    }));
    // Without a file manager on a bus, the folder that holds the file.
    EXPECT_EQ(QUrl(QString::fromStdString(seen).trimmed()).toLocalFile(), QFileInfo(changedFile).absolutePath());
}

}  // namespace

#include "TrayNoticesTest.moc"
