// The set-up wizard coming back on the desktop, end to end: the built
// zovra-tray on the built zovra-agent signed in to the test portal, Xvfb
// with trayer and no window manager. The agent's set-up word sends the
// wizard away and brings it back, as a second set-up does; the wizard comes
// up in the middle of the screen, and the schedule's pop-up, opened a
// second time, is in front of it where a user reads it.
#include "tests/UNIX_GUI/RealAgentDesktopFixture.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestPortal.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class WizardReturnDesktopTest : public RealAgentDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startAgent());
        TestPortal::Account account;
        account.user = "wanda";
        account.password = "wanda password";
        account.device = "wanda-pc";
        account.secret = "wanda-secret";
        account.login["services"] = TestPortal::Account::subscriptions({"Cloud Backup"});
        ASSERT_NO_FATAL_FAILURE(signInAsTheSignInPage(account));
        // The first set-up over before the second: the agent keeps the backup
        // "Configuring" until a set-up finishes, and the tray takes a welcome
        // over a backup still configuring for a set-up already done.
        setWizardWord("finished");
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("BackupConfStatus") == "OK"; })) << report();
        setWizardWord("welcome");
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("SetupWizardStatus") == "welcome"; })) << report();
    }
    void setWizardWord(const std::string& word) {
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/setupWizardStatus", "<val>" + word + "</val>"));
    }
    std::string whatWasShown(const std::string& step) {
        screenshot("WizardReturnDesktopTest.Failed");
        return "at " + step + "; windows on the desktop: " + std::to_string(windowsOnTheDesktop().size()) +
               "; the agent's set-up word " + reportValue("SetupWizardStatus") + ", its backup " +
               reportValue("BackupConfStatus") +
               "\ntray log:\n" + agenttest::slurp(folders.dataLocation() + "/trayicon.txt") + "\ntray errors:\n" +
               agenttest::slurp(folders.dir() / "tray.err");
    }
    // The wizard on its backup set-up page: past the page of the services,
    // whose Continue stands where the set-up page has its All Done, once
    // the schedule's Change is written where that page is blank.
    std::string wizardOnTheSetUpPage() {
        const std::string wizard = waitForDesktopWindow(650, 500);
        if (wizard.empty()) return wizard;
        waitFor([&] {
            clickAt(wizard, 547, 473);
            return waitFor([&] { return pixelsOf(wizard, 180, 305, 52, 16, "#000000") > 20; }, 5);
        }, 120);
        return wizard;
    }
    // The schedule's pop-up, a window that lies within the wizard; empty
    // when none comes.
    std::string openSchedule(const std::string& wizard) {
        std::string modal;
        waitFor([&] {
            clickAt(wizard, 206, 313);
            return waitFor([&] {
                const std::array<int, 4> outer = placeOf(wizard);
                for (const std::string& window : windowsOnTheDesktop()) {
                    const std::array<int, 4> inner = placeOf(window);
                    if (window != wizard && inner[0] >= outer[0] && inner[1] >= outer[1] &&
                        inner[0] + inner[2] <= outer[0] + outer[2] && inner[1] + inner[3] <= outer[1] + outer[3])
                        modal = window;
                }
                return !modal.empty();
            }, 5);
        }, 120);
        return modal;
    }
};

TEST_F(WizardReturnDesktopTest, ComesBackCentredWithItsPopUpInFront) {
    startTrayer();
    startTrayOnTheAgent();
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const std::string wizard = wizardOnTheSetUpPage();
        ASSERT_FALSE(wizard.empty()) << whatWasShown("the wizard");
        // In the middle of the 1280 x 800 screen, not in its corner.
        const std::array<int, 4> place = placeOf(wizard);
        EXPECT_LE(std::abs(place[0] + place[2] / 2 - 640), 20) << place[0] << "," << place[1];
        EXPECT_LE(std::abs(place[1] + place[3] / 2 - 400), 40) << place[0] << "," << place[1];

        const std::string modal = openSchedule(wizard);
        ASSERT_FALSE(modal.empty()) << whatWasShown("the schedule's pop-up");
        // Its page's light ground where it stands, not the wizard's grey.
        EXPECT_TRUE(waitFor([&] { return pixelsOf(modal, 300, 200, 200, 100, "#fafafa") > 15000; }))
            << whatWasShown("the pop-up in front");
        const std::string text = waitForText(modal, {"Backup schedule", "Back up"});
        screenshot(std::string("WizardReturnDesktopTest.Schedule.") + round);
        ASSERT_NE(text.find("Backup schedule"), std::string::npos) << text << whatWasShown("the schedule read");
        // Its Cancel, below the list of times.
        clickAt(modal, 116, 135);
        ASSERT_TRUE(waitFor([&] { return windowsOnTheDesktop() == std::vector<std::string>{wizard}; }, 120))
            << whatWasShown("the pop-up cancelled");

        // Set up, then asked again: the wizard goes and comes back.
        setWizardWord("finished");
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> windows = windowsOnTheDesktop();
            return std::find(windows.begin(), windows.end(), wizard) == windows.end();
        }, 120)) << whatWasShown("the wizard gone");
        setWizardWord("welcome");
    }
}

}  // namespace
