// The notification manager's texts and filters with a recording notifier.
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/windows/NotificationManager.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/FakeClock.h"

#include <QDateTime>
#include <QFile>

#include <vector>

namespace {

using Id = NotificationDispatcher::NotificationId;

// Drives a real NotificationManager on a polled model. What it shows ends up in the recording
// notifier, whose shown list holds the messages and whose calls list holds other requests such as
// close and progress.
class NotificationManagerTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        // The report is in the model before the manager is built on it, and the seam, a member, is
        // already in place when the manager creates its notifier. last() then returns that
        // notifier, which the fixture only borrows.
        poll(kParams);
        manager = std::make_unique<NotificationManager>(model.get(), nullptr);
        notifier = seam.last();
        ASSERT_NE(notifier, nullptr);
    }
    void TearDown() override {
        // The manager works on the fixture's model, so it has to go before the base class tears
        // down.
        manager.reset();
        TrayModelFixture::TearDown();
    }
    // Ids handed in, the titles shown.
    QStringList titlesAfter(const std::vector<int>& ids) {
        // Only messages added by these ids are returned, so a test can call this several times
        // without clearing the list. The false passed along keeps the limits on repeated popups in
        // force.
        const size_t before = notifier->shown.size();
        for (int id : ids) manager->processNotification(static_cast<Id>(id), false);
        QStringList titles;
        for (size_t i = before; i < notifier->shown.size(); ++i) titles << notifier->shown[i].title;
        return titles;
    }

    // The result fields have different words, so a text shows which field it was taken from: 7 and
    // 10 use "disk full", 13 "no volume", 16 "skipped", 19 "gone" and 22 "partial".
    const ReportValues kParams = {{"productName", "Acme"},      {"upgradeVersion", "6.1"},
                                  {"taskResultMsg", "disk full"}, {"BMtaskDescription", "no volume"},
                                  {"BMtaskResultMsg", "skipped"},  {"restoreHistoryMsg", "gone"},
                                  {"RestoreTaskResultMsg", "partial"}};
    NotifierSeam seam;
    std::unique_ptr<NotificationManager> manager;
    RecordingOsNotifications* notifier = nullptr;
};

