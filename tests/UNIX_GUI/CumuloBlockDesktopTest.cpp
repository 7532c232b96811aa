// The status window's Cumulo block on the desktop, as a person meets it
// while the synced folder is away: the built zovra-tray in trayer on the
// fake agent, its window opened with a click on the icon and read from the
// screen. The folder gone, the block says so in the error colour and its
// Open folder cannot be clicked; the folder back, the click opens it in the
// desktop's handler (a recording xdg-open first on PATH); the sync path
// emptied, the block still says why nothing syncs.
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AgentProcess.h"

#include <QDir>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

class CumuloBlockDesktopTest : public TrayDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        std::filesystem::create_directories(bin());
        std::ofstream(bin() + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << bin() << "/xdg-open.out\n";
        std::filesystem::permissions(bin() + "/xdg-open", std::filesystem::perms::owner_all);
    }
    std::string bin() const { return folders.dir() / "bin"; }
    std::vector<std::string> opened() const {
        std::ifstream in(bin() + "/xdg-open.out");
        std::vector<std::string> urls;
        for (std::string line; std::getline(in, line);) urls.push_back(line);
        return urls;
    }
    void report(const ReportValues& values) {
        agent->setStatusReport(
            statusReport(withValues(kConnectedPortalReport,
                                    withValues({{"CloudFolderService", "Enabled"},
                                                {"BMisSupported", "false"},
                                                {"httpSrvPort", QString::number(agent->webPort())},
                                                {"serviceVersion", getShortAgentVer()}},
                                               values)))
                .toStdString());
    }
    void startTrayWithTheRecorder() {
        ChildProcess::Launch launch = trayLaunch();
        const char* path = std::getenv("PATH");
        launch.setEnv["PATH"] = bin() + ":" + (path ? path : "/usr/bin:/bin");
        tray = std::make_unique<ChildProcess>(launch);
    }
    // The window's places: the page stack starts 52 pixels down and the
    // Cumulo block, alone on the page, at its top.
    int statusLinePixels(const std::string& window, const char* colour) const {
        return pixelsOf(window, 141, 87, 200, 16, colour);
    }
    int openFolderPixels(const std::string& window, const char* colour) const {
        return pixelsOf(window, 352, 84, 96, 22, colour);
    }
    std::string whatWasShown(const std::string& step) {
        screenshot("CumuloBlockDesktopTest.Failed");
        return "at " + step + "; tray log:\n" + agenttest::slurp(folders.dataLocation() + "/trayicon.txt") +
               "\ntray errors:\n" + agenttest::slurp(folders.dir() / "tray.err");
    }

    static constexpr const char* kError = "#b3261e";
    static constexpr const char* kButton = "#2f6fca";
    static constexpr const char* kDisabledButton = "#b9c3d0";
};

TEST_F(CumuloBlockDesktopTest, AFolderAwayIsSaidAndOnlyAFolderThereOpens) {
    // No disk-level backup here: the Cumulo block is the page's only one.
    startAgent(getShortAgentVer(), {{"CloudSyncServiceStatusId", "VolumeUnavailable"}, {"BMisSupported", "false"}});
    const std::string folder = cumulo().toStdString();
    ASSERT_TRUE(QDir(cumulo()).removeRecursively());
    startTrayer();
    startTrayWithTheRecorder();
    const std::string icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty()) << whatWasShown("the tray icon");
    std::string window;
    ASSERT_TRUE(clickUntil(icon, 8, 8, 1, [&] {
        window = waitForDesktopWindow(600, 280, 5);
        return !window.empty();
    })) << whatWasShown("the status window");

    // Gone: the line in the error colour, the button in the disabled one.
    ASSERT_TRUE(waitFor([&] {
        return statusLinePixels(window, kError) > 20 && openFolderPixels(window, kDisabledButton) > 500;
    })) << whatWasShown("the folder gone");
    screenshot("CumuloBlockDesktopTest.FolderGone");
    EXPECT_EQ(openFolderPixels(window, kButton), 0);
    clickAt(window, 400, 95);

    // Back: the button opens the folder, once, for the click that found it there.
    ASSERT_TRUE(QDir().mkpath(cumulo()));
    report({{"CloudSyncPath", cumulo()}, {"CloudSyncServiceStatusId", "Synced"}});
    ASSERT_TRUE(waitFor([&] { return openFolderPixels(window, kButton) > 500; })) << whatWasShown("the folder back");
    screenshot("CumuloBlockDesktopTest.FolderBack");
    EXPECT_EQ(statusLinePixels(window, kError), 0) << "Synced in the error colour";
    ASSERT_TRUE(clickUntil(window, 400, 95, 1, [&] { return !opened().empty(); })) << whatWasShown("Open folder");
    EXPECT_EQ(opened(), std::vector<std::string>{"file://" + folder});

    // The path emptied while sync is on: the block stays and says why.
    report({{"CloudSyncPath", ""}, {"CloudSyncServiceStatusId", "SettingsNotConfigured"}});
    ASSERT_TRUE(waitFor([&] {
        return statusLinePixels(window, kError) > 20 && openFolderPixels(window, kDisabledButton) > 500;
    })) << whatWasShown("the path emptied");
    screenshot("CumuloBlockDesktopTest.PathEmptied");
}

}  // namespace
