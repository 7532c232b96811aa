// A person's ways through the built zovra-tray's menu on the desktop, once
// the computer backs up a folder of hers to the test portal: the backup
// suspended from the menu and resumed again; a sign-out from the menu and a
// sign-in again through the wizard that the icon brings back. What she sees
// and what became of it are read from outside: the notices' texts, the
// windows on screen, zovractl's answers and the portal's log.
#include "tests/UNIX_GUI/JourneyTrayFixture.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class JourneyTrayTest : public JourneyTrayFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        // The share root is the file system's root, as on a user's computer.
        ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_STORAGEDIR", "/"}}));
        bea.user = "bea";
        bea.password = kPassword;
        bea.device = "bea-pc";
        bea.secret = "bea-secret";
        bea.login["services"] = TestPortal::Account::subscriptions({"Cloud Backup"});
        ASSERT_NO_FATAL_FAILURE(signInAsTheSignInPage(bea));
        std::filesystem::create_directories(documents);
        std::ofstream(documents / "note.txt") << "kept safe\n";
        // What the wizard leaves behind: one include set that backup-add
        // fills, started by hand, and the set-up done.
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudbackup", kBackupSettings));
        ASSERT_EQ(zovractl("backup-add -f " + shellQuoted(documents.string())),
                  "Added to the backup: " + documents.string() + "\n");
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/setupWizardStatus", "<val>finished</val>"));
        ASSERT_NO_FATAL_FAILURE(startNotificationServer());
        ASSERT_NO_FATAL_FAILURE(startTrayer());
        startTrayOnTheAgent();
        icon = waitForTrayIcon();
        ASSERT_FALSE(icon.empty()) << whatWasShown("the tray icon");
    }
    std::string status() { return zovractl("status"); }
    bool suspended() { return status().find("[ backup suspended ]") != std::string::npos; }
    // The first tray window outside the system tray, once one is there.
    static std::string desktopWindow(int seconds) {
        std::string found;
        waitFor([&] {
            const std::vector<std::string> shown = windowsOnTheDesktop();
            found = shown.empty() ? std::string() : shown.front();
            return !found.empty();
        }, seconds);
        return found;
    }
    void expectReadableNotices() {
        for (const std::string& notice : notices()) EXPECT_EQ(unreadable(notice), "") << notice;
    }

    static constexpr const char* kPassword = "bea-pa55-Secret";
    static constexpr const char* kBackupSettings =
        "<obj class=\"CloudBackupSettings\"><att id=\"encryptionMode\"><val>NoEncryption</val></att>"
        "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
        "<obj class=\"BackupSet\"><att id=\"name\"><val>All File Types</val></att>"
        "<att id=\"isEnabled\"><val>true</val></att><att id=\"booleanFunction\"><val>OR</val></att>"
        "<att id=\"directoryTree\"><obj class=\"DirEntry\"><att id=\"name\"><val>root</val></att>"
        "<att id=\"isIncluded\"><val>false</val></att><att id=\"children\"><list/></att></obj></att>"
        "<att id=\"filterRules\"><list/></att></obj></list></att></obj></att></obj>";
    static constexpr int kWizardWidth = 650, kWizardHeight = 500;
    static constexpr int kStatusWidth = 600, kStatusHeight = 280;
    TestPortal::Account bea;
    TempDir home;
    const std::filesystem::path documents = std::filesystem::path(home.path()) / "Documents";
    std::string icon;
};

// The third entry of the menu (after Open and Restore) suspends the backup
// and, once it is suspended, resumes it.
TEST_F(JourneyTrayTest, BackupSuspendedFromTheMenuRunsAgainOnceResumed) {
    ASSERT_FALSE(suspended()) << status();
    ASSERT_TRUE(pickUntil(icon, "Down Down Down Return", [&] { return suspended(); }))
        << whatWasShown("Suspend Backup");
    EXPECT_TRUE(waitFor([&] {
        return noticed("Backup is suspended",
                       "To enable backing up your data, right-click on the cloud icon and choose \"Unsuspend Backup\"");
    })) << monitored();
    screenshot("JourneyTrayTest.Suspended");
    // Nothing is backed up while it is suspended.
    EXPECT_EQ(zovractl("backup-start"), "");
    EXPECT_NE(status().find("Last backup status : Backup has not run yet"), std::string::npos) << status();

    ASSERT_TRUE(pickUntil(icon, "Down Down Down Return", [&] { return !suspended(); }))
        << whatWasShown("Unsuspend Backup");
    EXPECT_EQ(zovractl("backup-start"), "Completed successfully\n") << realAgent->output();
    EXPECT_NE(status().find("Last backup status : Completed successfully"), std::string::npos) << status();
    expectReadableNotices();
}