TEST_F(NotificationManagerTest, EveryIdHasItsTextsStatusAndMode) {
    using S = OsNotifications::Status;
    using M = OsNotifications::RunningMode;
    const S I = OsNotifications::StatusInformation, W = OsNotifications::StatusWarning,
            E = OsNotifications::StatusError, Q = OsNotifications::StatusQuestion;
    // The mode ties an id to the show settings: showNotifyOnEnd, for example, stops the ids with
    // RunningModeEnd and leaves those with RunningModeAlways alone.
    const M start = OsNotifications::RunningModeStart, end = OsNotifications::RunningModeEnd,
            once = OsNotifications::RunningModeOnce, always = OsNotifications::RunningModeAlways,
            progress = OsNotifications::RunningModeProgress, transfer = OsNotifications::RunningModeFileTransfer,
            fail = OsNotifications::RunningModeFail, config = OsNotifications::RunningModeCompleteConfiguration;
    const char* const stopped = "The current backup was terminated by user request";
    // "Docs" in a text comes from the argument, "Acme" and "6.1" from the report. 37 and 40 have
    // no row, since neither shows a message; they are checked in the tests below.
    const struct {
        int id;
        const char* title;
        const char* text;
        S status;
        M mode;
    } cases[] = {
        {1, "Backup is suspended",
         "To enable backing up your data, right-click on the cloud icon and choose \"Unsuspend Backup\"", W, always},
        {2, "Synchronization is suspended",
         "To enable file synchronization, right-click on the cloud icon and choose \"Unsuspend Sync\"", W, always},
        {3, "Software Update", "Upgrading to version 6.1", I, once},
        {4, "No backup for over 3 days", "There is a problem with your backup. No backup for over 3 days", E, once},
        {5, "Backing up your files", "Acme is now starting to back up your files", I, start},
        {6, "Backup finished successfully", "Acme has finished backing up your files", I, end},
        {7, "Backup has failed", "The following error occurred while backing up your files: disk full", E, fail},
        {8, "Backup stopped", stopped, E, always},
        {9, "Backup stopped", "Not connected to server", E, always},
        {10, "Backup finished with warnings", "Acme has finished backing up your files with warnings: disk full", W,
         end},
        {11, "Backing up your hard drives", "Acme is now starting to back up your hard drives", I, start},
        {12, "Backup completed successfully", "Acme has finished backing up your hard drives", I, end},
        {13, "Backup has failed", "The following error occurred while backing up your hard drives: no volume", E,
         fail},
        {14, "Backup has stopped", stopped, E, always},
        {15, "Backup has stopped", "Not connected to server", E, always},
        {16, "Backup finished with warnings", "Acme has finished backing up your files with warnings: skipped", W,
         end},
        {17, "Restoring your files", "Acme is now restoring your files", I, start},
        {18, "Restore completed successfully", "Acme has finished restoring your files", I, end},
        {19, "Restore failed", "The following error occurred while restoring your files: gone", E, fail},
        {20, "Restore stopped", "The restore operation was terminated by user request", E, always},
        {21, "Restore stopped", "Not connected to server", E, always},
        {22, "Restore finished with warnings", "Acme has finished restoring your files with warnings: partial", W,
         end},
        {23, "Started syncing", "Docs was added to your synced folders list.", I, always},
        {24, "Stopped syncing", "Docs was removed from your synced folders list.", I, always},
        {25, "In progress", "Adding Docs to your synced folder list.", I, progress},
        {26, "In progress", "Removing Docs from your synced folder list.", I, progress},
        {27, "Public link copied",
         "A public link for Docs has been copied to your clipboard and can now be shared with others.", I, always},
        {28, "Include in sync", "Docs is now included in your synced folders.", I, always},
        {29, "Exclude from sync", "Docs is now excluded from your synced folders.", I, always},
        {30, "Opening from Cumulo", "Docs is being opened", I, transfer},
        {31, "Editing from Cumulo",
         "Docs is now being opened for editing. Saving the file will save changes back to the Cumulo", I, always},
        {32, "Viewing from Cumulo", "Docs is now opened in read only mode", I, always},
        {33, "Failed to open file from Cumulo", "Opening Docs failed", E, always},
        {34, "Saving to Cumulo", "Docs is being saved", I, transfer},
        {35, "File saved to Cumulo", "Docs has been successfully saved", I, always},
        {36, "Failed saving file to Cumulo", "Saving Docs failed", E, always},
        {38, "Permission denied", "Cannot upload the file Docs: You do not have permission to modify this file", E,
         always},
        {39, "Incomplete configuration", "Your Acme configuration is incomplete", Q, config},
        {41, "Cumulo", "Calculating...", I, once},
        {43, "Logged in Successfully", "Docs", I, always},
        {44, "Logged Out Successfully", "Docs", I, always},
    };
    for (const auto& c : cases) {
        manager->setArgument(QString("Docs"));
        // Emptied for each row so that shown[0] is the message of this id. Ids that are shown only
        // once, such as 3 and 4, pass because no id comes twice in the table.
        notifier->shown.clear();
        manager->processNotification(static_cast<Id>(c.id), false);
        ASSERT_EQ(notifier->shown.size(), 1u) << c.id;
        const ShownMessage& m = notifier->shown[0];
        EXPECT_EQ(m.title, c.title) << c.id;
        EXPECT_EQ(m.text, c.text) << c.id;
        EXPECT_EQ(m.status, c.status) << c.id;
        EXPECT_EQ(m.mode, c.mode) << c.id;
        EXPECT_EQ(m.type, c.id == 41 ? OsNotifications::popupTypeDownload : OsNotifications::popupTypeMessage);
        EXPECT_EQ(m.extra, c.id == 28 ? "Docs" : "") << c.id;
    }
}

