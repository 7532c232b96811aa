// The status window's backup page: the backup blocks' lines, properties
// and buttons, the blocks' places, the Cumulo transfers, and Backup now
// against the fake agent.
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/TimeFormat.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/StatusWindowFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SourceTree.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <string>

namespace {

using BackupPageTest = StatusWindowFixture;

// The smallest report that brings up the backup page for an agent attached to a NAS. BMisSupported
// is false and there are no CloudSync values, so the file-level block is the only one expected to
// show. Tests lay their own values over it with withValues().
const ReportValues kNasReport = {{"connected", "Connected"},   {"serverType", "nas"},
                                 {"serverReady", "true"},      {"SetupWizardStatus", "finished"},
                                 {"BMisSupported", "false"}};

// The fuller base report: an agent attached to a portal, for which the file-level, disk-level and
// Cumulo blocks are all expected. lastRunSeconds is an age and not a time of day, so 60 means the
// run ended a minute before the report.
const ReportValues kPortalReport = {{"connected", "Connected"},     {"serverType", "portal"},
                                    {"serverReady", "true"},        {"SetupWizardStatus", "finished"},
                                    {"CloudBackupService", "OK"},   {"CloudSyncMode", "enabled"},
                                    {"CloudSyncPath", "/home/ann/Cumulo"},
                                    {"taskStatus", "completed"},    {"BMtaskStatus", "completed"},
                                    {"taskResultMsg", "done"},      {"lastRunSeconds", "60"}};

// One row of the block test. The first three fields go into the report as taskStatus,
// taskResultMsg and lastRunSeconds, which are strings there; the next three set up suspension, the
// user's rights and a running block on new actions; the rest is what the page must then show.
struct BlockCase {
    const char* word;
    const char* message;
    const char* lastRun;
    bool suspended;
    bool admin;
    bool blocked;
    bool ranBefore;       // the "ago" line
    const char* result;   // nullptr: the line is hidden
    // Compared, like status, only in rows that have a result. Where result is nullptr both values
    // are unused.
    int lastResult;
    const char* status;
    bool backupNow;
    bool restore;
};

// Each row is a full redraw of the same window, so a row also proves that nothing visible is left
// over from the row before.
TEST_F(BackupPageTest, EachBlockShowsItsRunResultAndButtons) {
    // The log file read back at the end lies in this folder, so the folder is made before logging
    // to a file is switched on.
    std::filesystem::create_directories(folders.dataLocation());
    GuiLogger::GetInstance().setWriteToFile();
    // The rows hold these rules. The "ago" line needs both a message and an age other than 0. An
    // unknown word shows the bare message as an error, and hides the line if there is no message.
    // Suspension replaces the run's result. Backup now needs an admin, no block, and a backup
    // neither suspended nor disabled. Restore needs an admin, no block, a backup not disabled and
    // an earlier run, but stays usable while suspended.
    const BlockCase cases[] = {
        {"Warning", "m", "3600", false, true, false, true, "Completed with warnings: m", 4, "warning", true, true},
        {"TransientError", "m", "3600", false, true, false, true, "Failed: m", 5, "error", true, true},
        {"NotCompleted", "m", "3600", false, true, false, true, "Failed: m", 5, "error", true, true},
        {"Ok", "m", "3600", false, true, false, true, "Completed successfully", 1, "ok", true, true},
        {"completed", "", "3600", false, true, false, false, "Completed successfully", 1, "ok", true, false},
        // The cloud backup's result codes, with the agent's message.
        {"success", "Completed successfully", "3600", false, true, false, true, "Completed successfully", 1, "ok",
         true, true},
        {"warning", "m", "3600", false, true, false, true, "Completed with warnings: m", 4, "warning", true, true},
        {"failure", "m", "3600", false, true, false, true, "Failed: m", 5, "error", true, true},
        {"partial", "m", "3600", false, true, false, true, "Failed: m", 5, "error", true, true},
        {"Strange", "m", "3600", false, true, false, true, "m", 5, "error", true, true},
        {"Strange", "", "3600", false, true, false, false, nullptr, 5, "", true, false},
        {"running", "m", "3600", false, true, false, true, "m", 5, "error", true, true},
        {"stopped", "m", "3600", false, true, false, true, "Stopped at user's request", 5, "error", true, true},
        {"disabled", "m", "3600", false, true, false, true, "Backup is disabled", 5, "error", false, false},
        {"Warning", "m", "0", false, true, false, false, "Completed with warnings: m", 4, "warning", true, false},
        {"Ok", "m", "3600", true, true, false, true, "Backup is suspended", 3, "ok", false, true},
        {"Warning", "m", "3600", false, false, false, true, "Completed with warnings: m", 4, "warning", false, false},
        {"Warning", "m", "3600", false, true, true, true, "Completed with warnings: m", 4, "warning", false, false},
    };
    // Delayed calls are collected here instead of being run by a timer, so a block on new actions
    // cannot run out in the middle of a row.
    HeldCalls calls;
    for (const BlockCase& c : cases) {
        const std::string where = std::string(c.word) + " '" + c.message + "' " + c.lastRun +
                                  (c.suspended ? " suspended" : "") + (c.admin ? " admin" : "") +
                                  (c.blocked ? " blocked" : "");
        // The line's properties are kept from a case that showed it.
        w("labelFLBStatusDown")->setProperty("status", QVariant());
        w("frameFLBStatusDownPic")->setProperty("GeneralLastResult", QVariant());
        model->isAdmin = c.admin;
        // Must come before show(), which draws the buttons from the block and from isAdmin as they
        // are at that moment.
        if (c.blocked) window->blockNewActions(3);
        show(serviceControler::wyxStatConnected,
             withValues(kNasReport, {{"taskStatus", c.word},
                                     {"taskResultMsg", c.message},
                                     {"lastRunSeconds", c.lastRun},
                                     {"suspended", c.suspended ? "true" : "false"}}));
        // Ends a block that the row began. The blocked row still expects disabled buttons
        // afterwards: the end of the block alone does not redraw them, the next show() does.
        calls.runAll();
        EXPECT_EQ(page(), "pageBackup") << where;
        EXPECT_EQ(text("labelFLBStatusUp"), c.ranBefore ? QString("1 hour ago")
                                                       : QString("Backup has not yet run"))
            << where;
        EXPECT_EQ(w("labelFLBStatusDown")->isHidden(), c.result == nullptr) << where;
        EXPECT_EQ(w("frameFLBStatusDownPic")->isHidden(), c.result == nullptr) << where;
        if (c.result) {
            EXPECT_EQ(text("labelFLBStatusDown"), c.result) << where;
            EXPECT_EQ(w("labelFLBStatusDown")->property("status").toString(), c.status) << where;
            EXPECT_EQ(w("frameFLBStatusDownPic")->property("GeneralLastResult").toInt(), c.lastResult) << where;
        }
        EXPECT_EQ(w<QPushButton>("pushButtonFLBBackupNow")->isEnabled(), c.backupNow) << where;
        EXPECT_EQ(w<QPushButton>("pushButtonFLBRestore")->isEnabled(), c.restore) << where;
        // The style property has to follow the enabled state, as the two are set separately and
        // could drift apart.
        EXPECT_EQ(w("pushButtonFLBRestore")->property("status").toString(), c.restore ? "ok" : "disabled") << where;
        EXPECT_EQ(w("pushButtonFLBUnsuspend")->property("status").toString(),
                  c.suspended ? "suspended" : "unsuspended")
            << where;
        EXPECT_EQ(text("labelFLBHeader"), "File-Level Backup") << where;
        EXPECT_TRUE(w("widgetDiskLevelBackup")->isHidden()) << where;
        EXPECT_TRUE(w("widgetCumulo")->isHidden()) << where;
    }
    // Closed before reading, so that everything logged has reached the file.
    GuiLogger::GetInstance().closeLogFile();
    QFile log(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(log.readAll());
    // Searched as one string, so these lines must follow each other in this order with nothing
    // between them. contains() leaves room for whatever else was logged during the rows.
    EXPECT_TRUE(logged.contains("[LogPriorityError]: Unhandled stat: 5\nAgent state: 4\nFLB state: 5\nDLB state: 11\n"
                                "Active State: 1\nParam Connected: Connected"))
        << logged.toStdString();
}

// Seconds after a run the line does not claim a minute has passed. A
// portal's run that ended this second (0; never is -1) has run; the local
// report's 0 is a task it could not read.
TEST_F(BackupPageTest, TheLastRunLineSaysHowLongAgo) {
    // Ages are cut down to whole minutes: 59 is less than one, 61 is one, and 7260 is 2 * 3600 +
    // 60, so two hours and one minute. The report is held by reference so that its address can
    // tell below which of the two a failing row used.
    const struct {
        const ReportValues& report;
        const char* seconds;
        const char* shown;
    } cases[] = {
        {kNasReport, "5", "Less than a minute ago"},     {kNasReport, "59", "Less than a minute ago"},
        {kNasReport, "61", "1 minute ago"},              {kNasReport, "7260", "2 hours, 1 minute ago"},
        {kNasReport, "0", "Backup has not yet run"},     {kPortalReport, "0", "Less than a minute ago"},
        {kPortalReport, "-1", "Backup has not yet run"}, {kPortalReport, "61", "1 minute ago"},
    };
    for (const auto& c : cases) {
        // The message must not be empty here, because without one the line would say that no
        // backup has run, whatever the age.
        show(serviceControler::wyxStatConnected,
             withValues(c.report, {{"taskStatus", "Ok"}, {"taskResultMsg", "done"}, {"lastRunSeconds", c.seconds}}));
        const std::string where = std::string(&c.report == &kPortalReport ? "portal " : "nas ") + c.seconds;
        EXPECT_EQ(text("labelFLBStatusUp").toStdString(), c.shown) << where;
        EXPECT_EQ(text("labelFLBStatusDown").toStdString(), "Completed successfully") << where;
    }
}

// The report's ages were true when it came: an agent slow to answer the next
// poll leaves it on screen, and the page still says how long ago it is now.
TEST_F(BackupPageTest, TheLastRunLineCountsOnUntilTheNextReport) {
    // later is the number of seconds that pass on screen after the report came, and the line shows
    // the sum: 30 + 120 is 150, two minutes; 3590 + 20 is 3610, one hour. The values for "never"
    // must not be counted on: -1 + 600 would otherwise read as nine minutes.
    const struct {
        const ReportValues& report;
        const char* seconds;
        long later;
        const char* shown;
    } cases[] = {
        {kPortalReport, "30", 120, "2 minutes ago"},      {kPortalReport, "0", 70, "1 minute ago"},
        {kPortalReport, "0", 0, "Less than a minute ago"}, {kPortalReport, "-1", 600, "Backup has not yet run"},
        {kNasReport, "0", 600, "Backup has not yet run"},  {kNasReport, "3590", 20, "1 hour ago"},
    };
    // Put in place before the first show(), so that the arrival of a report and the later redraw
    // are measured by the same clock.
    FakeClock clock;
    for (const auto& c : cases) {
        show(serviceControler::wyxStatConnected,
             withValues(c.report, {{"taskStatus", "Ok"}, {"taskResultMsg", "done"}, {"lastRunSeconds", c.seconds}}));
        clock.advance(c.later);
        // Redraws from the report already held. Another show() would deliver a new one and start
        // the age afresh.
        window->refresh();
        const std::string where = std::string(&c.report == &kPortalReport ? "portal " : "nas ") + c.seconds + " +" +
                                  std::to_string(c.later);
        EXPECT_EQ(text("labelFLBStatusUp").toStdString(), c.shown) << where;
    }
}

// The countdown shows whole minutes plus one. 3600 seconds is 60 minutes and reads as 1 hour, 1
// minute; after 600 of them 3000 are left, 50 minutes, which reads as 51. Once the time has
// passed, as with 300 - 400, the line is empty and shows no negative time.
TEST_F(BackupPageTest, TheNextRunCountsDownUntilTheNextReport) {
    const struct {
        const char* seconds;
        long later;
        const char* shown;
    } cases[] = {
        {"3600", 0, "Next backup will run in 1 hour, 1 minute"},
        {"3600", 600, "Next backup will run in 51 minutes"},
        {"300", 400, ""},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        show(serviceControler::wyxStatConnected, withValues(kPortalReport, {{"nextRunSeconds", c.seconds}}));
        clock.advance(c.later);
        window->refresh();
        EXPECT_EQ(text("labelStatusBarLeft").toStdString(), c.shown) << c.seconds << " +" << c.later;
    }
}

// The open window moves on by itself: nothing but its own tick redraws it
// while the poll waits (here: never answers).
TEST_F(BackupPageTest, TheOpenWindowRedrawsTheAgeWithoutAReport) {
    // The wait below pumps the event loop, which would also deliver the outcome of a poll and
    // could replace the report under test.
    stopModelConnection();
    // The failed polls of the model's connection, already on their way.
    QCoreApplication::processEvents();
    FakeClock clock;
    show(serviceControler::wyxStatConnected, withValues(kPortalReport, {{"lastRunSeconds", "30"}}));
    window->show();
    // These three checks secure the starting point. Without them the wait could succeed, or run
    // out, for a reason that has nothing to do with the window's tick.
    ASSERT_TRUE(window->isVisible());
    ASSERT_EQ(page(), "pageBackup");
    ASSERT_EQ(text("labelFLBStatusUp"), "Less than a minute ago");
    // 30 + 150 is 180 seconds, just enough for three minutes.
    clock.advance(150);
    // Each try pumps the event loop, because the window's timer can only fire through it. Neither
    // show() nor refresh() is called here, so a changed text must come from the window itself.
    EXPECT_TRUE(agenttest::eventually([&] {
        QCoreApplication::processEvents();
        return text("labelFLBStatusUp") == QLatin1String("3 minutes ago");
    })) << text("labelFLBStatusUp").toStdString() << " on " << page().toStdString();
}

// Each visible block takes 100 pixels and a hidden one leaves no gap. Without the file-level block
// the disk-level block moves from 100 to 0 and Cumulo from 200 to 100.
TEST_F(BackupPageTest, BlocksStackFromTheTopAndVdiShowsTheDrive) {
    model->isAdmin = true;
    show(serviceControler::wyxStatConnected, kPortalReport);
    EXPECT_EQ(text("labelFLBHeader"), "Cloud Backup");
    EXPECT_EQ(w("frameFLBPic")->property("connectedTo").toString(), "portal");
    EXPECT_EQ(w("widgetFileLevelBackup")->y(), 0);
    EXPECT_EQ(w("widgetDiskLevelBackup")->y(), 100);
    EXPECT_EQ(w("widgetCumulo")->y(), 200);
    for (const char* block : {"widgetFileLevelBackup", "widgetDiskLevelBackup", "widgetCumulo"})
        EXPECT_FALSE(w(block)->isHidden()) << block;
    EXPECT_FALSE(w("pushButtonCloudShow")->isHidden());
    EXPECT_TRUE(w("pushButtonMountDriveShow")->isHidden());
    EXPECT_EQ(w("pushButtonCloudUnsuspend")->property("status").toString(), "unsuspended");
    // Either backup keeps the next run in the status bar.
    EXPECT_FALSE(w("widgetStatusBar")->isHidden());

    for (bool mounted : {true, false}) {
        // Set before show(), since the drive's state is read while the page is drawn. Both states
        // are tried on one window, so the line, its style and the picture must change together.
        mountCalls.mounted = mounted;
        show(serviceControler::wyxStatConnected, withValues(kPortalReport, {{"agentType", "VDI"}}));
        EXPECT_TRUE(w("widgetFileLevelBackup")->isHidden());
        EXPECT_EQ(w("widgetDiskLevelBackup")->y(), 0);
        EXPECT_EQ(w("widgetCumulo")->y(), 100);
        EXPECT_FALSE(w("pushButtonMountDriveShow")->isHidden());
        EXPECT_TRUE(w("pushButtonCloudShow")->isHidden());
        EXPECT_TRUE(w("pushButtonCloudUnsuspend")->isHidden());
        EXPECT_EQ(text("labelCumuloStatusUp"), mounted ? "Connected" : "Not connected");
        EXPECT_EQ(w("labelCumuloStatusUp")->property("status").toString(), mounted ? "ok" : "error");
        EXPECT_EQ(w("frameCumuloUpPic")->property("GeneralLastResult").toInt(), mounted ? 1 : 5);
    }
}

// What a person sees of the last cloud backup: its result in the success or
// the error colour of the style sheet, with the dot to match.
TEST_F(BackupPageTest, TheLastResultReadsInTheColourOfHowItEnded) {
    // Set for the whole application, so it is taken away again at the end of the test and does not
    // colour the windows of later tests.
    qApp->setStyleSheet(mainStyleSheet());
    // With an empty sheet the colours below would be the platform's own and the comparison would
    // mean nothing.
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    const struct {
        const char* word;
        const char* message;
        const char* shown;
        QColor text;
        QColor dot;
    } cases[] = {
        {"success", "Completed successfully", "Completed successfully", QColor("#2e6b3f"), QColor("#2e8b57")},
        {"failure", "The portal refused the upload", "Failed: The portal refused the upload", QColor("#b3261e"),
         QColor("#b3261e")},
        // Neither the success green nor the error red.
        {"warning", "2 files skipped", "Completed with warnings: 2 files skipped", QColor("#8a5a00"),
         QColor("#e0b000")},
    };
    // Shown first, so that Qt has applied the style sheet to the widgets before their colours are
    // read.
    window->show();
    for (const auto& c : cases) {
        show(serviceControler::wyxStatConnected,
             withValues(kPortalReport, {{"taskStatus", c.word}, {"taskResultMsg", c.message}}));
        auto* label = w<QLabel>("labelFLBStatusDown");
        EXPECT_EQ(label->text(), c.shown) << c.word;
        // The same label serves all rows, so the colour of the row before has to be replaced and
        // not merely set once. Comparing name() reduces both sides to #rrggbb, which also keeps a
        // failure message readable.
        EXPECT_EQ(label->palette().color(QPalette::WindowText).name(), c.text.name()) << c.word;
        // The dot is drawn and has no text colour to ask for, so the widget is rendered and the
        // pixel in its middle is read, away from the edges.
        const QImage dot = w("frameFLBStatusDownPic")->grab().toImage();
        EXPECT_EQ(dot.pixelColor(dot.width() / 2, dot.height() / 2).name(), c.dot.name()) << c.word;
    }
    qApp->setStyleSheet(QString());
}

// The second report still carries nextRunSeconds, so the line must vanish because of the
// suspension and not for want of a time.
TEST_F(BackupPageTest, ASuspendedFileLevelBackupEmptiesTheStatusBar) {
    const ReportValues report = withValues(kPortalReport, {{"nextRunSeconds", "600"}});
    show(serviceControler::wyxStatConnected, report);
    // The expected words come from TimeFormat itself, as the wording and the rounding are pinned
    // down by the countdown test.
    EXPECT_EQ(text("labelStatusBarLeft"), "Next backup will run in " + TimeFormat::FormatTime("600", false));
    show(serviceControler::wyxStatConnected, withValues(report, {{"suspended", "true"}}));
    EXPECT_EQ(text("labelStatusBarLeft"), "");
    EXPECT_TRUE(w("frameStatusBarLeft")->isHidden());
}

// One row of the transfer test. up and down are nullptr where the line is expected hidden, and are
// then not compared, nor is downY. downY is the place of the download line: 72 below an upload
// line, 55 when it stands alone.
struct CumuloCase {
    const char* what;
    ReportValues values;
    bool upVisible;
    const char* up;
    bool downVisible;
    const char* down;
    int downY;
};

TEST_F(BackupPageTest, CumuloTransfersWhileSyncing) {
    // The state is the same for all rows; each row lays only its own counters over this report, so
    // counters cannot leak from one row into another.
    const ReportValues syncing = withValues(kPortalReport, {{"CloudSyncServiceStatusId", "Syncing"}});
    // One file is shown by name, or by the verb alone while it has no name; several are shown as a
    // grouped count. Speeds from 1024 up change unit, so 1536 reads 1.5 Mbps and 500 stays in
    // Kbps, while text that is no number passes through as it is. On-demand files count as
    // downloads: 2 + 1 gives 3. Metadata counts are divided by 1000 (1500 is 1.5K) and sizes by
    // 1024 (2048 is 2.00KB); without totals only the count appears.
    const CumuloCase cases[] = {
        {"one upload",
         {{"CloudSyncServiceStatusUploadingFiles", "1"},
          {"CloudSyncServiceStatusUploadingFileName", "a.docx"},
          {"cloudFolderUpSpeed", "1536"}},
         true, "Uploading a.docx (1.5 Mbps)", false, nullptr, 0},
        {"one upload and one download, neither named yet",
         {{"CloudSyncServiceStatusUploadingFiles", "1"},
          {"cloudFolderUpSpeed", "0"},
          {"CloudSyncServiceStatusDownloadingFiles", "1"},
          {"cloudFolderDownSpeed", "0"}},
         true, "Uploading (0 Kbps)", true, "Downloading (0 Kbps)", 72},
        {"many uploads and one download",
         {{"CloudSyncServiceStatusUploadingFiles", "1200"},
          {"cloudFolderUpSpeed", "500"},
          {"CloudSyncServiceStatusDownloadingFiles", "1"},
          {"CloudSyncServiceStatusDownloadingFileName", "b.pdf"},
          {"cloudFolderDownSpeed", "2048"}},
         true, "Uploading 1,200 files (500 Kbps)", true, "Downloading b.pdf (2 Mbps)", 72},
        {"deletions", {{"CloudSyncServiceStatusFilesCheckedForDelete", "3"}}, true,
         "Identifying deletions (3 files)", false, nullptr, 0},
        {"scan", {{"CloudSyncServiceStatusScanningFiles", "12"}}, true, "Scanning file system (12 items)", false,
         nullptr, 0},
        {"downloads and on demand",
         {{"CloudSyncServiceStatusDownloadingFiles", "2"},
          {"CloudSyncServiceStatusOnDemandFiles", "1"},
          {"cloudFolderDownSpeed", "abc"}},
         false, nullptr, true, "Downloading 3 files (abc Kbps)", 55},
        {"metadata",
         {{"CloudSyncServiceStatusDownloadingMetadata", "1500"},
          {"CloudSyncServiceStatusTotalFiles", "3000"},
          {"CloudSyncServiceStatusMetadataSize", "2048"},
          {"CloudSyncServiceStatusTotalSize", "4096"}},
         false, nullptr, true, "Retrieving metadata (1.5K of 3.0K files 2.00KB of 4.00KB)", 55},
        {"metadata without totals",
         {{"CloudSyncServiceStatusDownloadingMetadata", "7"}, {"CloudSyncServiceStatusMetadataSize", "0"}}, false,
         nullptr, true, "Retrieving metadata (7 files)", 55},
        {"nothing moving", {}, false, nullptr, false, nullptr, 0},
    };
    for (const CumuloCase& c : cases) {
        show(serviceControler::wyxStatConnected, withValues(syncing, c.values));
        // The picture depends on the syncing state alone, so it is the same even in the row where
        // nothing moves.
        EXPECT_EQ(w("frameCumuloUpPic")->property("GeneralLastResult").toInt(), 2) << c.what;
        EXPECT_EQ(w("labelCumuloUploading")->isHidden(), !c.upVisible) << c.what;
        EXPECT_EQ(w("frameCumuloUploadingPic")->isHidden(), !c.upVisible) << c.what;
        EXPECT_EQ(w("labelCumuloDownloading")->isHidden(), !c.downVisible) << c.what;
        EXPECT_EQ(w("frameCumuloDownloadingPic")->isHidden(), !c.downVisible) << c.what;
        if (c.up) {
            EXPECT_EQ(fullText("labelCumuloUploading"), c.up) << c.what;
        }
        if (c.down) {
            EXPECT_EQ(fullText("labelCumuloDownloading"), c.down) << c.what;
            EXPECT_EQ(w("labelCumuloDownloading")->y(), c.downY) << c.what;
            // The picture must share the line's height, or icon and text would come apart when the
            // upload line disappears.
            EXPECT_EQ(w("frameCumuloDownloadingPic")->y(), c.downY) << c.what;
        }
    }
}

TEST_F(BackupPageTest, CumuloScanningShowsTheSpinnerAndFailureTheErrorStyle) {
    show(serviceControler::wyxStatConnected, withValues(kPortalReport, {{"CloudSyncServiceStatusId", "Scanning"},
                                                                        {"CloudSyncServiceStatusScanningFiles", "4"}}));
    auto* spinner = w<QLabel>("spinnerLabel");
    ASSERT_NE(spinner, nullptr);
    // The spinner turns inside the state picture's frame, so it needs that frame as its parent in
    // order to move and hide with it.
    EXPECT_EQ(spinner->parentWidget()->objectName(), "frameCumuloUpPic");
    EXPECT_FALSE(spinner->isHidden());
    EXPECT_EQ(w("frameCumuloUpPic")->property("GeneralLastResult").toInt(), 6);
    EXPECT_EQ(w("labelCumuloStatusUp")->property("status").toString(), "ok");
    // The report does count four scanned files, but they get no line of their own in this state.
    // The same counter does show a line while the state is Syncing, as in the scan row of the test
    // before.
    for (const char* hidden : {"labelCumuloUploading", "frameCumuloUploadingPic", "labelCumuloDownloading",
                               "frameCumuloDownloadingPic"})
        EXPECT_TRUE(w(hidden)->isHidden()) << hidden;

    // Two things change at once: the state is an error and the mode is disabled. The line must
    // keep its error style although syncing is suspended, while the button follows the mode. The
    // spinner found above is used again, as it is hidden and not deleted.
    show(serviceControler::wyxStatConnected,
         withValues(kPortalReport, {{"CloudSyncServiceStatusId", "NoDiskSpace"}, {"CloudSyncMode", "disabled"}}));
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_EQ(w("labelCumuloStatusUp")->property("status").toString(), "error");
    EXPECT_EQ(w("frameCumuloUpPic")->property("GeneralLastResult").toInt(), 5);
    EXPECT_EQ(w("pushButtonCloudUnsuspend")->property("status").toString(), "suspended");
}

// Whatever state the agent reports, the Cumulo line reads it in whole words.
TEST_F(BackupPageTest, TheCumuloLineSaysEachStateOfTheAgentInWholeWords) {
    // The left side is the value of CloudSyncServiceStatusId as the agent sends it, the right side
    // the full text of the line. A state added to the agent needs a row here, or its wording goes
    // unchecked.
    const struct {
        const char* id;
        const char* words;
    } cases[] = {
        {"Synced", "Synced"},
        {"SyncInProgress", "Sync in progress"},
        {"VolumeUnavailable", "Local volume is currently unavailable"},
        {"SettingsNotConfigured", "Invalid Configuration"},
        {"NotConnectedToPortal", "Not connected to portal"},
        {"ReadOnlyFolderFailures", "Can't sync changes to read-only folder"},
        {"AttachResult6", "Clocks are out of sync"},
        {"AttachResult8", "Cannot synchronize this folder since Windows ACLs are enabled"},
        {"AttachResult9", "The portal refused to connect the folder"},
        {"UpgradingCacheDatabase", "Upgrading the sync database"},
        {"CreatingRecoveryCopy", "Making a recovery copy of the sync database"},
    };
    // Saving the picture below fails if its folder is not there, and the test expects the save to
    // succeed.
    std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    for (const auto& c : cases) {
        show(serviceControler::wyxStatConnected, withValues(kPortalReport, {{"CloudSyncServiceStatusId", c.id}}));
        EXPECT_EQ(text("labelCumuloStatusUp").toStdString(), c.words) << c.id;
        // A tooltip goes with a line that had to be shortened, so an empty one shows that the
        // words fit into the label.
        EXPECT_TRUE(w<QLabel>("labelCumuloStatusUp")->toolTip().isEmpty()) << c.id << ": not cut";
        if (std::string(c.id) == "VolumeUnavailable") {
            EXPECT_TRUE(w("widgetCumulo")->grab().save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) +
                                                     "/BackupPageTest.CumuloLineVolumeUnavailable.png"));
        }
    }
}

