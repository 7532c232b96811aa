// The built zovra-tray's set-up wizard on the desktop, end to end: on a
// fresh zovra-agent the user types the portal's name into the wizard's
// first page and, on the sign-in page that follows, a user name and
// password; the test portal sees the sign-in. A run that does not get
// there says what was on screen, what the tray logged and the agent said.
#include "tests/UNIX_GUI/RealAgentDesktopFixture.h"
#include "tests/support/TestPortal.h"

#include <memory>
#include <string>
#include <vector>

namespace {

class WizardDesktopTest : public RealAgentDesktopFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startAgent());
        TestPortal::Account alice;
        alice.user = "alice";
        alice.password = kPassword;
        alice.device = "alice-pc";
        alice.secret = "alice-secret";
        portal.account(alice);
    }
    // The wizard, once it is on screen at its size.
    static std::string waitForWizard() { return waitForDesktopWindow(kWizardWidth, kWizardHeight); }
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
