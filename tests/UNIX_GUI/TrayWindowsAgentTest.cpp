// The tray menu's Settings and Restore entries on the desktop, end to end:
// the built zovra-tray in tray mode on the built zovra-agent signed in to
// the test portal starts its command child, whose window shows the agent's
// pages, whose text is read back as a user reads it. A run that does not
// see the window says what the child showed instead and what the tray
// logged.
#include "tests/UNIX_GUI/RealAgentDesktopFixture.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestPortal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TrayWindowsAgentTest : public RealAgentDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startAgent());
        TestPortal::Account account;
        account.user = "tray-user";
        account.password = "tray password";
        account.device = "tray-pc";
        account.secret = "tray-secret";
        // The backup service makes the menu offer Restore.
        account.login["services"] = TestPortal::Account::subscriptions({"Remote Access", "Cloud Backup"});
        ASSERT_NO_FATAL_FAILURE(signInAsTheSignInPage(account));
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/gui/productName", "<val>Acme</val>"));
        // The windows take the name from the status report, which follows
        // the setting a moment later.
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("productName") == "Acme"; })) << report();
        // Past the set-up wizard: the menu is that of a device in use.
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/setupWizardStatus", "<val>finished</val>"));
        // Cloud folders on: the tray counts the device connected once a
        // service is.
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudsync/mode", "<val>enabled</val>"));
    }
    struct Child {
        pid_t pid;
        std::string arguments;  // joined by spaces, one after the last
    };
    // The tray's children.
    std::vector<Child> trayChildren() const {
        std::vector<Child> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            const size_t nameEnd = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
            if (nameEnd == std::string::npos) continue;
            std::istringstream fields(line.substr(nameEnd + 1));
            char state = 0;
            pid_t parent = 0;
            if (!(fields >> state >> parent) || parent != tray->pid() || state == 'Z') continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            found.push_back({static_cast<pid_t>(std::stoi(entry.path().filename().string())), arguments});
        }
        return found;
    }
    // The running child with these arguments; 0 when there is none.
    pid_t child(const std::string& arguments) const {
        for (const Child& c : trayChildren())
            if (c.arguments.find(" " + arguments + " ") != std::string::npos) return c.pid;
        return 0;
    }
    // Whether that child has ended.
    bool ended(pid_t pid) const {
        const std::vector<Child> children = trayChildren();
        return std::none_of(children.begin(), children.end(), [&](const Child& c) { return c.pid == pid; });
    }
    // Opens the icon's menu and walks it with keys until the tray has
    // started the command child: the entries are enabled only once the tray
    // has read the agent's state, so keys that came earlier leave the menu
    // open or take another entry. A menu left open is closed with an Escape
    // sent to the menu itself: one sent to the focus reaches the window
    // that a slow child has just opened, and closes it.
    bool pickUntilChild(const std::string& icon, const std::string& keys, const std::string& arguments) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (!clickUntil(icon, 8, 8, 3, [] { return !trayWindowsOfType("POPUP_MENU").empty(); })) continue;
            const std::vector<std::string> menus = trayWindowsOfType("POPUP_MENU");
            if (menus.empty()) continue;
            output("xdotool key --window " + menus.front() + " " + keys);
            if (waitFor([&] { return child(arguments) != 0; })) return true;
            for (const std::string& menu : trayWindowsOfType("POPUP_MENU"))
                output("xdotool key --window " + menu + " Escape");
        }
        return false;
    }
    // The command child's window, once mapped under that name.
    std::string waitForChildWindow(pid_t pid, const std::string& name) {
        std::string window;
        waitFor([&] {
            const std::vector<std::string> found = lines(output("xdotool search --all --onlyvisible --pid " +
                                                                std::to_string(pid) + " --name " + shellQuoted(name)));
            window = found.empty() ? std::string() : found.front();
            return !window.empty() || ended(pid);
        });
        return window;
    }
    // What a failed wait needs to be understood: the child's windows on
    // screen by name, the tray's children, the logs of the tray and agent.
    std::string whatTheChildShows(pid_t pid) {
        return "child " + std::to_string(pid) + (ended(pid) ? " has ended" : " runs") + "; its windows on screen:\n" +
               windowsText(lines(output("xdotool search --onlyvisible --pid " + std::to_string(pid)))) +
               whatTheTrayShows();
    }
    // The same for a menu walk that started no child: the tray's own
    // windows, which show the entry that was taken instead.
    std::string whatTheTrayShows() {
        std::string text = "the tray's windows on screen:\n" + windowsText(trayWindows()) + "the tray's children:\n";
        for (const Child& c : trayChildren()) text += "  " + std::to_string(c.pid) + ": " + c.arguments + "\n";
        screenshot("TrayWindowsAgentTest.Failed");
        return text + "tray log:\n" + agenttest::slurp(folders.dataLocation() + "/trayicon.txt") +
               "\ntray errors:\n" + agenttest::slurp(folders.dir() / "tray.err") + "\nreport:\n" + report() +
               "\nagent:\n" + realAgent->output();
    }
    static std::string windowsText(const std::vector<std::string>& windows) {
        std::string text;
        for (const std::string& window : windows) {
            const std::vector<std::string> name = lines(output("xdotool getwindowname " + window));
            text += "  " + window + " \"" + (name.empty() ? std::string() : name.front()) + "\" " +
                    output("xprop -id " + window + " _NET_WM_WINDOW_TYPE");
        }
        return text;
    }
    // Escape in the command's window until its child has ended.
    bool closeUntilEnded(const std::string& window, pid_t pid) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            output("xdotool key --window " + window + " Escape");
            if (waitFor([&] { return ended(pid); }, 2)) return true;
        }
        return false;
    }

};

