// The wizard's server choice, sign-in, replacement choice and
// re-authentication, with the model deriving the states from the flags the
// wizard sets and the agent's answers handed to the wizard's slots.
#include "tests/UNIX_GUI/PictureColours.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/UNIX_GUI/WizardFixture.h"
#include "tests/support/ModalDriver.h"

#include <QRegularExpression>

#include <string>

namespace {

// Takes the wizard from the choice of a server through sign-in and the replacement of a computer
// to re-authentication. A test types and clicks, the wizard sets flags in model->serverConnection
// and sends requests, and helpers hand the agent's XML back to the callbacks together with the
// recorded request. The model derives currentState from those flags, and the page shown follows
// from the state. An answer therefore comes after the request it belongs to. Requests pile up
// during a test, so the tests clear them, compare counts from before and after, or look at the
// last one.
const char kServices[] = "/status/services";
// Both sign-ins go to this address: the first, which asks for replacement candidates, and the
// second, sent after the user's choice.
const char kAgent[] = "/status/agent";

// The helpers play the user's typing as well as the agent's answers. The re-authentication fixture
// further down inherits them.
class WizardSigninTest : public WizardFixture {
protected:
    // Types the server and continues.
    void chooseServer(const QString& typed) {
        ui().lineEditChooseServer->setText(typed);
        // setText() clears the field's modified flag, so it is set by hand to make the text look
        // typed.
        ui().lineEditChooseServer->setModified(true);
        ui().pushButtonChooseServer->click();
    }
    void answerServerCheck(const std::string& xml, int result = 0) {
        const QList<RequestContainer> checks = requestsTo(kServices);
        // A fatal failure here leaves only this helper, not the test that called it. It keeps
        // last() off an empty list.
        ASSERT_FALSE(checks.isEmpty());
        // The latest check is the one answered, as earlier ones of the same test may still be in
        // the list.
        wizard->isWebSsoCallBack(answer(xml, result), checks.last());
    }
    void answerLoginStatus(const std::string& xml) {
        // value(0) gives a default request when no poll has been recorded, so this helper does not
        // fail by itself if the poll is missing. Tests that care about the poll check for it
        // separately.
        wizard->loginStatusCallBack(answer(xml), requestsTo("/proc/bgtasks/1").value(0));
    }
    // The sign-in request's answer: the agent's task address.
    void agentStartsSigningIn() {
        // This answer goes to the model, not the wizard. It carries only the address of the task
        // that is then polled for the sign-in's outcome.
        ResponseContainer response = answer("<val>/proc/bgtasks/1</val>");
        model->loginCallBack(response, RequestContainer());
    }
    // A finished task with a last login and two computers. The order matters to the tests: index 1
    // is bob-desktop with the device uid-2.
    static std::string candidates() {
        return "<obj><att id=\"status\"><val>completed</val></att><att id=\"result\"><obj>"
               "<att id=\"rc\"><val>GetReplacementCandidatesOK</val></att>"
               "<att id=\"lastLogin\"><val>2026-12-01T10:00:00Z</val></att>"
               "<att id=\"replacementCandidates\"><list>"
               "<obj><att id=\"hostname\"><val>bob-laptop</val></att><att id=\"deviceUID\"><val>uid-1</val></att></obj>"
               "<obj><att id=\"hostname\"><val>bob-desktop</val></att><att id=\"deviceUID\"><val>uid-2</val></att></obj>"
               "</list></att></obj></att></obj>";
    }
    // To the replacement page with two candidates, as alice by password.
    void signInWithCandidates() {
        notAttached();
        chooseServer("portal.test");
        answerServerCheck("<obj><att id=\"rc\"><val>connectOK</val></att>"
                          "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>");
        ui().lineEditSigninUsername->setText("alice");
        ui().lineEditSigninPassword->setText("pa55-Secret");
        ui().pushButtonSignin->click();
        agentStartsSigningIn();
        // The steps have to follow this order: the status is set, the model derives the signing-in
        // state from it, and the refresh lets the wizard act on that state before the task's
        // answer comes.
        model->loginStatus = "running";
        model->updateWyxStat();
        wizard->refresh(-1);
        answerLoginStatus(candidates());
        // The new entry into the replacement page empties the list; its
        // poll fills it again.
        answerLoginStatus(candidates());
    }
};

TEST_F(WizardSigninTest, TheServerFieldIsCheckedBeforeTheAgentIsAsked) {
    const struct {
        const char* typed;
        const char* status;
        const char* server;  // sent, or null
    } cases[] = {
        {"", "Server field is empty", nullptr},
        {"http://", "Server field is empty", nullptr},
        {" portal.test", "Invalid hostname", nullptr},
        {"host:443", "Invalid hostname", nullptr},
        {"   ", "Invalid hostname", nullptr},
        {"https://portal.test", "", "portal.test"},
        {"http://portal.test", "", "portal.test"},
    };
    frameFollows = false;
    notAttached();
    for (const auto& c : cases) {
        requests.clear();
        // An accepted row leaves the flag set, so it is cleared for the next row to start from the
        // same point.
        model->serverConnection.m_identifyingServer = false;
        chooseServer(c.typed);
        EXPECT_EQ(statusOf(ui().labelChooseServerStatus), c.status) << c.typed;
        // The text is stored as typed, prefix included, and even when it is refused.
        EXPECT_EQ(settings.value("signinServer", QString()).toString(), c.typed);
        if (!c.server) {
            EXPECT_TRUE(requests.isEmpty()) << c.typed;
            EXPECT_EQ(styleStatus(ui().labelChooseServerStatus), "error");
            EXPECT_FALSE(model->serverConnection.m_identifyingServer);
            // A refused name sends nothing, so there is no request for the checks below to look
            // at.
            continue;
        }
        ASSERT_EQ(requestsTo(kServices).size(), 1) << c.typed;
        const RequestContainer check = requestsTo(kServices).first();
        EXPECT_EQ(check.m_operation, RequestContainer::PostOperation);
        EXPECT_EQ(check.m_connection, RequestContainer::AapiConnection);
        const std::string sent = body(check);
        EXPECT_NE(sent.find("isWebSsoEnabled"), std::string::npos);
        EXPECT_NE(sent.find("<att id=\"server\"><val>portal.test</val></att>"), std::string::npos) << sent;
        // The first check says nothing about trust. The entry appears only when the user has
        // accepted a certificate, as a later test shows.
        EXPECT_EQ(sent.find("trustCertificate"), std::string::npos);
        // The flag stays up until the answer comes, which lowers it whatever the result.
        EXPECT_TRUE(model->serverConnection.m_identifyingServer);
    }
}

// The saved server fills the field on entry. Without administrator rights the buttons are
// disabled. A constant server replaces the saved one and locks the field, but leaves the button
// usable.
TEST_F(WizardSigninTest, ThePageFillsTheFieldAndEnablesItsButtonsOnlyForAnAdministrator) {
    settings.setValue("signinServer", "saved.example");
    notAttached();
    EXPECT_EQ(page(), "pageChooseServer");
    EXPECT_EQ(ui().lineEditChooseServer->text(), "saved.example");
    EXPECT_TRUE(ui().lineEditChooseServer->isEnabled());
    EXPECT_TRUE(ui().pushButtonChooseServer->isEnabled());
    EXPECT_EQ(ui().labelChooseServerHeader->text(), "Welcome to Acme");
    EXPECT_EQ(words, QStringList({"welcome"}));

    model->isAdmin = false;
    // Changing the model does not alter the page by itself; the refresh applies it.
    wizard->refresh(-1);
    EXPECT_FALSE(ui().pushButtonChooseServer->isEnabled());
    EXPECT_FALSE(ui().pushButtonChooseServerAdvanced->isEnabled());

    model->isAdmin = true;
    model->constantServer = "fixed.example";
    wizard->refresh(-1);
    EXPECT_EQ(ui().lineEditChooseServer->text(), "fixed.example");
    EXPECT_FALSE(ui().lineEditChooseServer->isEnabled());
    EXPECT_TRUE(ui().pushButtonChooseServer->isEnabled());
}

// The counterpart of setting up later, which puts "true" at this address: entering the page with
// the reminder on puts "false".
TEST_F(WizardSigninTest, TheReminderIsSwitchedOffWhenThePageIsEnteredNotAttached) {
    notAttached({{"showNotifyOnCompleteConfiguration", "true"}});
    const QList<RequestContainer> puts = requestsTo("/config/agent/showNotifyOnCompleteConfiguration");
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(puts[0].m_operation, RequestContainer::PutOperation);
    EXPECT_EQ(QString::fromUtf8(puts[0].m_data.value()), "false");
}

// A reached server gives mode 3 without web sign-on, mode 1 with it, and leaves 0 when the answer
// does not say. An untrusted certificate is held for its own page and shows no text here. Other
// failures show the agent's message or, without one, a fixed text. A failed request (-1) shows
// nothing and does not count as handled.
TEST_F(WizardSigninTest, TheServerCheckAnswerSetsTheModeOrShowsWhatFailed) {
    const struct {
        std::string xml;
        int result;
        int mode;
        bool handled;
        const char* status;
        const char* errorStatus;
        bool certificateHeld;
    } cases[] = {
        {"<obj><att id=\"rc\"><val>connectOK</val></att>"
         "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>",
         0, 3, true, "", "", false},
        {"<obj><att id=\"rc\"><val>connectOK</val></att>"
         "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>true</val></att></obj></att></obj>",
         0, 1, true, "", "", false},
        {"<obj><att id=\"rc\"><val>connectOK</val></att></obj>", 0, 0, true, "", "", false},
        {"<obj><att id=\"rc\"><val>UntrustedCertSelfSigned</val></att></obj>", 0, 0, true, "", "", true},
        {"<obj><att id=\"rc\"><val>UntrustedCA</val></att></obj>", 0, 0, true, "", "", true},
        {"<obj><att id=\"rc\"><val>CantConnect</val></att><att id=\"msg\"><val>X</val></att></obj>", 0, 0, false,
         "X", "Error: X", false},
        {"<obj><att id=\"rc\"><val>CantConnect</val></att></obj>", 0, 0, false, "Failed to identify the server",
         "Error: Failed to identify the server", false},
        {"", -1, 0, false, "", "", false},
    };
    frameFollows = false;
    for (const auto& c : cases) {
        wizard = std::make_unique<WYXWizard>(&parent, model.get(), &settings);
        // Connections go with the wizard they were made on, so the new one has to be connected for
        // the refreshes to be counted.
        QObject::connect(wizard.get(), &WYXWizard::refreshWYXState, [this] { ++stateRefreshes; });
        model->serverConnection.init();
        // Starts from false, so a true after the answer is not left over from the row before.
        model->serverConnection.m_reAuthenticationHandled = false;
        notAttached();
        chooseServer("portal.test");
        // Read after the server was chosen, so that only refreshes caused by the answer are
        // counted. Exactly one is expected, on failure too.
        const int refreshes = stateRefreshes;
        answerServerCheck(c.xml, c.result);
        const ServerConnection& connection = model->serverConnection;
        EXPECT_EQ(connection.m_mode, c.mode) << c.xml;
        EXPECT_EQ(connection.m_reAuthenticationHandled, c.handled) << c.xml;
        EXPECT_EQ(ui().labelChooseServerStatus->text(), c.status) << c.xml;
        // An empty expected text means that this label is not checked in the row.
        if (*c.errorStatus) {
            EXPECT_EQ(ui().labelReAuthenticationRequiredErrorStatus->text(), c.errorStatus) << c.xml;
            EXPECT_FALSE(ui().frameReAuthIcon->isHidden()) << c.xml;
        }
        EXPECT_EQ(!connection.m_identifyCertificateError.isEmpty(), c.certificateHeld) << c.xml;
        EXPECT_FALSE(connection.m_identifyingServer);
        EXPECT_EQ(stateRefreshes, refreshes + 1);
    }
    // A fixed sign-in server keeps its mode.
    model->serverConnection.m_mode = 2;
    // The same answer gave mode 1 in the table above. Here the mode is already 2 and must survive
    // it.
    answerServerCheck(cases[1].xml);
    EXPECT_EQ(model->serverConnection.m_mode, 2);
}

// One route with two ends: the answer's hasWebSSO decides between the password page and the modal
// portal sign-in. The model passes through the identifying state in between, with the loading
// modal open.
TEST_F(WizardSigninTest, AGoodCheckLeadsToTheSignInPageOrTheWebSignIn) {
    wizard->show();
    notAttached();
    chooseServer("https://portal.test");
    EXPECT_EQ(model->currentState, S::wyxStatIdetifyingServer);
    EXPECT_EQ(loadingText(), "Identifying Server");
    answerServerCheck("<obj><att id=\"rc\"><val>connectOK</val></att>"
                      "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>");
    EXPECT_EQ(model->currentState, S::wyxStatCredentials);
    EXPECT_EQ(page(), "pageSignin");
    EXPECT_FALSE(wizard->loadingModal().isOpened());

    // Back returns to the server with the field as it was.
    ui().pushButtonSigninBack->click();
    EXPECT_EQ(page(), "pageChooseServer");
    // The prefix is still there, although the server is sent to the agent without it.
    EXPECT_EQ(ui().lineEditChooseServer->text(), "https://portal.test");

    // This is the loopback address, so a connection made to this server stays on the machine.
    model->serverConnection.m_server = "127.0.0.1";
    chooseServer("127.0.0.1");
    answerServerCheck("<obj><att id=\"rc\"><val>connectOK</val></att>"
                      "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>true</val></att></obj></att></obj>");
    EXPECT_EQ(model->currentState, S::wyxStatWebSsoActivation);
    EXPECT_TRUE(wizard->interactiveModal().isOpened());
    EXPECT_EQ(wizard->interactiveModal().page(), WYXModalInteractive::PortalSignInPage);
}

// The held certificate error makes the model enter its own state, which opens the certificate
// page. Accepting there sends the server check once more.
TEST_F(WizardSigninTest, AnUntrustedCertificateOpensItsPageAndTrustRepeatsTheCheck) {
    wizard->show();
    notAttached();
    chooseServer("portal.test");
    answerServerCheck("<obj><att id=\"rc\"><val>UntrustedCertSelfSigned</val></att></obj>");
    EXPECT_EQ(model->currentState, S::wyxStatUntrustedSSOConnect);
    EXPECT_TRUE(wizard->interactiveModal().isOpened());
    EXPECT_EQ(wizard->interactiveModal().page(), WYXModalInteractive::CertificateErrorPage);

    emit wizard->interactiveModal().trustedSSOConnect(true);
    // The first check is still in the list, so the repeated one is found with last().
    const std::string sent = body(requestsTo(kServices).last());
    EXPECT_NE(sent.find("<att id=\"trustCertificate\"><val>true</val></att>"), std::string::npos) << sent;
}

TEST_F(WizardSigninTest, TheSignInPageAsksForWhatIsMissingAndClearsItWhenTyped) {
    notAttached();
    // Setting the mode directly skips the server check. The model then has to derive its state
    // before the refresh can bring up the sign-in page.
    model->serverConnection.m_mode = 3;
    model->updateWyxStat();
    wizard->refresh(-1);
    ASSERT_EQ(page(), "pageSignin");
    ui().pushButtonSignin->click();
    // Both fields are empty here, and the user name is reported first. The password is asked for
    // once a name is present.
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "Username field is empty");
    EXPECT_EQ(styleStatus(ui().labelSigninStatus), "error");
    ui().lineEditSigninUsername->setText("alice");
    // A change of the text alone clears the message; no further click is needed.
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "");
    ui().pushButtonSignin->click();
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "Password field is empty");
    EXPECT_TRUE(requestsTo(kAgent).isEmpty());
    // The name is stored although the sign-in was refused for want of a password.
    EXPECT_EQ(settings.value("signinUsername", QString()).toString(), "alice");
    ui().lineEditSigninPassword->setText("x");
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "");
}