// Sign Out, the menu's last entry, asks first; the wizard that a click on
// the icon opens afterwards signs the same computer in again, which keeps
// its backup.
TEST_F(JourneyTrayTest, SignedOutFromTheMenuAndSignedInAgainThroughTheWizard) {
    std::string box;
    ASSERT_TRUE(pickUntil(icon, "Up Return", [&] { return !(box = desktopWindow(1)).empty(); }))
        << whatWasShown("Sign Out");
    screenshot("JourneyTrayTest.SignOutAsked");
    EXPECT_EQ(output("xdotool getwindowname " + box), "Zovra\n");
    EXPECT_NE(status().find("Connected to "), std::string::npos) << "signed out before the answer: " << status();
    // Yes is the box's default answer.
    output("xdotool key --window " + box + " Return");
    const std::string signedOut = "Status             : Connection parameters are not configured";
    ASSERT_TRUE(waitFor([&] { return status().rfind(signedOut, 0) == 0; })) << status() << whatWasShown("the sign-out");
    EXPECT_TRUE(waitFor([&] { return noticed("Logged Out Successfully", ""); })) << monitored();
    EXPECT_TRUE(windowsOnTheDesktop().empty()) << "the question stays";

    // The icon's click brings the wizard back; she signed in elsewhere
    // than in the wizard, which therefore asks for the portal and the
    // account again. She takes each page's forward button.
    std::string wizard;
    ASSERT_TRUE(clickUntil(icon, 8, 8, 1, [&] {
        wizard = waitForDesktopWindow(kWizardWidth, kWizardHeight, 5);
        return !wizard.empty();
    })) << whatWasShown("the wizard");
    ASSERT_TRUE(waitFor([&] { return !isPlain(wizard); })) << whatWasShown("the wizard drawn");
    screenshot("JourneyTrayTest.ChooseServer");
    // The user-name field's place, blank on the first page.
    const std::string blank = picture(wizard, 310, 232, 140, 14);
    clickAt(wizard, 275, 267);
    key("ctrl+a");
    type(AgentPortal::kName);
    clickAt(wizard, 547, 473);
    ASSERT_TRUE(waitFor([&] {
        return windowsOnTheDesktop().size() == 1 && picture(wizard, 310, 232, 140, 14) != blank;
    }, 120)) << whatWasShown("the sign-in page");
    screenshot("JourneyTrayTest.Signin");
    const int signedIn = portal.mark();
    clickAt(wizard, 380, 239);
    key("ctrl+a");
    type(bea.user);
    key("Tab");
    type(kPassword);
    clickAt(wizard, 547, 473);
    ASSERT_NO_THROW(
        portal.waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/users/bea"}}, 1, 120, signedIn))
        << whatWasShown("the sign-in");
    ASSERT_TRUE(waitFor([&] { return status().rfind("Status             : Connected to ", 0) == 0; }, 120))
        << status() << whatWasShown("connected again");
    EXPECT_NE(status().find("Username           : bea\n"), std::string::npos) << status();
    // The same computer: the backup she had chosen is still there and runs.
    EXPECT_FALSE(waitForDesktopWindow(kStatusWidth, kStatusHeight).empty()) << whatWasShown("the status window");
    EXPECT_TRUE(waitFor([&] { return noticed("Logged in Successfully", "Welcome to Zovra Portal"); })) << monitored();
    screenshot("JourneyTrayTest.SignedInAgain");
    EXPECT_NE(zovractl("command show /config/cloudbackup").find(documents.filename().string()), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return zovractl("backup-start") == "Completed successfully\n"; }, 120))
        << realAgent->output();
    expectReadableNotices();
}

}  // namespace