// What a person reads and can click in the Cumulo block while the synced
// folder is there, gone, or no longer chosen: the line says why, and Open
// folder opens only a folder that is there.
TEST_F(BackupPageTest, TheCumuloBlockSaysWhySyncStoppedAndOpensOnlyAFolderThatIsThere) {
    // A real folder in the test's own directory, because the button depends on what is on the
    // disk. The path with "-gone" added is never created.
    const std::string there = folders.dir() / "Cumulo";
    std::filesystem::create_directories(there);
    // The last two rows both lack a folder path and differ in the mode: while syncing is enabled
    // the block stays and names the fault, but with it disabled the block is hidden. The suspended
    // row keeps its button, as the folder itself is still there.
    const struct {
        const char* what;
        ReportValues values;
        bool shown;
        const char* line;
        const char* style;
        bool opens;
    } cases[] = {
        {"synced", {{"CloudSyncPath", QString::fromStdString(there)}, {"CloudSyncServiceStatusId", "Synced"}}, true,
         "Synced", "ok", true},
        {"folder gone",
         {{"CloudSyncPath", QString::fromStdString(there + "-gone")}, {"CloudSyncServiceStatusId", "VolumeUnavailable"}},
         true, "Local volume is currently unavailable", "error", false},
        {"path emptied", {{"CloudSyncPath", ""}, {"CloudSyncServiceStatusId", "SettingsNotConfigured"}}, true,
         "Invalid Configuration", "error", false},
        {"suspended", {{"CloudSyncPath", QString::fromStdString(there)}, {"CloudSyncMode", "disabled"},
                       {"CloudSyncServiceStatusId", "Off"}},
         true, "Synchronization is suspended", "ok", true},
        {"never switched on", {{"CloudSyncPath", ""}, {"CloudSyncMode", "disabled"}}, false, nullptr, nullptr, false},
    };
    int opened = 0;
    QObject::connect(window.get(), &WYXDialog::openCumuloFolderSignal, [&] { ++opened; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        show(serviceControler::wyxStatConnected, withValues(kPortalReport, c.values));
        EXPECT_EQ(page(), "pageBackup");
        EXPECT_EQ(w("widgetCumulo")->isHidden(), !c.shown);
        // A hidden block has no line to check, and the row's line and style are nullptr, which
        // must not reach the comparisons below.
        if (!c.shown) continue;
        EXPECT_EQ(text("labelCumuloStatusUp").toStdString(), c.line);
        EXPECT_EQ(w("labelCumuloStatusUp")->property("status").toString(), c.style);
        EXPECT_EQ(w<QPushButton>("pushButtonCloudShow")->text(), "Open folder");
        EXPECT_FALSE(w("pushButtonCloudShow")->isHidden());
        EXPECT_EQ(w<QPushButton>("pushButtonCloudShow")->isEnabled(), c.opens);
        // The counter runs on over all rows, so only the difference made by this one click counts.
        // click() on a disabled QPushButton does nothing, which is why those rows expect 0.
        const int before = opened;
        w<QPushButton>("pushButtonCloudShow")->click();
        EXPECT_EQ(opened - before, c.opens ? 1 : 0);
    }
}

// Either Backup now button must disable all four buttons, keep them so through a new report, and
// free them only when the delayed call has run.
TEST_F(BackupPageTest, BackupNowAsksTheAgentAndKeepsTheButtonsDisabledForThreeSeconds) {
    // The fixture's objects are given up and built again further down, once the socket path points
    // to the fake agent, so that the new model talks to it.
    model.reset();
    window.reset();
    mountDrives.reset();
    FakeAgent agent(folders.dir() / "api");
    // The two buttons use different routes: the file-level command goes to /status/agent/, the
    // disk-level one to /config/backup/bareMetal. Both are scripted to succeed.
    agent.script(AAPI_POST, "/status/agent/", {{200, ""}}, "startBackup");
    agent.script(AAPI_POST, "/config/backup/bareMetal", {{200, ""}}, "startBM");
    Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
    model = std::make_unique<serviceControler>(false, false);
    mountDrives = std::make_unique<MountDrives>(model.get(), &settings);
    window = std::make_unique<WYXDialog>(nullptr, model.get(), mountDrives.get());
    // Catches the delayed call that frees the buttons, so the test decides when the three seconds
    // are over and does not have to wait for them.
    HeldCalls calls;
    model->isAdmin = true;
    // The base report says nothing of when the disk-level backup last ran. With these values that
    // block has a past run too, and its Restore button can start out enabled like the other three.
    const ReportValues report = withValues(kPortalReport, {{"BMtaskDescription", "disk done"},
                                                           {"BMlastRunSeconds", "60"}});
    const char* buttons[] = {"pushButtonFLBBackupNow", "pushButtonDLBBackupNow", "pushButtonFLBRestore",
                             "pushButtonDLBRestore"};
    // Reads the four states in the order of buttons[], so one comparison covers them all and a
    // failure shows which one differs.
    const auto enabled = [&] {
        QList<bool> states;
        for (const char* b : buttons) states << w<QPushButton>(b)->isEnabled();
        return states;
    };
    // Looks through the requests the agent has received for a POST whose body carries the command
    // as a <val> element. The surrounding tags keep a longer word that merely contains the command
    // from matching.
    const auto sent = [&](const std::string& command) {
        for (const auto& r : agent.requests())
            if (r.method == AAPI_POST && r.body.find("<val>" + command + "</val>") != std::string::npos) return true;
        return false;
    };
    for (const char* press : {"pushButtonFLBBackupNow", "pushButtonDLBBackupNow"}) {
        show(serviceControler::wyxStatConnected, report);
        ASSERT_EQ(enabled(), (QList<bool>{true, true, true, true})) << press;
        w<QPushButton>(press)->click();
        EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false})) << press;
        // Exactly one call may be waiting: a second would free the buttons at another time. That
        // it is one again in the next round shows that runAll() empties the list.
        ASSERT_EQ(calls.held.size(), 1u);
        EXPECT_EQ(calls.held[0].first, 3000);
        // A report that arrives during the three seconds redraws the page and must not enable the
        // buttons early.
        show(serviceControler::wyxStatConnected, report);
        EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false})) << press;
        calls.runAll();
        // The buttons are drawn anew only with a report, so one is needed after the block has
        // ended.
        show(serviceControler::wyxStatConnected, report);
        EXPECT_EQ(enabled(), (QList<bool>{true, true, true, true})) << press;
    }
    // The requests travel to the agent on their own time, so the test waits for both here instead
    // of checking right after each click.
    EXPECT_TRUE(waitUntil([&] { return sent("startBackup") && sent("startBM"); }));
}

}  // namespace