// Follows a sign-in through its two answers: the first gives the task's address, the second the
// task's outcome. A failed task returns to the credentials state and shows the task's description.
TEST_F(WizardSigninTest, AFailedSignInShowsItsDescriptionAndTheFieldsReturn) {
    wizard->show();
    notAttached();
    chooseServer("portal.test");
    answerServerCheck("<obj><att id=\"rc\"><val>connectOK</val></att>"
                      "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>");
    ui().lineEditSigninUsername->setText("alice");
    ui().lineEditSigninPassword->setText("pa55-Secret");
    ui().pushButtonSignin->click();
    ASSERT_EQ(requestsTo(kAgent).size(), 1);
    const std::string sent = body(requestsTo(kAgent).first());
    EXPECT_NE(sent.find("attachServer"), std::string::npos);
    EXPECT_NE(sent.find("<att id=\"username\"><val>alice</val></att>"), std::string::npos) << sent;
    // The first sign-in asks for candidates, so that the user can choose between a new computer
    // and a replacement.
    EXPECT_NE(sent.find("<att id=\"getReplacementCandidates\"><val>true</val></att>"), std::string::npos) << sent;
    EXPECT_EQ(model->currentState, S::wyxStatSigningin);
    EXPECT_EQ(loadingText(), "Signing in");

    agentStartsSigningIn();
    model->loginStatus = "running";
    wizard->refresh(-1);
    // The refresh in the running state sends the poll that the next answer belongs to.
    ASSERT_FALSE(requestsTo("/proc/bgtasks/1").isEmpty());
    answerLoginStatus("<obj><att id=\"status\"><val>failed</val></att>"
                      "<att id=\"description\"><val>Wrong user name or password</val></att></obj>");
    EXPECT_EQ(model->currentState, S::wyxStatCredentials);
    EXPECT_EQ(statusOf(ui().labelSigninStatus), "Wrong user name or password");
    EXPECT_EQ(styleStatus(ui().labelSigninStatus), "error");
    EXPECT_TRUE(model->getLoginUrl().isEmpty());
    EXPECT_FALSE(wizard->loadingModal().isOpened());
}

