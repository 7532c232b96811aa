// The dispatcher's rules on a state model fed by hand: the report gives the
// status words, the test sets the states and suspension flags the model
// would have derived.
#include "UNIX_GUI/windows/NotificationDispatcher.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QDateTime>

#include <vector>

namespace {

using Id = NotificationDispatcher::NotificationId;
using State = serviceControler::WYXStat;

// Takes the place of the real handler and keeps the ids in the order they came, since the tests
// compare that order too.
struct Recorder : NotificationDispatcher::NotificationHandler {
    void notify(Id id) override { ids.push_back(static_cast<int>(id)); }
    std::vector<int> ids;
};

// Copied to m_suspended and m_wasSuspended: {true, false} is a suspension that has just begun,
// {true, true} one that goes on.
struct Flags {
    bool now = false;
    bool was = false;
};

struct Case {
    const char* name;
    State previous;
    State current;
    ReportValues report;
    Flags files;
    Flags sync;
    bool windowActive;
    std::vector<int> expected;
};

class NotificationDispatcherTest : public TrayModelFixture {
protected:
    std::vector<int> run(const Case& c) {
        // The poll comes first, because the model derives its own states from the report and would
        // overwrite the values set below.
        poll(c.report);
        model->previousState = c.previous;
        model->currentState = c.current;
        model->fileLevelStatus->m_suspended = c.files.now;
        model->fileLevelStatus->m_wasSuspended = c.files.was;
        model->cloudSyncStatus->m_suspended = c.sync.now;
        model->cloudSyncStatus->m_wasSuspended = c.sync.was;
        recorder.ids.clear();
        dispatcher.update(*model, c.windowActive);
        return recorder.ids;
    }
    static QString daysAgo(int days) {
        return QString::number(QDateTime::currentDateTime().addDays(-days).toSecsSinceEpoch());
    }

    Recorder recorder;
    // Takes the model while the fixture is being constructed, before SetUp runs. The recorder is
    // declared earlier and so outlives the dispatcher that points to it.
    NotificationDispatcher dispatcher{model.get()};
    void SetUp() override {
        TrayModelFixture::SetUp();
        dispatcher.m_handler = &recorder;
    }
};

TEST_F(NotificationDispatcherTest, TransitionsGiveTheirIds) {
    const State S2 = serviceControler::wyxStatDisconnected, S12 = serviceControler::wyxStatConnected,
                S16 = serviceControler::wyxStatFlbBackupInProgress, S17 = serviceControler::wyxStatDlbBackupInProgress,
                S18 = serviceControler::wyxStatRestoreInProgress, S23 = serviceControler::wyxStatReplacementActivating;
    // 40 comes in each row, as no backup is overdue. A change from one backup kind to the other
    // tells the start alone (S16 to S17 gives 11, not 6), a lost connection outranks the status
    // word (9, not 8), and a new suspension replaces the end (1, not 6). An active window holds
    // back starts, ends and suspensions, but not 42. The match depends on case: "Install" gives 3,
    // "install" does not.
    const Case cases[] = {
        {"files to disk backup: only the start", S16, S17, {{"taskStatus", "completed"}}, {}, {}, false, {40, 11}},
        {"files backup stopped while disconnected", S16, S2, {{"taskStatus", "stopped"}}, {}, {}, false, {40, 9}},
        {"restore warning from its history", S18, S12, {{"RestoreTaskStatus", ""}, {"restoreHistoryRc", "Warning"}},
         {}, {}, false, {40, 22}},
        {"restore back to idle", S18, S12, {{"RestoreTaskStatus", "idle"}}, {}, {}, false, {40, 45}},
        {"disconnect flushes file changes", S12, S2, {}, {}, {}, false, {40, 42}},
        {"sync newly suspended", S12, S12, {}, {}, {true, false}, false, {40, 2, 42}},
        {"sync still suspended", S12, S12, {}, {}, {true, true}, false, {40}},
        {"backup suspended as a backup ends", S16, S12, {{"taskStatus", "completed"}}, {true, false}, {}, false,
         {40, 1}},
        {"window active: no start", S12, S16, {}, {}, {}, true, {40}},
        {"window active: no end", S16, S12, {{"taskStatus", "failed"}}, {}, {}, true, {40}},
        {"window active: no suspension, but the flush", S12, S12, {}, {true, false}, {true, false}, true, {40, 42}},
        {"replacement: the set-up reminder", S23, S23, {}, {}, {}, false, {39, 40}},
        {"update being installed", S12, S12, {{"upgradeStatus", "Install"}}, {}, {}, false, {3, 40}},
        {"update downloaded only", S12, S12, {{"upgradeStatus", "install"}}, {}, {}, false, {40}},
        {"restore starts", S12, S18, {}, {}, {}, false, {40, 17}},
        {"disk backup fails", S17, S12, {{"BMtaskStatus", "TransientError"}}, {}, {}, false, {40, 13}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

// A run that began and ended between two refreshes never shows in the
// state: the change of its start tells its end, once, by its result. A run
// from before the tray watched (the portal's history, read late) is not told.
TEST_F(NotificationDispatcherTest, ARunBetweenTwoRefreshesIsToldByItsStart) {
    const State S12 = serviceControler::wyxStatConnected, S16 = serviceControler::wyxStatFlbBackupInProgress;
    // The dispatcher already exists when now is read, so a start at now + 10 lies after it began
    // to watch, and one at now - 3600 before.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto at = [](qint64 start, const char* status) {
        return ReportValues{{"taskStartSeconds", QString::number(start)}, {"taskStatus", status}};
    };
    // The order of the steps counts, since a start is compared with the one seen before. The start
    // now + 10 gives 6 once and then nothing; now + 30 is used up while the window is active and
    // is not told afterwards. In the last step both the state and the start change, and the end is
    // still told only once, as 10.
    const struct Step {
        const char* name;
        State previous;
        State current;
        ReportValues report;
        bool windowActive;
        std::vector<int> expected;
    } steps[] = {
        {"the tray starts before the history came", S12, S12, at(0, ""), false, {40}},
        {"the history of an earlier run", S12, S12, at(now - 3600, "success"), false, {40}},
        {"nothing new", S12, S12, at(now - 3600, "success"), false, {40}},
        {"a quick run succeeded", S12, S12, at(now + 10, "success"), false, {40, 6}},
        {"told once", S12, S12, at(now + 10, "success"), false, {40}},
        {"a quick run failed", S12, S12, at(now + 20, "failure"), false, {40, 7}},
        {"seen in the window", S12, S12, at(now + 30, "success"), true, {40}},
        {"not told later", S12, S12, at(now + 30, "success"), false, {40}},
        {"a run seen running", S12, S16, at(now + 30, "success"), false, {40, 5}},
        {"ends by the change of state only", S16, S12, at(now + 40, "warning"), false, {40, 10}},
    };
    for (const Step& step : steps)
        EXPECT_EQ(run({step.name, step.previous, step.current, step.report, {}, {}, step.windowActive, {}}), step.expected)
            << step.name;
}

TEST_F(NotificationDispatcherTest, SetUpReminderComesOnEveryUpdate) {
    const Case c{"", serviceControler::wyxStatReplacementActivating, serviceControler::wyxStatReplacementActivating,
                 {}, {}, {}, true, {39, 40}};
    // The dispatcher does not limit the reminder, even with an active window; the four-hour limit
    // is kept by the notification manager.
    EXPECT_EQ(run(c), c.expected);
    EXPECT_EQ(run(c), c.expected);
}

TEST_F(NotificationDispatcherTest, NoBackupNeedsAnOfferedServiceAndThreeDays) {
    // 4 takes the place of 40 only when both the installation and the last good run are old
    // enough: 5 and 3 days give 4, while 5 and 2 or 2 and 3 give 40. A last good run of 0 counts
    // as none and gives 40 even 30 days after the installation.
    const struct {
        const char* name;
        ReportValues report;
        bool offered;
        int expected;
    } cases[] = {
        {"overdue", {{"installDate", daysAgo(5)}, {"lastGoodRunSeconds", daysAgo(3)}}, true, 4},
        {"two days", {{"installDate", daysAgo(5)}, {"lastGoodRunSeconds", daysAgo(2)}}, true, 40},
        {"new install", {{"installDate", daysAgo(2)}, {"lastGoodRunSeconds", daysAgo(3)}}, true, 40},
        {"never backed up", {{"installDate", daysAgo(30)}, {"lastGoodRunSeconds", "0"}}, true, 40},
        {"no backup service", {{"installDate", daysAgo(5)}, {"lastGoodRunSeconds", daysAgo(3)}}, false, 40},
    };
    for (const auto& c : cases) {
        poll(c.report);
        model->previousState = model->currentState = serviceControler::wyxStatConnected;
        // The file service is off in all rows, so offered alone decides whether there is a backup
        // service. The equal states above keep start and end ids out of the result.
        model->fileLevelStatus->m_enabled = false;
        model->diskLevelStatus->m_enabled = c.offered;
        recorder.ids.clear();
        dispatcher.update(*model, true);
        EXPECT_EQ(recorder.ids, std::vector<int>{c.expected}) << c.name;
    }
}

TEST(NotificationDispatcherRules, TerminationTable) {
    // Apart from "idle", the ids for files, disk and restore lie 6 apart, as in 7, 13 and 19 for a
    // failure. A lost connection wins over the status, so "failed" gives 9 instead of 7. The match
    // depends on case: "stopped" gives 8, but "Stopped", like an empty status, counts as success.
    // "idle" differs only for a restore, with 45.
    const struct {
        const char* status;
        bool notConnected;
        int files, disk, restore;
    } cases[] = {
        {"failed", true, 9, 15, 21},
        {"failed", false, 7, 13, 19},
        {"PermanentError", false, 7, 13, 19},
        {"TransientError", false, 7, 13, 19},
        {"stopped", false, 8, 14, 20},
        {"completed with warnings", false, 10, 16, 22},
        {"Warning", false, 10, 16, 22},
        // The cloud backup's result codes.
        {"success", false, 6, 12, 18},
        {"failure", false, 7, 13, 19},
        {"partial", false, 7, 13, 19},
        {"warning", false, 10, 16, 22},
        {"idle", false, 6, 12, 45},
        {"completed", false, 6, 12, 18},
        {"Stopped", false, 6, 12, 18},
        {"", false, 6, 12, 18},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NotificationDispatcher::calcFlbBackupTerminationNotificationId(c.status, c.notConnected), c.files)
            << c.status;
        EXPECT_EQ(NotificationDispatcher::calcDlbBackupTerminationNotificationId(c.status, c.notConnected), c.disk)
            << c.status;
        // The arguments are in the other order here than in the two backup functions.
        EXPECT_EQ(NotificationDispatcher::calcRestoreTerminationNotificationId(c.notConnected, c.status), c.restore)
            << c.status;
    }
}

}  // namespace
