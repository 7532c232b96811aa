// The built zovra-tray in tray mode on a private X display (Xvfb) with
// trayer as the system tray, against the fake agent.
#include "tests/UNIX_GUI/TrayDesktop.h"

namespace {

class TrayModeTest : public TrayDesktopFixture {};

TEST_F(TrayModeTest, TheIconAppearsOnceAndSigtermEndsTheTrayCleanly) {
    startTrayer();
    startAgent(getShortAgentVer());
    startTray();
    // The folder's link has to be there now for its absence after SIGTERM to show that the tray
    // took it away.
    ASSERT_TRUE(waitFor([&] { return bookmarks().find("Cumulo") != std::string::npos; }));
    ASSERT_TRUE(waitFor([&] { return !output("xdotool search --class zovra").empty(); }));
    screenshot("TrayModeTest.TheIconAppears");

    // The second tray gets its settings from this process's environment, so it is pointed at the
    // first one's display, install folder and socket here. They are put back right after the run,
    // as they would reach later children too.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ZOVRA_INSTALLDIR", install.c_str(), 1);
    setenv("ZOVRA_API_SOCKET", (folders.dir() / "api").c_str(), 1);
    const TrayRun second = runTray({});
    unsetenv("ZOVRA_INSTALLDIR");
    unsetenv("ZOVRA_API_SOCKET");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    EXPECT_EQ(second.out, "Agent already exists.\n");
    EXPECT_EQ(second.exit, 1);

    tray->signal(SIGTERM);
    EXPECT_EQ(tray->waitExit(60000), 0);
    EXPECT_EQ(bookmarks().find("Cumulo"), std::string::npos);
}

// A version that differs from the tray's own ends it with 0, unlike the 1 of a missing system
// tray.
TEST_F(TrayModeTest, AnotherAgentVersionEndsTheTray) {
    startTrayer();
    startAgent("99.0.1");
    startTray();
    EXPECT_EQ(tray->waitExit(60000), 0);
}

TEST_F(TrayModeTest, WithoutATrayTheUserIsToldAndTheTrayEnds) {
    startAgent(getShortAgentVer());
    startTray();
    std::string box;
    ASSERT_TRUE(waitFor([&] {
        box = output("xdotool search --name 'Backup Agent'");
        return !box.empty();
    }));
    // The search prints one window id per line; the key goes to the first, and a line end left in
    // would split the command.
    box = box.substr(0, box.find('\n'));
    screenshot("TrayModeTest.NoSystemTray");
    output("xdotool key --window " + box + " Return");
    EXPECT_EQ(tray->waitExit(60000), 1);
}

}  // namespace
