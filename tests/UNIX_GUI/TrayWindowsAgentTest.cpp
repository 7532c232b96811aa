// The tray menu's Settings entry on the desktop, end to end:
// the built zovra-tray in tray mode on the built zovra-agent signed in to
// the test portal starts its command child, whose window shows the agent's
// pages.
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "db/NASSession.h"
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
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

class TrayWindowsAgentTest : public TrayDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        link = std::make_unique<AgentPortal>(portal);
        realAgent = std::make_unique<agenttest::AgentProcess>(agentDir);
        realAgent->usePortal(*link);
        realAgent->start();
        ASSERT_TRUE(realAgent->connect(client)) << realAgent->output();
        TestPortal::Account account;
        account.user = "tray-user";
        account.password = "tray password";
        account.device = "tray-pc";
        account.secret = "tray-secret";
        portal.account(account);
        // Signed in as the tray's sign-in page does it.
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet(AgentPortal::kName));
        param.setAttribute("username", DataSet(account.user.c_str()));
        param.setAttribute("password", DataSet(account.password.c_str()));
        AAPITestResponse attached;
        ASSERT_TRUE(client.request(AAPI_POST, "/status/agent",
                                   DataSet::toXML(NASSession::generateCmdDS("attachServer", param, 1)), attached));
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("connected") == "Connected"; }))
            << realAgent->output() << report();
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/gui/productName", "<val>Acme</val>"));
        // Cloud folders on: the tray counts the device connected once a
        // service is.
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudsync/mode", "<val>enabled</val>"));
    }
    void TearDown() override {
        TrayDesktopFixture::TearDown();
        realAgent.reset();
    }
    // The status report the tray reads.
    std::string report() {
        AAPITestResponse answer;
        client.request(AAPI_POST, "/status/uiStatusReport", FormatXml::formatUpdateCmd(), answer);
        return answer.body;
    }
    std::string reportValue(const std::string& name) { return datasettest::text(DataSet::fromXML(report()), name.c_str()); }
    void startTrayOnTheAgent() {
        ChildProcess::Launch launch = trayLaunch();
        launch.setEnv["ZOVRA_API_SOCKET"] = realAgent->socketPath();
        tray = std::make_unique<ChildProcess>(launch);
    }
    // The command lines of the tray's children, arguments joined by spaces.
    std::vector<std::string> trayChildren() const {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            const size_t nameEnd = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
            if (nameEnd == std::string::npos) continue;
            std::istringstream fields(line.substr(nameEnd + 1));
            char state = 0;
            pid_t parent = 0;
            if (!(fields >> state >> parent) || parent != tray->pid()) continue;
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            found.push_back(arguments);
        }
        return found;
    }
    bool hasChild(const std::string& arguments) const {
        const std::vector<std::string> children = trayChildren();
        return std::any_of(children.begin(), children.end(), [&](const std::string& child) {
            return child.find(" " + arguments + " ") != std::string::npos;
        });
    }
    // Opens the icon's menu and walks it with keys until the tray has
    // started the command child: the entries are enabled only once the tray
    // has read the agent's state.
    bool pickUntilChild(const std::string& icon, const std::string& keys, const std::string& arguments) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (!clickUntil(icon, 8, 8, 3, [] { return !trayWindowsOfType("POPUP_MENU").empty(); })) continue;
            const std::vector<std::string> menus = trayWindowsOfType("POPUP_MENU");
            if (menus.empty()) continue;
            output("xdotool key --window " + menus.front() + " " + keys);
            if (waitFor([&] { return hasChild(arguments); }, 15)) return true;
            output("xdotool key Escape");
        }
        return false;
    }
    // Escape in the command's window until its child has ended.
    bool closeUntilEnded(const std::string& window, const std::string& arguments) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            output("xdotool key --window " + window + " Escape");
            if (waitFor([&] { return !hasChild(arguments); }, 2)) return true;
        }
        return false;
    }

    TestPortal portal;
    std::unique_ptr<AgentPortal> link;
    TempDir agentDir;
    std::unique_ptr<agenttest::AgentProcess> realAgent;
    AAPITestClient client;
};

TEST_F(TrayWindowsAgentTest, SettingsOpensTheAgentsPagesInACommandWindow) {
    startTrayer();
    startTrayOnTheAgent();
    const std::string icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty());

    // Up from no entry starts at the last one: Settings is the third from
    // the end (above About and Sign out).
    ASSERT_TRUE(pickUntilChild(icon, "Up Up Up Return", "SHELLEXTCMD 32 0")) << realAgent->output();
    const std::string window = waitForWindow("^Acme Settings$");
    ASSERT_FALSE(window.empty());
    // The page has drawn once the window is no longer of one colour.
    EXPECT_TRUE(waitFor([&] { return !isPlain(window); }));
    screenshot("TrayWindowsAgentTest.Settings");
    EXPECT_TRUE(closeUntilEnded(window, "SHELLEXTCMD 32 0"));
}

}  // namespace