TEST_F(WizardSigninTest, CandidatesFillTheListOnceAndTheLastLoginIsPassedOn) {
    QStringList lastLogins;
    // Connected before the sign-in starts, as the signal comes during it.
    QObject::connect(wizard.get(), &WYXWizard::lastLoggedInSignal, [&](QString when) { lastLogins << when; });
    wizard->show();
    signInWithCandidates();
    EXPECT_EQ(model->currentState, S::wyxStatReplacementActivating);
    EXPECT_EQ(page(), "pageReplacementActivating");
    ASSERT_EQ(ui().cmbReplaceWithComputer->count(), 2);
    EXPECT_EQ(ui().cmbReplaceWithComputer->itemText(1), "bob-desktop");
    EXPECT_EQ(ui().cmbReplaceWithComputer->itemData(1).toString(), "uid-2");
    // This is the third answer with the same candidates. The list must still hold two entries, not
    // four, and the last login must have been passed on once.
    answerLoginStatus(candidates());
    EXPECT_EQ(ui().cmbReplaceWithComputer->count(), 2);
    // Asked again, the same sign-in is told to the user once.
    EXPECT_EQ(lastLogins.join(", ").toStdString(), "2026-12-01T10:00:00Z");
    EXPECT_EQ(ui().labelActivatingHeader->text(), "Activating Acme");
    // Nothing is chosen for the user, and Continue waits for a choice.
    EXPECT_FALSE(ui().pushButtonActivatingContinue->isEnabled());
    EXPECT_FALSE(ui().radioNewComputer->isChecked());
    EXPECT_FALSE(ui().radioReplaceComputer->isChecked());
}

