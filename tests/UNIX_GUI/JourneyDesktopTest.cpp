// A new user's whole way through the built zovra-tray on the desktop: Xvfb
// with trayer as the system tray, dunst as the notification server, the
// built zovra-agent and the test portal. The user works with the mouse and
// the keyboard only: the wizard's first start, sign-in, a new computer, a
// folder picked in the file dialog, a daily schedule and a passphrase of
// her own; the first backup from the status window, told by a notice; a
// file deleted on disk comes back through the Restore window. What she sees
// is read from outside: the file on disk, the portal's log, the agent's
// settings, the notices' texts, the pages' texts and the colours on screen.
// Screenshots of each step go to Testing/artefacts.
#include "tests/UNIX_GUI/JourneyAccount.h"
#include "tests/UNIX_GUI/JourneyTrayFixture.h"
#include "tests/support/DataSetText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

class JourneyDesktopTest : public JourneyTrayFixture {
protected:
    void SetUp() override {
        TrayDesktopFixture::SetUp();
        // The share root is the file system's root, as on a user's computer.
        ASSERT_NO_FATAL_FAILURE(startAgent({{"ZOVRA_STORAGEDIR", "/"}}));
        alice.user = "alice";
        alice.password = kPassword;
        alice.device = "alice-pc";
        alice.secret = "alice-secret";
        offerJourneyAccount(portal, alice);
        std::filesystem::create_directories(documents / "letters");
        std::string bytes(200000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        std::ofstream(photo, std::ios::binary) << bytes;
    }
    // The wizard's modal of choices (a page or the passphrase form) on
    // screen, not the one that only says to wait; empty when there is none.
    static std::string modalOver(const std::string& wizard) {
        for (const std::string& window : windowsOnTheDesktop()) {
            const std::array<int, 4> place = placeOf(window);
            if (window != wizard && !(place[2] == kLoadingWidth && place[3] == kLoadingHeight)) return window;
        }
        return std::string();
    }
    static bool modalGone(const std::string& wizard) {
        return waitFor([&] { return windowsOnTheDesktop() == std::vector<std::string>{wizard}; }, 120);
    }
    // Clicks that point of the wizard until its modal is on screen: the
    // button is there once the page has come.
    static std::string openModal(const std::string& wizard, int x, int y) {
        std::string modal;
        waitFor([&] {
            clickAt(wizard, x, y);
            waitFor([&] { return !(modal = modalOver(wizard)).empty(); }, 3);
            return !modal.empty();
        }, 180);
        return modal;
    }
    // What "zovractl command show" prints for the path.
    std::string show(const std::string& path) {
        const std::string shown = zovractl("command show " + shellQuoted(path));
        return shown.substr(0, shown.find('\n') + 1);
    }
    std::string lastBackupEnd() {
        return datasettest::text(agenttest::apiGet(client, "/proc/backup/history"), "syncLastStatus/lastEndedSync");
    }
    bool backupRunning() {
        return datasettest::text(agenttest::apiGet(client, "/proc/backup/backupStatus"), "backupProgress/status") ==
               "running";
    }
    static constexpr int kWizardWidth = 650, kWizardHeight = 500;
    static constexpr int kLoadingWidth = 238, kLoadingHeight = 100;
    static constexpr int kStatusWidth = 600, kStatusHeight = 280;
    static constexpr const char* kPassword = "alice-pa55-Secret";
    static constexpr const char* kPassphrase = "Journey-pass-7";
    TestPortal::Account alice;
    TempDir home;
    const std::filesystem::path documents = std::filesystem::path(home.path()) / "Documents";
    const std::string photo = documents / "letters/photo.bin";
};

TEST_F(JourneyDesktopTest, ANewUserSetsUpAnEncryptedDailyBackupAndRestoresADeletedFile) {
    ASSERT_NO_FATAL_FAILURE(startNotificationServer());
    ASSERT_NO_FATAL_FAILURE(startTrayer());
    startTrayOnTheAgent();
    const std::string icon = waitForTrayIcon();
    ASSERT_FALSE(icon.empty()) << whatWasShown("the tray icon");

    // First start: the wizard asks for the portal, then for the account.
    const std::string wizard = waitForDesktopWindow(kWizardWidth, kWizardHeight);
    ASSERT_FALSE(wizard.empty()) << whatWasShown("the wizard");
    ASSERT_TRUE(waitFor([&] { return !isPlain(wizard); })) << whatWasShown("the wizard drawn");
    EXPECT_NE(output("xdotool getwindowname " + wizard), "\n") << "a wizard without the product's name";
    screenshot("JourneyDesktopTest.ChooseServer");
    // The user-name field's place, blank on the first page.
    const std::string blank = picture(wizard, 310, 232, 140, 14);
    clickAt(wizard, 275, 267);
    type(AgentPortal::kName);
    key("Return");
    ASSERT_TRUE(waitFor([&] {
        return windowsOnTheDesktop().size() == 1 && picture(wizard, 310, 232, 140, 14) != blank;
    }, 120)) << whatWasShown("the sign-in page");
    screenshot("JourneyDesktopTest.Signin");
    // The place of the new computer's choice, blank on the sign-in page.
    const std::string noChoice = picture(wizard, 80, 355, 200, 20);
    const int signedIn = portal.mark();
    clickAt(wizard, 380, 239);
    type("alice");
    key("Tab");
    type(kPassword);
    key("Return");
    ASSERT_NO_THROW(
        portal.waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/users/alice"}}, 1, 120, signedIn))
        << whatWasShown("the sign-in");

    // A new computer, not one in place of the laptop.
    ASSERT_TRUE(waitFor([&] {
        return windowsOnTheDesktop().size() == 1 && picture(wizard, 80, 355, 200, 20) != noChoice;
    }, 120)) << whatWasShown("the choice of a new computer");
    screenshot("JourneyDesktopTest.NewComputer");
    const std::string choice = picture(wizard, 80, 355, 200, 20);
    clickAt(wizard, 90, 365);
    ASSERT_TRUE(waitFor([&] { return picture(wizard, 80, 355, 200, 20) != choice; })) << "the choice not taken";
    clickAt(wizard, 547, 473);

    // The schedule: every day at 21:05, chosen on the page with the keys.
    std::string modal = openModal(wizard, 206, 313);
    ASSERT_FALSE(modal.empty()) << whatWasShown("the schedule's modal");
    ASSERT_FALSE(waitForText(modal, {"Backup schedule", "Back up"}).empty()) << whatWasShown("the schedule's page");
    // The pop-up lies inside the wizard it belongs to.
    const std::array<int, 4> inWizard = placeOf(wizard), schedule = placeOf(modal);
    EXPECT_TRUE(schedule[0] >= inWizard[0] && schedule[1] >= inWizard[1] &&
                schedule[0] + schedule[2] <= inWizard[0] + inWizard[2] &&
                schedule[1] + schedule[3] <= inWizard[1] + inWizard[3])
        << "the schedule at " << schedule[0] << "," << schedule[1] << " " << schedule[2] << "x" << schedule[3]
        << ", the wizard at " << inWizard[0] << "," << inWizard[1] << " " << inWizard[2] << "x" << inWizard[3];
    output("xdotool mousemove --window " + modal + " 265 112");
    key("Tab Down Down Tab");
    type("21");
    key("Tab");
    // The minutes read as a clock shows them.
    type("05");
    screenshot("JourneyDesktopTest.Schedule");
    // A list takes Return as its own: Save is the next stop.
    key("Tab Return");
    ASSERT_TRUE(modalGone(wizard)) << whatWasShown("the schedule saved");
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/mode"), "window\n");
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/window/start"), "21:05:00\n");

    // The folder, picked in the file dialog by its path.
    modal = openModal(wizard, 251, 208);
    ASSERT_FALSE(modal.empty()) << whatWasShown("the files' modal");
    ASSERT_FALSE(waitForText(modal, {"Files to back up", "Add a folder…"}).empty())
        << whatWasShown("the files' page");
    output("xdotool mousemove --window " + modal + " 265 112");
    key("Tab space");
    std::string dialog;
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& window : windowsOnTheDesktop())
            if (window != wizard && window != modal) dialog = window;
        return !dialog.empty();
    })) << whatWasShown("the file dialog");
    screenshot("JourneyDesktopTest.FileDialog");
    output("xdotool mousemove --window " + dialog + " 200 20");
    key("ctrl+a");
    type(documents.string());
    ASSERT_TRUE(waitFor([&] {
        key("Return");
        return waitFor([&] { return windowsOnTheDesktop().size() == 2; }, 3);
    })) << whatWasShown("the folder chosen");
    ASSERT_FALSE(waitForText(modal, {documents.string(), "Add a folder…"}).empty())
        << whatWasShown("the folder listed");
    screenshot("JourneyDesktopTest.Folder");
    // Past "Add a folder…" to "Save".
    output("xdotool mousemove --window " + modal + " 265 112");
    key("Tab Tab space");
    ASSERT_TRUE(modalGone(wizard)) << whatWasShown("the folder saved");
    // The page tells of the chosen files with a green mark once the agent
    // has measured them.
    ASSERT_TRUE(waitFor([&] { return pixelsOf(wizard, 176, 174, 16, 16, "#2e8b57") > 20; }, 120))
        << whatWasShown("the files measured");

    // Encryption with a passphrase of the user's own.
    modal = openModal(wizard, 206, 424);
    ASSERT_FALSE(modal.empty()) << whatWasShown("the passphrase's modal");
    clickAt(modal, 24, 104);
    clickAt(modal, 110, 156);
    type(kPassphrase);
    clickAt(modal, 280, 156);
    type(kPassphrase);
    screenshot("JourneyDesktopTest.Passphrase");
    clickAt(modal, 149, 198);
    ASSERT_TRUE(modalGone(wizard)) << whatWasShown("the passphrase saved");
    screenshot("JourneyDesktopTest.BackupSetup");

    // All done: the folder is made with the user's passphrase.
    const int since = portal.mark();
    const auto created = [&] { return folderCreationSince(portal, alice, since); };
    ASSERT_TRUE(waitFor([&] {
        clickAt(wizard, 547, 473);
        return waitFor([&] { return !created().empty(); }, 10);
    }, 180)) << whatWasShown("all done");
    EXPECT_NE(created().find("SecretKeyEncryption"), std::string::npos) << created();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> shown = windowsOnTheDesktop();
        return std::find(shown.begin(), shown.end(), wizard) == shown.end();
    }, 120)) << whatWasShown("the wizard closed");

    // The first backup, from the status window (the wizard's end shows it,
    // or else a click on the icon); the portal answers slowly, so that the
    // run outlasts the user's closing the window.
    std::string status = waitForDesktopWindow(kStatusWidth, kStatusHeight, 10);
    if (status.empty()) {
        ASSERT_TRUE(clickUntil(icon, 8, 8, 1, [&] {
            status = waitForDesktopWindow(kStatusWidth, kStatusHeight, 1);
            return !status.empty();
        })) << whatWasShown("the status window");
    }
    screenshot("JourneyDesktopTest.StatusBeforeBackup");
    portal.transferScript({{"delay", 0.5}});
    // A run of this click's: one that ended before it does not count.
    const std::string endedBefore = lastBackupEnd();
    ASSERT_TRUE(waitFor([&] {
        clickAt(status, 400, 104);
        return waitFor([&] { return backupRunning() || lastBackupEnd() != endedBefore; }, 5);
    }, 180)) << whatWasShown("backup now");
    screenshot("JourneyDesktopTest.BackupRunning");
    clickAt(status, 585, 15);
    const std::string finished = "Backup finished successfully";
    EXPECT_TRUE(waitFor([&] { return noticed(finished, "Zovra has finished backing up your files"); }, 240))
        << monitored() << whatWasShown("the notice");
    screenshot("JourneyDesktopTest.Notice");
    portal.command({{"cmd", "transfer_clear_scripts"}});
    for (const std::string& notice : notices()) EXPECT_EQ(unreadable(notice), "") << notice;

    // Opened again, the window shows the run green, not red.
    ASSERT_TRUE(clickUntil(icon, 8, 8, 1, [&] {
        status = waitForDesktopWindow(kStatusWidth, kStatusHeight, 1);
        return !status.empty();
    })) << whatWasShown("the status window again") << "the icon:" << output("xwininfo -id " + icon);
    const auto resultPixels = [&](const char* colour) { return pixelsOf(status, 141, 111, 200, 30, colour); };
    EXPECT_TRUE(waitFor([&] { return resultPixels("#2e6b3f") > 20; })) << whatWasShown("the green result");
    screenshot("JourneyDesktopTest.StatusAfterBackup");
    EXPECT_EQ(resultPixels("#b3261e"), 0) << "the result in the error colour";

    // A file deleted on disk, back through the Restore window that the
    // status window's Restore opens: the backed-up folder ticked and
    // restored with the keys.
    const std::string before = agenttest::slurp(photo);
    ASSERT_EQ(0, ::unlink(photo.c_str()));
    const auto restoreWindows = [] { return lines(output("xdotool search --onlyvisible --name ' Settings$'")); };
    std::string window;
    ASSERT_TRUE(waitFor([&] {
        clickAt(status, 496, 104);
        waitFor([&] { return !restoreWindows().empty(); }, 30);
        const std::vector<std::string> found = restoreWindows();
        window = found.empty() ? std::string() : found.front();
        return !window.empty();
    }, 120)) << whatWasShown("the Restore window");
    EXPECT_EQ(output("xdotool getwindowname " + window), "Zovra Settings\n");
    // The backup's tree opens at the first folder of the documents' path.
    const std::string top = documents.relative_path().begin()->string();
    std::string text = waitForText(window, {"Restore files from the backup", top + "/"});
    ASSERT_NE(text.find(top + "/"), std::string::npos) << text << whatWasShown("the backup's tree");
    EXPECT_EQ(lines(text).front(), " Zovra") << text;
    // The keys' stops: the three tabs, the backup's date, the path's one
    // link, then a box and a link for each folder listed, where a file of
    // that name exists, and Restore.
    const std::vector<std::string> shown = lines(text);
    const auto header = std::find(shown.begin(), shown.end(), "Name\tSize\tModified");
    ASSERT_NE(header, shown.end()) << text;
    std::vector<std::string> rows;
    for (auto row = header + 1; row != shown.end() && row->rfind("\t", 0) == 0; ++row) rows.push_back(*row);
    const auto ours = std::find(rows.begin(), rows.end(), "\t" + top + "/\t\t");
    ASSERT_NE(ours, rows.end()) << text;
    // Only the folder that was backed up: no folder listed inside itself.
    EXPECT_EQ(rows, std::vector<std::string>{"\t" + top + "/\t\t"}) << text;
    const auto tabs = [](size_t n) {
        std::string keys;
        for (size_t i = 0; i < n; ++i) keys += "Tab ";
        return keys;
    };
    output("xdotool mousemove --window " + window + " 600 300");
    key(tabs(6 + 2 * static_cast<size_t>(ours - rows.begin())) + "space");
    text = waitForText(window, {"1 chosen: /" + top});
    ASSERT_NE(text.find("1 chosen: /" + top), std::string::npos) << text << whatWasShown("the folder ticked");
    key(tabs(7 + 2 * rows.size()) + "space");
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(photo); }, 180)) << whatWasShown("the restore");
    text = waitForText(window, {"Restore: "});
    screenshot("JourneyDesktopTest.Restored");
    EXPECT_NE(text.find("Restore: Completed successfully"), std::string::npos) << text;
    EXPECT_EQ(unreadable(text), "") << text;
    EXPECT_GT(pixelsOf(window, 0, 0, 1180, 600, "#007700"), 20) << "the result not in green";
    EXPECT_EQ(pixelsOf(window, 0, 0, 1180, 600, "#bb0000"), 0) << "something in the error colour";
    EXPECT_EQ(agenttest::slurp(photo), before);
    output("xdotool key --window " + window + " Escape");
    EXPECT_TRUE(waitFor([&] { return restoreWindows().empty(); })) << "the Restore window stays";

    const std::string log = trayLog();
    EXPECT_EQ(log.find(kPassphrase), std::string::npos) << "the passphrase in the tray's log";
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