TEST_F(NotificationManagerTest, IdsWithoutTextsAreLoggedAndShowNothing) {
    GuiLogger::GetInstance().setWriteToFile();
    // 45, which the dispatcher gives for a restore that returns to idle, has no popup and is
    // logged like an unknown id.
    EXPECT_TRUE(titlesAfter({0, 40, 45, 46, 100}).isEmpty());
    // Closing the log before it is read makes sure that its lines have reached the file.
    GuiLogger::GetInstance().closeLogFile();
    EXPECT_TRUE(notifier->calls.isEmpty());
    QFile file(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(file.readAll());
    // The newline ends the number, so an id cannot match as the start of a longer one.
    for (const char* id : {"0", "45", "46", "100"})
        EXPECT_TRUE(log.contains(QString("Unrecognized popup id: ") + id + "\n")) << id;
    EXPECT_FALSE(log.contains("Unrecognized popup id: 40")) << "40 is consumed silently";
}

TEST_F(NotificationManagerTest, OnceIdsAndTheirRearming) {
    EXPECT_EQ(titlesAfter({4, 4, 4}), QStringList{"No backup for over 3 days"});
    // The dispatcher gives 40 when no backup is overdue, and that ends the current spell: the next
    // 4 is shown again, once.
    EXPECT_EQ(titlesAfter({40, 4, 4}), QStringList{"No backup for over 3 days"});
    EXPECT_EQ(titlesAfter({3, 3}), QStringList{"Software Update"});
    EXPECT_TRUE(titlesAfter({40, 3}).isEmpty()) << "40 re-arms only 4";
    // The true given here shows the update again although 3 has already been shown. 8 is not
    // limited to one popup, so below it shows both times.
    manager->processNotification(NotificationDispatcher::notifySoftwareUpdate, true);
    EXPECT_EQ(notifier->shown.back().title, "Software Update");
    EXPECT_EQ(titlesAfter({8, 8}), (QStringList{"Backup stopped", "Backup stopped"}));
}

TEST_F(NotificationManagerTest, ShowSettingsSwitchTheirModesOff) {
    // The six ids with the end mode disappear, while 8 and 9, whose mode is RunningModeAlways,
    // stay.
    poll(withValues(kParams, {{"showNotifyOnEnd", "false"}}));
    EXPECT_EQ(titlesAfter({6, 10, 12, 16, 18, 22, 8, 9}), (QStringList{"Backup stopped", "Backup stopped"}));
    // The values start from kParams again, so the setting for the end is gone. 5, 11 and 17 are
    // stopped, but 7 is shown, as "FALSE" is not equal to "false".
    poll(withValues(kParams, {{"showNotifyOnStart", "false"}, {"showNotifyOnFail", "FALSE"}}));
    EXPECT_EQ(titlesAfter({5, 11, 17, 7}), QStringList{"Backup has failed"}) << "only exactly \"false\" stops";
    poll(withValues(kParams, {{"showNotifyOnSync", "false"}, {"showNotifyOnCompleteConfiguration", "false"}}));
    // This manager has not shown 39 before, so it is the setting that stops it and not the
    // four-hour limit.
    EXPECT_TRUE(titlesAfter({39}).isEmpty());
}

TEST_F(NotificationManagerTest, SetUpReminderAtMostEveryFourHours) {
    FakeClock clock;
    EXPECT_EQ(titlesAfter({39, 39}), QStringList{"Incomplete configuration"});
    // 14399 seconds after the first reminder the next one is still held back; one more second
    // completes the 4 hours and lets it through, once.
    clock.advance(4 * 3600 - 1);
    EXPECT_TRUE(titlesAfter({39}).isEmpty());
    clock.advance(1);
    EXPECT_EQ(titlesAfter({39, 39}), QStringList{"Incomplete configuration"});

    clock.advance(5 * 3600);
    // The last reminder is now 5 hours old, but "not now" was pressed 1 hour ago and holds the
    // next one back. Three hours later that press is 4 hours old as well, and the reminder comes.
    model->setNotNowLastPressed(QDateTime::fromSecsSinceEpoch(clock.wall() - 3600));
    EXPECT_TRUE(titlesAfter({39}).isEmpty());
    clock.advance(3 * 3600);
    EXPECT_EQ(titlesAfter({39}), QStringList{"Incomplete configuration"});
}

TEST_F(NotificationManagerTest, VdiShowsNothing) {
    poll(withValues(kParams, {{"agentType", "VDI"}}));
    EXPECT_TRUE(titlesAfter({1, 4, 5, 39, 41, 43}).isEmpty());
}

TEST_F(NotificationManagerTest, RetryClosesTheOpenPopup) {
    manager->setArgument(QString("a.txt"));
    // 37 has no message; its one effect on the notifier is to close the popup.
    EXPECT_TRUE(titlesAfter({37}).isEmpty());
    EXPECT_EQ(notifier->calls, QStringList{"close 0"});
}

TEST_F(NotificationManagerTest, ButtonsAndProgressReachTheNotifier) {
    int yes = 0;
    QObject::connect(manager.get(), &NotificationManager::yesClicked, [&] { ++yes; });
    // Both buttons close the popup, but only yes is passed on. The calls keep their order: two
    // closes, then the progress with just the percentage filled in, then the new translation.
    emit notifier->yesClicked();
    emit notifier->noClicked();
    manager->updateProgress(42);
    manager->retranslate();
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(notifier->calls,
              (QStringList{"close 0", "close 0", "progress 42 '' 0 0 0", "retranslate 0"}));
}

TEST(NotificationManagerTexts, FileChangeSummaries) {
    // There is no fixture here, so the test sees to the application itself.
    ensureTrayTestApp();
    // The four counts are added up. A total of 1 names the file and fills fileName. A larger total
    // of a single kind gives that kind's own sentence, with digits grouped as in 1,234. Mixed
    // kinds give the sum and a list without the zero counts: 2 added and 1 deleted make 3 changes.
    // Shares count in the sum but not in the list, so 1 deleted and 2 shared make 3 changes with
    // the text "1 deleted".
    const struct {
        int added, updated, deleted, shared;
        const char* title;
        const char* text;
        const char* fileName;
    } cases[] = {
        {1, 0, 0, 0, "a.txt added", "\"a.txt\" was added to your Cumulo", "a.txt"},
        {0, 1, 0, 0, "a.txt updated", "\"a.txt\" was updated in your Cumulo", "a.txt"},
        {0, 0, 1, 0, "a.txt deleted", "\"a.txt\" was deleted from your Cumulo", "a.txt"},
        {0, 0, 0, 1, "new folder shared a.txt", "\"a.txt\" folder was shared with you", "a.txt"},
        {2, 0, 1, 0, "3 changes to synced files", "2 added, 1 deleted", ""},
        {0, 0, 1, 2, "3 changes to synced files", "1 deleted", ""},
        {1, 1, 1, 0, "3 changes to synced files", "1 added, 1 updated, 1 deleted", ""},
        {0, 0, 0, 5, "5 folders shared", "5 folders were shared with you", ""},
        {1234, 0, 0, 0, "1,234 files added", "1,234 files were added to your Cumulo", ""},
        {0, 2, 0, 0, "2 files updated", "2 files were updated in your Cumulo", ""},
        {0, 0, 3, 0, "3 files deleted", "3 files were deleted from your Cumulo", ""},
    };
    for (const auto& c : cases) {
        // A new argument for each row keeps the counts of one row from reaching the next.
        NotificationArgument argument;
        argument.set("/c/docs", "a.txt", c.added, c.updated, c.deleted, c.shared, 0);
        QString title, text, fileName;
        NotificationManager::fileChangeEventArgumentToText(&argument, title, text, fileName);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(fileName, c.fileName) << c.title;
    }
}

}  // namespace
