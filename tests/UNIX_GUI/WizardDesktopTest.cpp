// The built zovra-tray's set-up wizard on the desktop, end to end: on a
// fresh zovra-agent the user types the portal's name into the wizard's
// first page and, on the sign-in page that follows, a user name and
// password; the test portal sees the sign-in. A run that does not get
// there says what was on screen, what the tray logged and the agent said.
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class WizardDesktopTest : public TrayDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        link = std::make_unique<AgentPortal>(portal);
        realAgent = std::make_unique<agenttest::AgentProcess>(agentDir);
        realAgent->usePortal(*link);
        realAgent->start();
        AAPITestClient client;
        ASSERT_TRUE(realAgent->connect(client)) << realAgent->output();
        TestPortal::Account alice;
        alice.user = "alice";
        alice.password = kPassword;
        alice.device = "alice-pc";
        alice.secret = "alice-secret";
        portal.account(alice);
    }
    void TearDown() override {
        TrayDesktopFixture::TearDown();
        realAgent.reset();
    }
    void startTrayOnTheAgent() {
        ChildProcess::Launch launch = trayLaunch();
        launch.setEnv["ZOVRA_API_SOCKET"] = realAgent->socketPath();
        tray = std::make_unique<ChildProcess>(launch);
    }
    // The window's place on screen: x, y, width, height.
    static std::array<int, 4> placeOf(const std::string& window) {
        std::istringstream in(output("xwininfo -id " + window +
                                     " | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} "
                                     "/Width/{w=$2} /Height/{h=$2} END{print x, y, w, h}'"));
        std::array<int, 4> place{-1, -1, 0, 0};
        in >> place[0] >> place[1] >> place[2] >> place[3];
        return place;
    }
    // The tray's windows on screen outside the system tray: the wizard and,
    // while one is open, its modal.
    static std::vector<std::string> windowsOnTheDesktop() {
        std::vector<std::string> found;
        for (const std::string& window : trayWindows())
            if (!isEmbedded(window)) found.push_back(window);
        return found;
    }
    // The wizard, once it is on screen at its size.
    static std::string waitForWizard() {
        std::string wizard;
        waitFor([&] {
            for (const std::string& window : windowsOnTheDesktop()) {
                const std::array<int, 4> place = placeOf(window);
                if (place[2] == kWizardWidth && place[3] == kWizardHeight) wizard = window;
            }
            return !wizard.empty();
        });
        return wizard;
    }
    // A digest of what the window shows in that rectangle of its own.
    std::string picture(const std::string& window, int x, int y, int w, int h) const {
        const std::array<int, 4> place = placeOf(window);
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(place[0] + x) +
                                 "+" + std::to_string(place[1] + y);
        return output("convert " + shellQuoted("xwd:" + folders.dir() / "Xvfb_screen0") + " -crop " + crop +
                      " -format %# info:");
    }
    // A left click at that point of the window, with the pointer there.
    static void clickAt(const std::string& window, int x, int y) {
        output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1");
    }
    // Typed as keys on the keyboard.
    static void type(const std::string& text) { output("xdotool type --delay 20 " + shellQuoted(text)); }
    static void key(const std::string& name) { output("xdotool key " + name); }
    std::string whatWasShown() {
        screenshot("WizardDesktopTest.Failed");
        return "windows on the desktop: " + std::to_string(windowsOnTheDesktop().size()) + "\ntray log:\n" +
               agenttest::slurp(folders.dataLocation() + "/trayicon.txt") + "\ntray errors:\n" +
               agenttest::slurp(folders.dir() / "tray.err") + "\nagent:\n" + realAgent->output();
    }

    static constexpr int kWizardWidth = 650;
    static constexpr int kWizardHeight = 500;
    // Where the sign-in page's user-name field is; on the first page the
    // row of the server's label, which is blank there.
    static constexpr int kUserX = 310, kUserY = 232, kUserW = 140, kUserH = 14;
    static constexpr const char* kPassword = "alice-pa55-Secret";
    TestPortal portal;
    std::unique_ptr<AgentPortal> link;
    TempDir agentDir;
    std::unique_ptr<agenttest::AgentProcess> realAgent;
};

TEST_F(WizardDesktopTest, TheSignInPageIsReachedAndAnsweredFromTheKeyboard) {
    startTrayer();
    startTrayOnTheAgent();
    const std::string wizard = waitForWizard();
    ASSERT_FALSE(wizard.empty()) << whatWasShown();
    ASSERT_TRUE(waitFor([&] { return !isPlain(wizard); })) << whatWasShown();
    screenshot("WizardDesktopTest.ChooseServer");

    // Into the server field, as a user clicks it and types.
    const std::string before = picture(wizard, kUserX, kUserY, kUserW, kUserH);
    clickAt(wizard, 275, 267);
    type(AgentPortal::kName);
    const int checked = portal.mark();
    key("Return");

    // The check has reached the portal and its answer the wizard: the
    // loading modal of the check is gone and the user-name field stands
    // where the first page is blank.
    ASSERT_TRUE(waitFor([&] { return !portal.log({{"kind", "request"}}, checked).empty(); }, 120)) << whatWasShown();
    ASSERT_TRUE(waitFor([&] {
        return windowsOnTheDesktop().size() == 1 && picture(wizard, kUserX, kUserY, kUserW, kUserH) != before;
    }, 120)) << whatWasShown();
    screenshot("WizardDesktopTest.Signin");

    const int since = portal.mark();
    clickAt(wizard, 380, 239);
    type("alice");
    key("Tab");
    type(kPassword);
    key("Return");
    EXPECT_NO_THROW(portal.waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/users/alice"}}, 1, 120, since))
        << whatWasShown();
    const std::string log = agenttest::slurp(folders.dataLocation() + "/trayicon.txt");
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace
