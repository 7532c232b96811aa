/*
 * Exercises the model's own logic without an agent: storing and formatting report values, deriving
 * the states, walking the set-up wizard and handling the start-up answer. A test passes a status
 * report or an answer directly to the matching slot, then reads the model's fields or the signals
 * it emitted. The report's values go into params, from which getParam and the state calculation
 * work. Full refreshes need the start-up information first, so tests about states set that mark
 * before they poll.
 */
#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/tray/TimeFormat.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Values = ReportValues;

// Kept at namespace scope because a Qt message handler is a plain function pointer and cannot
// capture a test's variables.
QStringList debugLines;

void collectDebug(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg) debugLines << message;
}

// The model on a socket where no agent listens: its own polls fail and
// stay queued, since these tests never run the event loop; they drive the
// model through its slots.
class ServiceControlerTest : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::ApiSocket, folders.dir() / "no-agent"); }
    void TearDown() override {
        model.reset();
        Paths::clearOverrides();
    }
    std::unique_ptr<serviceControler> make(bool trayMode = false) {
        return std::make_unique<serviceControler>(false, trayMode);
    }
    // Delivers a report as a successful poll would, with true and code 0, so storing the values
    // and working out the states happen within this call.
    void poll(const Values& values) { model->updateWyxInfoResponse(true, 0, statusReport(values)); }

    // The folders come before the model, so they are still there while the model is destroyed.
    TrayTestFolders folders;
    // A test may replace this model through make() when it needs a fresh one or the tray mode.
    std::unique_ptr<serviceControler> model = make();
};

TEST_F(ServiceControlerTest, StoreKeepsTheLastValueDecodedOnce) {
    // Name "a" occurs twice and the later value wins. In "b" one level of escaping is removed:
    // "&amp;amp;" becomes "&amp;" and must not be decoded again to a bare ampersand.
    model->updateParamData("<obj><att id=\"a\"><val>1</val></att><att id=\"b\"><val>x &amp;amp; y</val></att>"
                           "<att id=\"a\"><val>2</val></att></obj>",
                           QStringList());
    EXPECT_EQ(model->getParam("a", false), "2");
    EXPECT_EQ(model->getParam("b", false), "x &amp; y");
    // The list names the values that were asked for. "missing" has no answer, yet gets an entry in
    // params.
    model->updateParamData("<obj><att id=\"c\"><val>R&amp;D</val></att></obj>", {"c", "missing"});
    EXPECT_EQ(model->getParam("c", false), "R&D");
    EXPECT_TRUE(model->params.contains("missing"));
    // Reading an unknown name returns an empty string and leaves an empty entry behind, so a read
    // can make params grow.
    EXPECT_EQ(model->getParam("neverSent", false), "");
    EXPECT_TRUE(model->params.contains("neverSent"));
}

TEST_F(ServiceControlerTest, TheSignInsProgressWordIsThatOfTheLastAnswer) {
    model->loginStatusResponse(DataSet::fromXML("<obj><att id=\"status\"><val>running</val></att></obj>"));
    EXPECT_EQ(model->loginStatus, "running");
    // A read that failed, once the sign-in's task has gone, has no word.
    EXPECT_NO_THROW(model->loginStatusResponse(DataSet::NullDataSet));
    EXPECT_EQ(model->loginStatus, "");
    // An answer that is valid but lacks the status also empties the word, so an earlier "running"
    // cannot linger.
    model->loginStatusResponse(DataSet::fromXML("<obj/>"));
    EXPECT_EQ(model->loginStatus, "");
}

// With true as second argument getParam formats by the key; with false it returns the stored text
// untouched. The expected texts come from TimeFormat itself, so the test does not depend on the
// zone or locale it runs in.
TEST_F(ServiceControlerTest, GetParamFormatsTimesAndDates) {
    // For nextRunSeconds zero, a negative number, a non-number and 99999999999 all come out blank.
    // The keys differ on zero: BMlastRunSeconds is blank, but lastGoodRunSeconds still goes
    // through the date format. A key without a time meaning, such as taskStatus, passes through
    // unchanged.
    struct Case {
        const char* key;
        const char* value;
        QString expected;
    } cases[] = {
        {"nextRunSeconds", "0", ""},
        {"nextRunSeconds", "-5", ""},
        {"nextRunSeconds", "abc", ""},
        {"nextRunSeconds", "99999999999", ""},
        {"nextRunSeconds", "1700000000", TimeFormat::FormatTime("1700000000", false)},
        {"lastRunSeconds", "3661", TimeFormat::FormatTime("3661", false)},
        {"BMlastRunSeconds", "0", ""},
        {"lastGoodRunSeconds", "0", TimeFormat::FormatDate("0")},
        {"lastGoodRunSeconds", "1700000000", TimeFormat::FormatDate("1700000000")},
        {"elapsedTime", "3723", TimeFormat::FormatElapsedTime("3723")},
        {"taskStatus", "running", "running"},
    };
    for (const Case& c : cases) {
        model->params[c.key] = c.value;
        EXPECT_EQ(model->getParam(c.key, true), c.expected) << c.key << " " << c.value;
        EXPECT_EQ(model->getParam(c.key, false), c.value);
    }
}

TEST_F(ServiceControlerTest, DumpListsOnlySentValuesAndMasksThePasswords) {
    poll({{"serverType", "portal"}, {"NasPassword", "nas-secret"}, {"CloudMountPassword", "mount-secret"},
          {"connected", "Connected"}});
    // This read leaves an empty agentType entry in params, so the dump below has to skip empty
    // values and not just absent names.
    model->getParam("agentType", false);
    debugLines.clear();
    // The handler is process-wide. It is put back before the first assertion, since a failing
    // ASSERT leaves the function at once and would otherwise leave it installed.
    QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    model->dumpParam("all");
    // Asking for one name must mask the password just as the full listing does.
    model->dumpParam("CloudMountPassword");
    qInstallMessageHandler(previous);
    const QString all = debugLines.join('\n');
    ASSERT_FALSE(debugLines.isEmpty());
    EXPECT_EQ(debugLines[0], "= WYX SERVICE PARAMS " + QString(53, '='));
    // The title "= WYX SERVICE PARAMS " has 21 characters, and 21 + 53 fill characters make 74.
    EXPECT_EQ(debugLines[0].size(), 74);
    EXPECT_TRUE(all.contains("serverType = portal")) << all.toStdString();
    // The listing is not alphabetical: serverType stands before connected, as it did in the
    // report.
    EXPECT_LT(all.indexOf("serverType"), all.indexOf("connected"));
    EXPECT_FALSE(all.contains("agentType")) << "an empty value is left out";
    // Both passwords contain this word, so one search covers the two values in both dumps.
    EXPECT_FALSE(all.contains("secret")) << all.toStdString();
    EXPECT_TRUE(all.contains("NasPassword = ***"));
    EXPECT_TRUE(all.contains("CloudMountPassword = ***"));
}

TEST_F(ServiceControlerTest, DayCountsCountMidnights) {
    // The model's connection thread reads the zone: change it only while none runs.
    model.reset();
    ScopedTimeZone zone(kBerlinZone);
    model = make();
    // A minute before midnight counts as one day even when the test runs shortly after it. At
    // 00:10 only 11 minutes have passed, yet the expected count is 1, so dividing elapsed seconds
    // by 86400 would be wrong.
    const QDateTime yesterday(QDate::currentDate().addDays(-1), QTime(23, 59));
    struct Case {
        QString value;
        int days;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"abc", 0},
        {"-1", 0},
        {QString::number(yesterday.toSecsSinceEpoch()), 1},
        {QString::number(QDateTime::currentSecsSinceEpoch()), 0},
    };
    for (const Case& c : cases) {
        // Both counts read their own key but follow the same rules, so each row sets the two keys
        // to the same value.
        model->params["lastGoodRunSeconds"] = c.value;
        model->params["installDate"] = c.value;
        EXPECT_EQ(model->daysSinceLastGoodBackup(), c.days) << c.value.toStdString();
        EXPECT_EQ(model->daysSinceInstallation(), c.days) << c.value.toStdString();
    }
    // A key that is absent altogether counts like an empty value.
    model->params.remove("lastGoodRunSeconds");
    EXPECT_EQ(model->daysSinceLastGoodBackup(), 0);
    // Ends the connection thread before zone goes out of scope and changes the time zone back.
    model.reset();
}

