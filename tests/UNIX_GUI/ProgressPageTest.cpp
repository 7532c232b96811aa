// The status window's progress page: titles, phases, counts, speed and the
// Cancel button of running backups and restores.
#include "UNIX_GUI/tray/TimeFormat.h"
#include "tests/UNIX_GUI/StatusWindowFixture.h"

#include <QProgressBar>
#include <QPushButton>

#include <string>

namespace {

using ProgressPageTest = StatusWindowFixture;

// Fills the status window with a state and report values, then reads back the labels, progress bar
// and Cancel button of its progress page. The cases lay their own values over this base report of
// a connected agent with a job running, and a later layer replaces an earlier one's value for the
// same name. The first test expects a full set of texts from each fill, while the last two refill
// one window to check what carries over: counts and percentage in one, the disabled Cancel button
// in the other. Their order of fills therefore matters.
const ReportValues kRunning = {{"connected", "Connected"}, {"serverReady", "true"}, {"ActiveStatus", "running"},
                               {"SetupWizardStatus", "finished"}};

// One row of the table below: the serverType value, the state as a number to be cast to WYXStat,
// the values laid over the shared counters, and the three texts expected. An empty counts text
// means the label must be blank even though the counters are present.
struct ProgressCase {
    const char* server;
    int state;
    ReportValues values;
    const char* title;
    const char* phase;
    const char* counts;
};

TEST_F(ProgressPageTest, TitlesPhasesAndCounts) {
    // Shared by all rows. Portal rows take the finished amount from the Transferred values and nas
    // rows from the Synced ones; what remains is Changed minus finished. The first row gives 25 -
    // 10 = 15 files and 5242880 - 1048576 = 4194304 bytes, shown as 4MB.
    const ReportValues counters = {{"ActiveTransferredFiles", "10"}, {"ActiveTransferredSize", "1048576"},
                                   {"ActiveSyncedFiles", "1"},       {"ActiveSyncedBytes", "1048576"},
                                   {"ActiveChangedFiles", "25"},     {"ActiveChangedSize", "5242880"}};
    // The two kinds of server differ in titles: state 16 is Cloud Backup on a portal but
    // File-Level Backup on a nas. Internal statuses 0 and 99 fall back to ActiveDescription. The
    // last row has more transferred than changed, 30 files against 25 and 6MB against 5MB, and the
    // remainder must stop at zero instead of going negative.
    const ProgressCase cases[] = {
        {"portal", 16, {{"ActiveinternalStatus", "8"}}, "Cloud Backup", "Backing up",
         "10 files, 1MB backed up (15 files, 4MB remaining)"},
        {"portal", 17, {{"ActiveinternalStatus", "8"}}, "Cloud Backup", "Backing up", ""},
        {"portal", 18, {{"ActiveinternalStatus", "12"}, {"ActiveTransferredFiles", "1"}}, "Restore", "Restoring",
         "restored 1 file, 1MB"},
        {"nas", 18, {{"ActiveinternalStatus", "12"}}, "Restore", "Restoring", "restored 1 file, 1MB"},
        {"nas", 16, {{"ActiveinternalStatus", "2"}}, "File-Level Backup", "Running pre-file-level backup script", ""},
        {"portal", 16, {{"ActiveinternalStatus", "2"}}, "Cloud Backup", "Running pre-cloud backup script", ""},
        {"nas", 17, {{"ActiveinternalStatus", "3"}}, "Disk-Level Backup", "Running post-disk-level backup script", ""},
        {"nas", 16, {{"ActiveinternalStatus", "0"}, {"ActiveDescription", "Own words"}}, "File-Level Backup",
         "Own words", ""},
        {"nas", 16, {{"ActiveinternalStatus", "99"}, {"ActiveDescription", "Later phase"}}, "File-Level Backup",
         "Later phase", ""},
        {"nas", 16, {{"ActiveinternalStatus", "14"}}, "File-Level Backup", "Collecting info", "25 files, 5MB"},
        {"nas", 16, {{"ActiveinternalStatus", "11"}, {"ActiveSyncedFiles", "24"}}, "File-Level Backup",
         "Backing up Transaction Log", "24 files, 1MB backed up (1 file, 4MB remaining)"},
        {"nas", 17, {{"ActiveinternalStatus", "14"}}, "Disk-Level Backup", "Collecting info", ""},
        {"portal", 16, {{"ActiveinternalStatus", "17"}}, "Cloud Backup", "Sync in progress", ""},
        {"portal", 16, {{"ActiveinternalStatus", "8"}, {"ActiveTransferredFiles", "30"},
                        {"ActiveTransferredSize", "6291456"}},
         "Cloud Backup", "Backing up", "30 files, 6MB backed up (0 files, 0 bytes remaining)"},
    };
    for (const ProgressCase& c : cases) {
        const std::string where = std::string(c.server) + " " + std::to_string(c.state) + " " + c.phase;
        // The row's values go over the counters so that it can replace single ones, as the portal
        // restore row does by cutting the transferred files from 10 to 1.
        show(static_cast<serviceControler::WYXStat>(c.state),
             withValues(withValues(withValues(kRunning, counters), c.values), {{"serverType", c.server}}));
        EXPECT_EQ(page(), "pageBackupProgress") << where;
        EXPECT_EQ(text("labelBackupProgressHeader"), c.title) << where;
        EXPECT_EQ(text("labelBackupProgressStatus"), c.phase) << where;
        EXPECT_EQ(text("labelBackupProgressFilesCopied"), c.counts) << where;
        EXPECT_EQ(text("labelStatusBarLeft"), "") << where;
    }
}

TEST_F(ProgressPageTest, ElapsedTimeSpeedAndProgress) {
    show(serviceControler::wyxStatFlbBackupInProgress,
         withValues(kRunning, {{"elapsedTime", "3725"}, {"throughputMsg", "2048"}, {"percent", "40"},
                               {"ActiveinternalStatus", "9"}}));
    // Compared with the formatter's own result, so this checks that the value reaches the label
    // and not how a duration is written.
    EXPECT_EQ(text("labelBackupProgressElapsedTime"), TimeFormat::FormatElapsedTime("3725"));
    // 2048 / 1024 = 2.
    EXPECT_EQ(text("labelBackupProgressSpeed"), "2Mbps");
    // With a speed to show, the counts label gives up 100 pixels and a gap of 2, leaving 316.
    // Without one it takes the full 418 again, as the second fill checks.
    EXPECT_EQ(w("labelBackupProgressFilesCopied")->width(), 418 - 100 - 2);
    EXPECT_EQ(w<QProgressBar>("progressBarBackupProgress")->value(), 40);
    show(serviceControler::wyxStatFlbBackupInProgress,
         withValues(kRunning, {{"throughputMsg", ""}, {"ActiveinternalStatus", "9"}}));
    EXPECT_EQ(text("labelBackupProgressSpeed"), "");
    EXPECT_EQ(w("labelBackupProgressFilesCopied")->width(), 418);
}

TEST_F(ProgressPageTest, WaitingRetryingStoppingAndUnknownKeepTheCounts) {
    // Sets the baseline the later fills must preserve. No changed size is reported, hence the 0
    // bytes.
    show(serviceControler::wyxStatFlbBackupInProgress,
         withValues(kRunning, {{"ActiveinternalStatus", "14"}, {"ActiveChangedFiles", "3"}, {"percent", "70"}}));
    const QString counts = text("labelBackupProgressFilesCopied");
    // Fatal on purpose: if the baseline were blank, the comparisons in the loop would prove
    // nothing about counts being kept.
    ASSERT_EQ(counts, "3 files, 0 bytes");
    struct Case {
        ReportValues values;
        QString status;
    } cases[] = {
        {{{"ActiveStatus", "waiting"}}, "Backup server is busy. Backup will start when available"},
        {{{"ActiveStatus", "retrying"}}, "Retrying..."},
        {{{"ActiveStatus", "retrying"}, {"nextRunSeconds", "90"}}, "Retry in " + TimeFormat::FormatTime("90", false)},
        {{{"ActiveStatus", "stopping"}}, "Canceling"},
        {{{"ActiveStatus", "completed"}}, "unknown"},
    };
    for (const Case& c : cases) {
        // These values carry neither counters nor a percentage, so the counts and the 70 checked
        // below can only come from the first fill.
        show(serviceControler::wyxStatFlbBackupInProgress, withValues(kRunning, c.values));
        EXPECT_EQ(text("labelBackupProgressStatus"), c.status);
        EXPECT_EQ(text("labelBackupProgressFilesCopied"), counts);
        EXPECT_EQ(w<QProgressBar>("progressBarBackupProgress")->value(), 70);
    }
}

TEST_F(ProgressPageTest, CancelStaysDisabledUntilTheStateChanges) {
    int stops = 0;
    QObject::connect(model.get(), &serviceControler::startStopBackupRequestSignal, [&](bool start) {
        if (!start) ++stops;
    });
    auto* cancel = w<QPushButton>("pushButtonBackupProgressCancel");
    // Sets both states directly, because the button depends on whether they differ and the test
    // needs exact control over each step.
    const auto fill = [&](serviceControler::WYXStat previous, serviceControler::WYXStat state) {
        model->previousState = previous;
        model->currentState = state;
        window->refresh();
    };
    fill(serviceControler::wyxStatConnected, serviceControler::wyxStatFlbBackupInProgress);
    EXPECT_TRUE(cancel->isEnabled());
    cancel->click();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(cancel->isEnabled());
    // Equal states mean a plain refresh during the same job, which must not bring Cancel back
    // after the click. The next fill moves from backup to restore, and that change enables it
    // again.
    fill(serviceControler::wyxStatFlbBackupInProgress, serviceControler::wyxStatFlbBackupInProgress);
    EXPECT_FALSE(cancel->isEnabled());
    fill(serviceControler::wyxStatFlbBackupInProgress, serviceControler::wyxStatRestoreInProgress);
    EXPECT_TRUE(cancel->isEnabled());
}

}  // namespace
