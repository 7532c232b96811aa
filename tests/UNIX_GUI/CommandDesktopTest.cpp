#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

namespace {

struct Screen {
    const char* size;
    int width;
    int height;
};

class CommandDesktopFixture : public TrayDesktopFixture {
protected:
    void startCommand(const std::string& type) {
        ChildProcess::Launch launch = trayLaunch();
        launch.argv = {ZOVRA_TRAY_BIN, "SHELLEXTCMD", "32", type};
        tray = std::make_unique<ChildProcess>(launch);
    }
    // Keys reach a window only once it has taken them: sent again until the
    // command ends; its exit code.
    int pressUntilEnded(const std::string& window, const std::string& key) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            output("xdotool key --window " + window + " " + key);
            const int code = tray->waitExit(2000);
            if (code != -1) return code;
        }
        return -1;
    }
};

class SettingsWindowDesktopTest : public CommandDesktopFixture, public ::testing::WithParamInterface<Screen> {
protected:
    SettingsWindowDesktopTest() { screenSize = GetParam().size; }
};

TEST_P(SettingsWindowDesktopTest, TheWindowFitsTheScreenAndClosingItEndsTheCommand) {
    startAgent("1.0.0");
    startCommand("0");
    const std::string window = waitForWindow("Acme Settings");
    ASSERT_FALSE(window.empty());
    const std::string size = std::to_string(GetParam().width) + "x" + std::to_string(GetParam().height);
    EXPECT_NE(output("xdotool getwindowgeometry " + window).find("Geometry: " + size), std::string::npos);
    const std::string hints = output("xprop -id " + window + " WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: " + std::to_string(GetParam().width) + " by " +
                         std::to_string(GetParam().height)),
              std::string::npos)
        << hints;
    screenshot(std::string("SettingsWindow.") + GetParam().size);
    EXPECT_EQ(pressUntilEnded(window, "Escape"), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, SettingsWindowDesktopTest,
                         ::testing::Values(Screen{"1280x800x24", 1180, 600}, Screen{"1920x1080x24", 1200, 600}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             const std::string size = info.param.size;
                             return "Screen" + size.substr(0, size.rfind('x'));
                         });

using CommandDesktopTest = CommandDesktopFixture;

TEST_F(CommandDesktopTest, WithoutTheAgentOneBoxSaysSoAndTheCommandFails) {
    startCommand("0");
    std::string box;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> windows = trayWindows();
        box = windows.empty() ? std::string() : windows.front();
        return !box.empty();
    }));
    screenshot("CommandDesktopTest.AgentServiceMightBeDown");
    EXPECT_EQ(pressUntilEnded(box, "Return"), 1);
}

TEST_F(CommandDesktopTest, TheSettingsWindowShowsTheRealAgentsPage) {
    TempDir root;
    agenttest::AgentProcess realAgent{root};
    realAgent.start();
    AAPITestClient ready;
    ASSERT_TRUE(realAgent.connect(ready)) << realAgent.output();
    ChildProcess::Launch launch = trayLaunch();
    launch.argv = {ZOVRA_TRAY_BIN, "SHELLEXTCMD", "32", "0"};
    launch.setEnv["ZOVRA_API_SOCKET"] = realAgent.socketPath();
    tray = std::make_unique<ChildProcess>(launch);

    const std::string window = waitForWindow(" Settings$");
    ASSERT_FALSE(window.empty()) << realAgent.output();
    const std::string title = output("xdotool getwindowname " + window);
    // "<productName> Settings"; a fresh agent reports no product name.
    EXPECT_EQ(title.substr(title.find(" Settings")), " Settings\n") << title;
    EXPECT_TRUE(waitFor([&] { return !isPlain(window); }));
    screenshot("CommandDesktopTest.RealAgentSettings");
    EXPECT_EQ(pressUntilEnded(window, "Escape"), 0);
    EXPECT_EQ(realAgent.terminate(), 0);
}

}  // namespace