TEST_F(ServiceControlerTest, VdiDecidesMountAndShortcuts) {
    // The report says the opposite of what is expected: for the VDI type the mount is performed
    // although it is switched off, and the shortcuts stay hidden although they are switched on.
    poll({{"agentType", "VDI"}, {"CloudMountEnabled", "false"}, {"CloudFolderShortcutsShow", "true"}});
    EXPECT_TRUE(model->isVdiMode());
    EXPECT_TRUE(model->shouldPerformCloudMount());
    EXPECT_FALSE(model->shouldShowCloudShortcuts());
    // For another type the switches themselves decide, so the mount now follows CloudMountEnabled.
    poll({{"agentType", "PC"}, {"CloudMountEnabled", "true"}});
    EXPECT_TRUE(model->shouldPerformCloudMount());
    EXPECT_TRUE(model->shouldShowCloudShortcuts());
}

// One row of the state table: the report to poll, a change made to the model beforehand, and the
// states expected afterwards. The expected states are the plain numbers of the model's
// enumerators.
struct StateCase {
    const char* name;
    Values values;
    // Runs before the poll because the states are worked out during it; a field changed afterwards
    // would not be seen.
    std::function<void(serviceControler&)> before;
    int connectionState;
    int flb, dlb, active;
    int state;
};

// A connected portal with its backup service and server ready. Rows built on it change one
// circumstance, so a differing state can be put down to the values they add.
const Values kConnectedPortal = {{"connected", "Connected"}, {"serverType", "portal"},
                                 {"CloudBackupService", "OK"}, {"serverReady", "true"}};