// The choice of a new computer or a replacement shows a picture above each,
// not an empty space.
TEST_F(WizardSigninTest, TheComputersChoicesShowTheirPictures) {
    qApp->setStyleSheet(mainStyleSheet());
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    wizard->show();
    signInWithCandidates();
    ASSERT_EQ(page(), "pageReplacementActivating");
    // More than one colour in the middle of the frame shows that a picture was drawn over the
    // plain background.
    EXPECT_GT(coloursInTheMiddle(ui().frameNewComputer), 1) << "no picture of a new computer";
    EXPECT_GT(coloursInTheMiddle(ui().frameReplaceComputer), 1) << "no picture of a replacement";
    qApp->setStyleSheet(QString());
}

// The new computer leads to the backup set-up, with a second sign-in that neither asks for
// candidates nor names a device to replace.
TEST_F(WizardSigninTest, ANewComputerSignsInWithoutADevice) {
    QStringList lastLogins;
    QObject::connect(wizard.get(), &WYXWizard::lastLoggedInSignal, [&](QString when) { lastLogins << when; });
    wizard->show();
    signInWithCandidates();
    const int signIns = requestsTo(kAgent).size();
    // Enabled by hand to show that a click without a choice sends nothing, even if the button
    // could be pressed.
    ui().pushButtonActivatingContinue->setEnabled(true);
    ui().pushButtonActivatingContinue->click();
    EXPECT_EQ(requestsTo(kAgent).size(), signIns);

    ui().radioNewComputer->click();
    EXPECT_FALSE(ui().cmbReplaceWithComputer->isEnabled());
    ui().pushButtonActivatingContinue->click();
    EXPECT_EQ(words.last(), "backupSetup");
    // One more than before: the earlier click without a choice added none.
    ASSERT_EQ(requestsTo(kAgent).size(), signIns + 1);
    const std::string sent = body(requestsTo(kAgent).last());
    EXPECT_NE(sent.find("<att id=\"getReplacementCandidates\"><val>false</val></att>"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("deviceToReplace"), std::string::npos) << sent;
    const QList<RequestContainer> reminder = requestsTo("/config/agent/showNotifyOnCompleteConfiguration");
    ASSERT_FALSE(reminder.isEmpty());
    EXPECT_EQ(QString::fromUtf8(reminder.last().m_data.value()), "false");

    // The sign-in's second task ends it; the user heard of it already.
    model->loginCallBack(answer("<val>/proc/bgtasks/2</val>"), RequestContainer());
    wizard->refresh(-1);
    // Called directly, because answerLoginStatus() looks for the poll of the first task, and this
    // is the second.
    wizard->loginStatusCallBack(answer("<obj><att id=\"status\"><val>completed</val></att><att id=\"result\"><obj>"
                                       "<att id=\"rc\"><val>LoginOK</val></att></obj></att></obj>"),
                                RequestContainer());
    EXPECT_EQ(lastLogins.join(", ").toStdString(), "2026-12-01T10:00:00Z");
}

// The replacement goes through a question that names the chosen computer. After the consent the
// word leads to the restore introduction, not to the backup set-up as for a new computer.
TEST_F(WizardSigninTest, AConfirmedReplacementStoresTheWordAndSignsInForTheDevice) {
    wizard->show();
    signInWithCandidates();
    const int signIns = requestsTo(kAgent).size();
    ui().radioReplaceComputer->click();
    EXPECT_TRUE(ui().cmbReplaceWithComputer->isEnabled());
    ui().cmbReplaceWithComputer->setCurrentIndex(1);
    QString question;
    // Arranged before the click that opens the question. The text is copied inside the callback,
    // while the dialog is at hand.
    ModalDriver::answerNext("pushButtonReplaceOk", [&](QWidget* modal) {
        question = modal->findChild<QLabel*>("labelReplaceAreYouSure")->text();
    });
    ui().pushButtonActivatingContinue->click();
    EXPECT_TRUE(question.contains("bob-desktop")) << question.toStdString();
    EXPECT_EQ(words.last(), "replacementRestoreIntroduction");
    ASSERT_EQ(requestsTo(kAgent).size(), signIns + 1);
    const std::string sent = body(requestsTo(kAgent).last());
    // The device's identifier from the list entry is sent, not the host name the user sees: the
    // second entry gives uid-2.
    EXPECT_NE(sent.find("<att id=\"deviceToReplace\"><val>uid-2</val></att>"), std::string::npos) << sent;
    EXPECT_NE(sent.find("<att id=\"getReplacementCandidates\"><val>false</val></att>"), std::string::npos) << sent;
}

// Cancelling must leave no trace: no new word, no second sign-in, and the page stays where the
// choice was made.
TEST_F(WizardSigninTest, ACancelledReplacementStoresNothingAndDoesNotSignIn) {
    wizard->show();
    signInWithCandidates();
    const int signIns = requestsTo(kAgent).size();
    const QStringList wordsBefore = words;
    ui().radioReplaceComputer->click();
    ModalDriver::answerNext("pushButtonReplaceCancel");
    ui().pushButtonActivatingContinue->click();
    EXPECT_EQ(words, wordsBefore);
    EXPECT_EQ(requestsTo(kAgent).size(), signIns);
    EXPECT_EQ(page(), "pageReplacementActivating");
}

// Adds a shown wizard and the two params that put a detached device into re-authentication. Checks
// and answers run through the inherited helpers.
class WizardReAuthenticationTest : public WizardSigninTest {
protected:
    void SetUp() override {
        WizardSigninTest::SetUp();
        wizard->show();
    }
    // The server is passed as it would be stored, prefix included. The wizard takes the prefix off
    // and checks the name just as it does for typed text.
    void requireReAuthentication(const QString& server) {
        notAttached({{"IsReAuthenticationRequiredMode", "true"}, {"ReAuthenticationServerAdd", server}});
    }
    // Carries no message, so the page shows the fixed text "Failed to identify the server".
    void failCheck() { answerServerCheck("<obj><att id=\"rc\"><val>CantConnect</val></att></obj>"); }
};

// Each failed check arms the timer with the next interval: 5 seconds, then double each time, up to
// 2560 seconds. Doubling once more would give 5120 seconds, so the hour takes over as the limit.
TEST_F(WizardReAuthenticationTest, ChecksBackOffFromOneMillisecondToAnHour) {
    requireReAuthentication("https://portal.test");
    ASSERT_EQ(model->currentState, S::wyxStatDisconnectedAuthenticationRequired);
    EXPECT_EQ(page(), "pageReAuthenticationRequired");
    EXPECT_EQ(ui().labelReAuthenticationRequiredHeader->text(), "Re-authentication Required");
    EXPECT_TRUE(wizard->reAuthenticationTimer().isActive());
    // One millisecond makes the first check follow almost at once. The longer waits begin after a
    // failure.
    EXPECT_EQ(wizard->reAuthenticationTimer().interval(), 1);
    EXPECT_EQ(ui().pushButtonReAuthenticationRequiredRetry->text(), "Retry ");

    // The last value stands twice to show that the interval stays at the hour once it is reached.
    const int expected[] = {5000,   10000,   20000,   40000,   80000,   160000,
                            320000, 640000,  1280000, 2560000, 3600000, 3600000};
    for (int interval : expected) {
        const int checks = requestsTo(kServices).size();
        // Retry sends a check at once instead of waiting for the timer, so the whole series runs
        // without delay.
        ui().pushButtonReAuthenticationRequiredRetry->click();
        ASSERT_EQ(requestsTo(kServices).size(), checks + 1);
        EXPECT_NE(body(requestsTo(kServices).last()).find("<val>portal.test</val>"), std::string::npos);
        EXPECT_EQ(model->currentState, S::wyxStatIdetifyingServer);
        // The page stays in place while the server is being identified, although the state has
        // changed.
        EXPECT_EQ(page(), "pageReAuthenticationRequired");
        failCheck();
        // The answer re-arms the timer with the next interval.
        EXPECT_EQ(model->currentState, S::wyxStatDisconnectedAuthenticationRequired);
        EXPECT_TRUE(wizard->reAuthenticationTimer().isActive());
        EXPECT_EQ(wizard->reAuthenticationTimer().interval(), interval);
        EXPECT_EQ(ui().labelReAuthenticationRequiredErrorStatus->text(), "Error: Failed to identify the server");
    }
    wizard->refresh(-1);
    // Allows ten seconds to pass between the last answer and the refresh, or none at all.
    EXPECT_TRUE(QRegularExpression(R"(^Retry  \((00:59:5\d|01:00:00)\)$)")
                    .match(ui().pushButtonReAuthenticationRequiredRetry->text())
                    .hasMatch())
        << ui().pushButtonReAuthenticationRequiredRetry->text().toStdString();
}

TEST_F(WizardReAuthenticationTest, TheCountdownShowsOnTheRetryButton) {
    requireReAuthentication("portal.test");
    ui().pushButtonReAuthenticationRequiredRetry->click();
    failCheck();
    wizard->refresh(-1);
    // The first failure arms five seconds, so anything from 5 down to 1 may be left when the
    // button is redrawn.
    EXPECT_TRUE(QRegularExpression(R"(^Retry  \(00:00:0[1-5]\)$)")
                    .match(ui().pushButtonReAuthenticationRequiredRetry->text())
                    .hasMatch())
        << ui().pushButtonReAuthenticationRequiredRetry->text().toStdString();
}

// The stored server gets the same checks as a typed one. When it is refused, no request goes out
// and a refresh does not start the timer, as waiting would not change the name.
TEST_F(WizardReAuthenticationTest, AnEmptyServerStopsTheChecksUntilRetry) {
    const struct {
        const char* server;
        const char* error;
    } cases[] = {{"", "Server field is empty"}, {"https://", "Server field is empty"}, {"a b", "Invalid hostname"}};
    for (const auto& c : cases) {
        // The wizard is kept from row to row, so the requests of the row before have to go.
        requests.clear();
        requireReAuthentication(c.server);
        ui().pushButtonReAuthenticationRequiredRetry->click();
        EXPECT_EQ(ui().labelReAuthenticationRequiredErrorStatus->text(), c.error);
        EXPECT_EQ(styleStatus(ui().labelReAuthenticationRequiredErrorStatus), "error");
        EXPECT_TRUE(requestsTo(kServices).isEmpty());
        wizard->refresh(-1);
        EXPECT_FALSE(wizard->reAuthenticationTimer().isActive()) << c.server;
    }
}

// Once the server answers, the usual password page takes over.
TEST_F(WizardReAuthenticationTest, AReachedServerEndsThePageAndBackAsksForSignOut) {
    int signOuts = 0;
    QObject::connect(wizard.get(), &WYXWizard::signoutActionSignal, [&] { ++signOuts; });
    requireReAuthentication("portal.test");
    ui().pushButtonReAuthenticationRequiredRetry->click();
    answerServerCheck("<obj><att id=\"rc\"><val>connectOK</val></att>"
                      "<att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>");
    EXPECT_EQ(model->currentState, S::wyxStatCredentials);
    EXPECT_EQ(page(), "pageSignin");
    // In an ordinary sign-in Back returns to the choice of a server. Here it emits the sign-out
    // signal instead, and the re-authentication stays marked as handled.
    ui().pushButtonSigninBack->click();
    EXPECT_EQ(signOuts, 1);
    EXPECT_TRUE(model->serverConnection.m_reAuthenticationHandled);
}

}  // namespace