TEST_F(TrayWindowsAgentTest, SettingsAndRestoreOpenTheAgentsPagesInACommandWindow) {
    startTrayer();
    startTrayOnTheAgent();
    const std::string icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty()) << agenttest::slurp(folders.dir() / "tray.err");

    // Up from no entry starts at the last one: Settings is the third from
    // the end (above About and Sign out).
    ASSERT_TRUE(pickUntilChild(icon, "Up Up Up Return", "SHELLEXTCMD 32 0")) << whatTheTrayShows();
    const pid_t settings = child("SHELLEXTCMD 32 0");
    const std::string window = waitForChildWindow(settings, "^Acme Settings$");
    ASSERT_FALSE(window.empty()) << whatTheChildShows(settings);
    // The page has drawn once the window is no longer of one colour.
    EXPECT_TRUE(waitFor([&] { return !isPlain(window); })) << whatTheChildShows(settings);
    // The agent's values, read in the window as a user reads them.
    const std::string version = agenttest::apiGet(client, "/status/agent/details/softwareVersion").value("");
    const std::string port = agenttest::apiGet(client, "/status/agent/httpServer/port").value("");
    const std::vector<std::string> values = {"Version\t" + version + "\n", "HTTP port\t" + port + "\n",
                                             "Portal\ttray-user at " + std::string(AgentPortal::kName) + "\n",
                                             "Connection\tConnected\n"};
    std::string text = waitForText(window, values);
    screenshot("TrayWindowsAgentTest.Settings");
    for (const std::string& value : values) EXPECT_NE(text.find(value), std::string::npos) << value << " in:\n" << text;
    EXPECT_EQ(text.find("…"), std::string::npos) << text;

    // A new product name reaches the open window's title.
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/gui/productName", "<val>Zenith</val>"));
    ASSERT_TRUE(agenttest::eventually([&] { return reportValue("productName") == "Zenith"; })) << report();
    EXPECT_TRUE(waitFor([&] { return output("xdotool getwindowname " + window) == "Zenith Settings\n"; }))
        << whatTheChildShows(settings);
    // Picked again while it is open, Settings comes to the front: the same
    // window, with what the user had entered, not a new one.
    output("xdotool windowfocus " + icon);
    ASSERT_TRUE(waitFor([&] { return output("xdotool getwindowfocus") != window + "\n"; }, 10))
        << "the focus stays on Settings";
    ASSERT_TRUE(pickUntilChild(icon, "Up Up Up Return", "SHELLEXTCMD 32 0")) << whatTheChildShows(settings);
    EXPECT_TRUE(waitFor([&] { return output("xdotool getwindowfocus") == window + "\n"; }))
        << "focus on " << output("xdotool getwindowfocus") << whatTheChildShows(settings);
    EXPECT_EQ(child("SHELLEXTCMD 32 0"), settings);
    EXPECT_TRUE(closeUntilEnded(window, settings)) << whatTheChildShows(settings);

    // Down from no entry starts at the first one: Restore follows Open.
    ASSERT_TRUE(pickUntilChild(icon, "Down Down Return", "SHELLEXTCMD 32 1"))
        << agenttest::slurp(folders.dataLocation() + "/trayicon.txt") << report();
    const pid_t restore = child("SHELLEXTCMD 32 1");
    const std::string restoreWindow = waitForChildWindow(restore, "^Zenith Settings$");
    ASSERT_FALSE(restoreWindow.empty()) << whatTheChildShows(restore);
    EXPECT_TRUE(waitFor([&] { return !isPlain(restoreWindow); })) << whatTheChildShows(restore);
    text = waitForText(restoreWindow, {"Restore files from the backup"});
    screenshot("TrayWindowsAgentTest.Restore");
    EXPECT_NE(text.find("Restore files from the backup"), std::string::npos) << text;
    EXPECT_EQ(text.find("Version\t"), std::string::npos) << "the restore part, not the status:\n" << text;
    EXPECT_EQ(text.find("…"), std::string::npos) << text;
    EXPECT_TRUE(closeUntilEnded(restoreWindow, restore)) << whatTheChildShows(restore);
}

}  // namespace