// Takes the base by value, so the shared constant stays as it is. The additions are appended, not
// merged: a name present in both lists would be sent twice.
Values with(Values base, const Values& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST_F(ServiceControlerTest, OverallStateTable) {
    auto none = [](serviceControler&) {};
    // The five numbers are connectionState, flbState, dlbState, activeState and currentState. In
    // the rows that are not connected the middle three stay 0, as only the connection and the
    // sign-in fields matter there. Wizard steps win over the normal connected state: the bare
    // portal values give 12, but "welcome" gives 19. In the same way a backup in progress shows in
    // the last number, as with "BMrunning", where activeState 8 leads to 17.
    const StateCase cases[] = {
        {"suspended running", with(kConnectedPortal, {{"taskStatus", "running"}, {"suspended", "true"}}), none, 4, 3,
         3, 3, 12},
        {"portal flb switched off locally",
         with(kConnectedPortal, {{"taskStatus", "idle"}, {"localSettingsFLBEnabled", "false"}}), none, 4, 11, 1, 1,
         12},
        {"portal without cloud backup", {{"connected", "Connected"}, {"serverType", "portal"}, {"serverReady", "true"}},
         none, 4, 11, 1, 1, 12},
        {"idle, server not ready", {{"connected", "Connected"}, {"taskStatus", "idle"}, {"serverReady", "false"}},
         none, 4, 4, 4, 4, 12},
        {"idle, server ready", {{"connected", "Connected"}, {"taskStatus", "idle"}, {"serverReady", "true"}}, none, 4,
         1, 1, 1, 12},
        {"disabled, server ready",
         {{"connected", "Connected"}, {"taskStatus", "disabled"}, {"serverReady", "true"}}, none, 4, 2, 1, 1, 12},
        {"disabled, server not ready", {{"connected", "Connected"}, {"taskStatus", "disabled"}}, none, 4, 4, 4, 4, 12},
        {"portal not disabled by enabled false", with(kConnectedPortal, {{"enabled", "false"}}), none, 4, 1, 1, 1, 12},
        {"appliance disabled", {{"connected", "Connected"}, {"serverReady", "true"}, {"enabled", "false"}}, none, 4, 11,
         11, 11, 15},
        {"backup setup finished on an appliance",
         {{"connected", "Connected"}, {"serverReady", "true"}, {"ActiveStatus", "running"}},
         [](serviceControler& m) { m.wizardStatus = "backupSetup"; }, 4, 1, 1, 5, 16},
        {"bare-metal running", with(kConnectedPortal, {{"ActiveStatus", "waiting"}, {"BMrunning", "true"}}), none, 4,
         1, 1, 8, 17},
        {"retrying with restore stopping",
         with(kConnectedPortal, {{"ActiveStatus", "retrying"}, {"RestoreTaskStatus", "stopping"}}), none, 4, 1, 1, 7,
         18},
        {"no service", {{"connected", "Connected"}, {"localSettingsFLBEnabled", "false"}, {"BMisSupported", "false"}},
         none, 4, 11, 11, 4, 15},
        {"attaching folder", with(kConnectedPortal, {{"BackupConfStatus", "Attaching"}}), none, 4, 1, 1, 1, 22},
        {"welcome", kConnectedPortal, [](serviceControler& m) { m.wizardStatus = "welcome"; }, 4, 1, 1, 1, 19},
        {"backup setup, wrong password", with(kConnectedPortal, {{"BackupConfStatus", "WrongPassword"}}),
         [](serviceControler& m) { m.wizardStatus = "backupSetup"; }, 4, 1, 1, 1, 21},
        {"replacement restore, wrong password", with(kConnectedPortal, {{"BackupConfStatus", "WrongPassword"}}),
         [](serviceControler& m) { m.wizardStatus = "replacementRestoreIntroduction"; }, 4, 1, 1, 1, 24},
        {"Disconnected", {{"connected", "Disconnected"}}, none, 2, 0, 0, 0, 2},
        {"WaitNextRetry", {{"connected", "WaitNextRetry"}}, none, 2, 0, 0, 0, 2},
        {"Attaching", {{"connected", "Attaching"}}, none, 3, 0, 0, 0, 2},
        {"unknown word", {{"connected", "Sleeping"}}, none, 0, 0, 0, 0, 2},
        {"Connecting", {{"connected", "Connecting"}}, none, 3, 0, 0, 0, 6},
        {"Authenticating", {{"connected", "Authenticating"}}, none, 3, 0, 0, 0, 8},
        {"ResolvingServers", {{"connected", "ResolvingServers"}},
         [](serviceControler& m) { m.serverConnection.m_resolvingAfterTrust = true; }, 3, 0, 0, 0, 11},
        {"not attached", {{"connected", "NotAttached"}}, none, 1, 0, 0, 0, 3},
        {"mode 2, sign-in failed",
         {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             // A failed sign-in in mode 2 keeps state 5, the same as one that is still running.
             // Only "done" in the next row returns to 3.
             m.serverConnection.m_mode = 2;
             m.loginUrl = "/proc/login/1";
             m.loginStatus = "failed";
         },
         1, 0, 0, 0, 5},
        {"mode 2, sign-in done",
         {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             m.serverConnection.m_mode = 2;
             m.loginUrl = "/proc/login/1";
             m.loginStatus = "done";
         },
         1, 0, 0, 0, 3},
        {"sign-in running", {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             // The mode is left alone here: a login address with the word "running" is enough for
             // state 5.
             m.loginUrl = "/proc/login/1";
             m.loginStatus = "running";
         },
         1, 0, 0, 0, 5},
        {"mode 3, submitted and resolving",
         {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             // Both marks are set to check their precedence: a submitted sign-in gives 5, although
             // the resolving mark alone would give 11, as the next row shows.
             m.serverConnection.m_mode = 3;
             m.serverConnection.m_signInSubmitted = true;
             m.serverConnection.m_resolvingAfterTrust = true;
         },
         1, 0, 0, 0, 5},
        {"mode 3, resolving", {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             // Resolving takes precedence over mode 3 itself, which would otherwise give 4.
             m.serverConnection.m_mode = 3;
             m.serverConnection.m_resolvingAfterTrust = true;
         },
         1, 0, 0, 0, 11},
        {"mode 3", {{"connected", "NotAttached"}}, [](serviceControler& m) { m.serverConnection.m_mode = 3; }, 1, 0, 0,
         0, 4},
        {"mode 1 without login address", {{"connected", "NotAttached"}},
         [](serviceControler& m) { m.serverConnection.m_mode = 1; }, 1, 0, 0, 0, 9},
        {"mode 1 with login address", {{"connected", "NotAttached"}},
         [](serviceControler& m) {
             // The login address is the only difference from the row before and moves mode 1 from
             // state 9 to 10.
             m.serverConnection.m_mode = 1;
             m.loginUrl = "/proc/login/1";
         },
         1, 0, 0, 0, 10},
        {"identifying", {{"connected", "NotAttached"}},
         [](serviceControler& m) { m.serverConnection.m_identifyingServer = true; }, 1, 0, 0, 0, 7},
        {"replacement offered", {{"connected", "NotAttached"}},
         [](serviceControler& m) { m.serverConnection.m_replacementOffered = true; }, 1, 0, 0, 0, 23},
        {"untrusted login", {{"connected", "NotAttached"}},
         [](serviceControler& m) { m.serverConnection.m_loginCertificateError = "<obj/>"; }, 1, 0, 0, 0, 27},
        {"untrusted identification", {{"connected", "NotAttached"}},
         [](serviceControler& m) { m.serverConnection.m_identifyCertificateError = "<obj/>"; }, 1, 0, 0, 0, 28},
        {"re-authentication", {{"connected", "NotAttached"}, {"IsReAuthenticationRequiredMode", "true"}}, none, 1, 0,
         0, 0, 29},
        {"re-authentication handled",
         {{"connected", "NotAttached"}, {"IsReAuthenticationRequiredMode", "true"}},
         [](serviceControler& m) { m.serverConnection.m_reAuthenticationHandled = true; }, 1, 0, 0, 0, 3},
    };
    for (const StateCase& c : cases) {
        // Each row gets a new model, since stored values and sign-in marks from the row before
        // would otherwise influence the result.
        model = make();
        // Without this mark a poll only asks for the start-up information and does not refresh the
        // states.
        model->startupInfoReceived = true;
        c.before(*model);
        poll(c.values);
        EXPECT_EQ(model->connectionState, c.connectionState) << c.name;
        EXPECT_EQ(model->flbState, c.flb) << c.name;
        EXPECT_EQ(model->dlbState, c.dlb) << c.name;
        EXPECT_EQ(model->activeState, c.active) << c.name;
        EXPECT_EQ(model->currentState, c.state) << c.name;
    }
}

TEST_F(ServiceControlerTest, WizardStepsThatDoNotApplyAreFinishedInTheSamePass) {
    model->startupInfoReceived = true;
    // The model stands at a step that does not apply to this appliance, so the poll below has to
    // move it on by itself.
    model->wizardStatus = "backupSetup";
    QStringList stored;
    QObject::connect(model.get(), &serviceControler::setSetupWizardStatusRequestSignal,
                     [&](QString status) { stored << status; });
    poll({{"connected", "Connected"}, {"serverType", "appliance"}, {"serverReady", "true"},
          {"SetupWizardStatus", "finished"}});
    // Exactly one status is stored. The steps in between are passed over without being sent, and
    // one poll is enough to leave the wizard.
    EXPECT_EQ(stored, QStringList{"finished"});
    EXPECT_FALSE(model->isWizardState());
}

TEST_F(ServiceControlerTest, ReAuthenticationIsShownUntilHandledAndTheFlagClearsWithTheMode) {
    model->startupInfoReceived = true;
    poll({{"connected", "NotAttached"}, {"IsReAuthenticationRequiredMode", "true"}});
    EXPECT_EQ(model->currentState, serviceControler::wyxStatDisconnectedAuthenticationRequired);
    // Logging out marks the demand as handled. The next report still carries it, but the model now
    // shows the plain not-attached state instead of asking again.
    model->logoutRequest();
    EXPECT_TRUE(model->serverConnection.m_reAuthenticationHandled);
    poll({{"connected", "NotAttached"}, {"IsReAuthenticationRequiredMode", "true"}});
    EXPECT_EQ(model->currentState, serviceControler::wyxStatNotAttached);
    // The mark is dropped once a report says the mode is over, so a later demand would be shown
    // again.
    poll({{"connected", "NotAttached"}, {"IsReAuthenticationRequiredMode", "false"}});
    EXPECT_FALSE(model->serverConnection.m_reAuthenticationHandled);
}

TEST_F(ServiceControlerTest, StatusTexts) {
    struct Case {
        // The state is written straight into the model, so the numbers here are those of the last
        // column in the state table. States 10 and 13 have no text of their own and share
        // "Undefined", even though 10 does occur, for mode 1 with a login address.
        int state;
        const char* text;
    } cases[] = {{0, "Initializing"}, {1, "Service is not running"}, {10, "Undefined"},
                 {13, "Undefined"},  {17, "Backup in progress"},    {29, "Authentication Required"}};
    for (const Case& c : cases) {
        model->currentState = static_cast<serviceControler::WYXStat>(c.state);
        EXPECT_EQ(model->getWyxStatusText(), c.text) << c.state;
    }
}

TEST_F(ServiceControlerTest, PollsAskForTheStartupInformationFirst) {
    int refreshes = 0;
    int startupAsked = 0;
    QObject::connect(model.get(), &serviceControler::updateWyxInfoResponseSignal, [&](bool) { ++refreshes; });
    QObject::connect(model.get(), &serviceControler::updateStartupInfoRequestSignal, [&] { ++startupAsked; });
    const Values values = {{"connected", "Connected"}, {"serverType", "portal"}, {"SetupWizardStatus", "finished"}};
    // While the start-up information is missing, each poll asks for it again and refreshes
    // nothing: two polls give two questions and no refresh.
    poll(values);
    poll(values);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(startupAsked, 2);
    EXPECT_EQ(model->wizardStatus, "") << "not refreshed while the start-up information is missing";
    model->updateStartupInfoResponse(true, "<obj><att id=\"user\"><val>alice</val></att>"
                                           "<att id=\"isAdmin\"><val>true</val></att></obj>");
    // The same two polls now refresh twice, and the number of questions stays at 2 because the
    // answer is in.
    poll(values);
    poll(values);
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(startupAsked, 2);
    EXPECT_EQ(model->wizardStatus, "finished");
    EXPECT_EQ(model->startupUser, "alice");
    EXPECT_TRUE(model->isAdmin);

    // A failed poll forgets the start-up information, so the model has to ask for it anew when the
    // service returns. The stored values are kept, which is why serverType can still be read.
    model->updateWyxInfoResponse(false, -1, QString());
    EXPECT_FALSE(model->serviceAvailable);
    EXPECT_FALSE(model->startupInfoReceived);
    EXPECT_TRUE(model->permissionOk);
    EXPECT_EQ(model->currentState, serviceControler::wyxStatServiceNotReady);
    EXPECT_EQ(model->getParam("serverType", false), "portal");
    // The code tells the failures apart: -1 leaves permissionOk as it was, -2 clears it.
    model->updateWyxInfoResponse(false, -2, QString());
    EXPECT_FALSE(model->permissionOk);
}

TEST_F(ServiceControlerTest, StartupSingleSignOnServerSignsInOnlyTheSignedOutTray) {
    const QString withSso = "<obj><att id=\"user\"><val>bob</val></att><att id=\"signedIn\"><val>false</val></att>"
                            "<att id=\"ssoServer\"><val>sso.example@CORP</val></att></obj>";
    // The single sign-on server sets mode 2 with or without the tray mode, but only the signed-out
    // tray sends a login. Without that server the mode stays 0 and nothing is sent.
    struct Case {
        bool trayMode;
        QString answer;
        int mode;
        int signIns;
    } cases[] = {
        {true, withSso, 2, 1},
        {false, withSso, 2, 0},
        {true, "<obj><att id=\"user\"><val>bob</val></att><att id=\"signedIn\"><val>false</val></att></obj>", 0, 0},
    };
    for (const Case& c : cases) {
        // The tray mode is fixed at construction, so each case needs a model of its own.
        model = make(c.trayMode);
        std::vector<RequestContainer> requests;
        // Connected after construction and before the answer, so only requests caused by the
        // answer are counted.
        QObject::connect(model.get(), &serviceControler::dataRequestSignal,
                         [&](RequestContainer request) { requests.push_back(request); });
        model->updateStartupInfoResponse(true, c.answer);
        EXPECT_EQ(model->serverConnection.m_mode, c.mode) << c.trayMode;
        ASSERT_EQ(static_cast<int>(requests.size()), c.signIns) << c.trayMode;
        // The answer alone supplies the login: bob's name is taken over, the realm is the part
        // after the "@", and replacement candidates are asked for, as in a login without a device.
        if (c.signIns) {
            EXPECT_EQ(model->serverConnection.m_server, "sso.example@CORP");
            EXPECT_EQ(model->serverConnection.m_userName, "bob");
            const RequestContainer& sent = requests[0];
            const std::string body = DataSet::toXML(sent.m_data);
            EXPECT_NE(body.find("<att id=\"realm\"><val>CORP</val>"), std::string::npos) << body;
            EXPECT_NE(body.find("<att id=\"getReplacementCandidates\"><val>true</val>"), std::string::npos) << body;
        }
    }
    // A failed answer empties the user taken from the last good one and leaves the model signed
    // out.
    model->updateStartupInfoResponse(false, QString());
    EXPECT_TRUE(model->startupUser.isEmpty());
    EXPECT_FALSE(model->signedIn);
}

}  // namespace
