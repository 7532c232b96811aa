// The tray mode's controller on offscreen widgets: the window choice of
// every pass, sign-out, the remote pages, the routing of notices and the
// folder and title timers. The server-event listener is one of the test's
// own, never started, whose signals the tests emit.
#include "UNIX_GUI/tray/DataConnection.h"
#include "UNIX_GUI/tray/GuiController.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/ServiceMsgHandler.h"
#include "UNIX_GUI/windows/NotificationArgument.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/JourneyAccount.h"
#include "tests/UNIX_GUI/RecordingOsNotifications.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/UNIX_GUI/WizardAgentFixture.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebSettings>
#include <QWebView>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// A test calls build() itself, after startAgent() if it needs an agent's answers. Without an agent
// it sets the model's fields through the probe and runs a pass with controller->run(). Everything
// the controller looks up while it is built has to be in place before build().
class GuiControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake agent of startAgent() listens on this same path, so a controller built
        // afterwards finds it, and finds nothing there when a test starts no agent.
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        ServiceMsgHandler::setInstance(&listener);
    }
    void TearDown() override {
        // The controller goes first, while the agent, the listener and the path overrides it was
        // built with still exist. The overrides are global to the process and have to be cleared
        // for the next test.
        controller.reset();
        agent.reset();
        ServiceMsgHandler::setInstance(nullptr);
        Paths::clearOverrides();
    }
    void build() {
        controller = std::make_unique<GuiController>(true);
        probe = std::make_unique<GuiControllerProbe>(*controller);
    }
    // The agent must exist before the report is set, because the report carries the port the agent
    // has opened.
    void startAgent(const ReportValues& report) {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        setReport(report);
    }
    // Replaces the whole status report and puts the fake agent's own web port into it. A later
    // call is how a test moves the agent on to another state, since the fake does not change its
    // report in answer to a command.
    void setReport(const ReportValues& report) {
        agent->setStatusReport(
            statusReport(withValues(report, {{"httpSrvPort", QString::number(agent->webPort())}})).toStdString());
    }
    // Answers the next message box with the button, from inside its loop;
    // what runs before the answer is given the box. The poll ends with the
    // test: what it calls may refer to the test's objects.
    void answerNextBox(QMessageBox::StandardButton button, std::function<void(QMessageBox*)> before = {}) {
        // Call this before the action that opens the box: that action blocks in the box's loop
        // until the answer comes, so nothing after it could give one.
        auto* poll = new QTimer(&boxPolls);
        QObject::connect(poll, &QTimer::timeout, [poll, button, before] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // No message box is open yet, or the modal widget is of another kind: the next tick
            // looks again.
            if (!box) return;
            // Stopped before the callback and the click, which may run events of their own;
            // another tick would then answer the same box twice. deleteLater() is used because the
            // timer is still emitting the signal that runs this lambda.
            poll->stop();
            poll->deleteLater();
            if (before) before(box);
            box->button(button)->click();
        });
        poll->start(20);
    }
    // A program that runs until it is ended, whatever its arguments.
    QString longChild() const {
        // exec puts sleep in the place of the shell, so the process the tray started is the one
        // that has to be ended, and no sleep is left behind by a killed shell. The file needs its
        // execute bits to be started as a program.
        const std::string path = folders.dir() / "child.sh";
        std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
        chmod(path.c_str(), 0755);
        return QString::fromStdString(path);
    }
    // Returns the POST requests that carry the command, in the order of the agent's list. The
    // value is matched together with its tags, so a command whose name merely begins with the same
    // letters is not counted.
    std::vector<FakeAgentRequest> execs(const std::string& command) const {
        std::vector<FakeAgentRequest> out;
        for (const auto& r : agent->requests())
            if (r.method == AAPI_POST && r.body.find("<val>" + command + "</val>") != std::string::npos)
                out.push_back(r);
        return out;
    }

    // Declared first and so destroyed last: the agent's socket and the child script lie in this
    // folder.
    TrayTestFolders folders;
    NotifierSeam notifiers;
    ServiceMsgHandler listener;
    std::unique_ptr<FakeAgent> agent;
    std::unique_ptr<GuiController> controller;
    std::unique_ptr<GuiControllerProbe> probe;
    // Parent of the polls of answerNextBox(). As the last member it is destroyed first, and a poll
    // whose box did not come goes with it.
    QObject boxPolls;
};

// What the state alone asks for. Keep leaves the window that was active, and
// WizardIfSettingUpAdmin means the wizard while an administrator has not finished the set-up and
// the status window otherwise.
enum class Expect { Wizard, Status, WizardIfSettingUpAdmin, Keep };

// The numbers are values of serviceControler::WYXStat. From 0 to 30, the range the test walks, 13,
// 14 and 30 are in none of the sets and so fall through to Keep. A new state needs an entry here,
// or the test will expect it to change nothing.
Expect expectedWindow(int state) {
    static const std::set<int> wizard = {3, 4, 5, 7, 9, 10, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29};
    static const std::set<int> status = {0, 1, 2, 12, 15, 16, 17, 18};
    static const std::set<int> between = {6, 8, 11, 22};
    if (wizard.count(state)) return Expect::Wizard;
    if (status.count(state)) return Expect::Status;
    if (between.count(state)) return Expect::WizardIfSettingUpAdmin;
    return Expect::Keep;
}

TEST_F(GuiControllerTest, EveryPassChoosesTheWindowOfTheState) {
    build();
    serviceControler& model = probe->model();
    WYXMainDialog* status = &probe->statusWindow();
    WYXWizard* wizard = &probe->wizard();
    // 31 states with four flags of two values each make 496 passes over the same controller. The
    // text in "where" names the combination in a failure message, as the loop does not stop at the
    // first one.
    for (int state = 0; state <= 30; ++state)
        for (bool settingUp : {false, true})
            for (bool admin : {false, true})
                for (bool about : {false, true})
                    for (bool shown : {false, true}) {
                        const std::string where = "state " + std::to_string(state) + " settingUp " +
                                                  std::to_string(settingUp) + " admin " + std::to_string(admin) +
                                                  " about " + std::to_string(about) + " shown " +
                                                  std::to_string(shown);
                        // Each round starts from the status window as the active and current one,
                        // with the wizard hidden, so that the window of the round before cannot
                        // decide the result. This is also why Keep is expected to end at the
                        // status window.
                        probe->setActiveDialog(status);
                        status->setCurrent(true);
                        wizard->setCurrent(false);
                        status->setVisible(shown);
                        wizard->hide();
                        probe->aboutShown() = about;
                        model.currentState = static_cast<serviceControler::WYXStat>(state);
                        // An unchanged state opens no modal over the page.
                        model.previousState = model.currentState;
                        // Any value but "finished" would do for a set-up under way; the empty one
                        // is what an agent that has stored nothing yet would give.
                        model.wizardStatus = settingUp ? "" : "finished";
                        model.isAdmin = admin;
                        // The about page serves as a marker: a refresh of the status window
                        // replaces it, so the page found after the pass tells whether that window
                        // was refreshed.
                        probe->statusPages()->setCurrentWidget(
                            probe->statusPages()->findChild<QWidget*>("pageAbout"));
                        // The wizard forgets its page; a refresh selects one.
                        wizard->finish();

                        // A pass reports true for each of the states, the undefined ones included.
                        EXPECT_TRUE(controller->run()) << where;

                        const Expect expect = expectedWindow(state);
                        // About wins over the state. State 6 with an unfinished set-up and an
                        // administrator leads to the wizard, and the same state without
                        // administrator rights to the status window; with About shown both stay at
                        // the status window.
                        const bool toWizard = !about && (expect == Expect::Wizard ||
                                                         (expect == Expect::WizardIfSettingUpAdmin && settingUp && admin));
                        EXPECT_EQ(probe->activeDialog(), toWizard ? wizard : status) << where;
                        EXPECT_EQ(wizard->isCurrent(), toWizard) << where;
                        EXPECT_EQ(status->isCurrent(), !toWizard) << where;
                        // Becoming current shows the wizard but in the
                        // re-authentication state.
                        const bool showsItself = state != serviceControler::wyxStatDisconnectedAuthenticationRequired;
                        // The wizard inherits the visibility of the window it replaces, or shows
                        // itself. Only in the re-authentication state does it stay hidden when the
                        // status window was hidden.
                        EXPECT_EQ(wizard->isVisible(), toWizard && (shown || showsItself)) << where;
                        EXPECT_EQ(status->isVisible(), !toWizard && shown) << where;
                        // finish() left the wizard without a page, so an index of 0 or more proves
                        // that this pass refreshed it. The window that was not chosen must not be
                        // refreshed.
                        EXPECT_EQ(wizard->currentPageIndex() >= 0, toWizard) << where;
                        // The marker page is gone only if the status window was chosen and About
                        // was not asked for.
                        EXPECT_EQ(probe->statusPage() != "pageAbout", !toWizard && !about) << where;
                    }
    // In tray mode the passes updated the tray icon too.
    EXPECT_FALSE(probe->trayIcon().toolTip().isEmpty());
}

TEST_F(GuiControllerTest, AnUndefinedStateIsLoggedAndKeepsTheWindow) {
    // The log file lies in the data folder, so the folder is made before the logger opens it.
    std::filesystem::create_directories(folders.dataLocation());
    GuiLogger::GetInstance().setWriteToFile();
    build();
    // A state that selects the wizard comes first, so that the undefined state has a known window
    // to keep, and one other than the status window.
    probe->model().currentState = serviceControler::wyxStatNotAttached;
    controller->run();
    ASSERT_EQ(probe->activeDialog(), &probe->wizard());
    probe->model().currentState = static_cast<serviceControler::WYXStat>(30);
    controller->run();
    EXPECT_EQ(probe->activeDialog(), &probe->wizard());
    // Closing the log brings what was written into the file before the test reads it.
    GuiLogger::GetInstance().closeLogFile();
    QFile log(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("[LogPriorityError]: Undefined wyx status: \n")) << text.toStdString();
}

TEST_F(GuiControllerTest, TheTasksRunInTheirOrderWithTheControllerLast) {
    build();
    const QList<MainThreadTask*>& tasks = probe->tasks();
    // The first two tasks, the eighth and the last are pinned by their types or identity. With the
    // controller at the end, its choice of window comes after the other tasks have had their turn
    // in the same round.
    ASSERT_EQ(tasks.size(), 9);
    EXPECT_EQ(tasks.last(), controller.get());
    EXPECT_NE(dynamic_cast<ExitAppPoint*>(tasks[0]), nullptr);
    EXPECT_NE(dynamic_cast<WYXLocale*>(tasks[1]), nullptr);
    EXPECT_NE(dynamic_cast<IconOverlaySettings*>(tasks[7]), nullptr);
    EXPECT_TRUE(probe->refreshFoldersTimer().isActive());
    // QTimer counts in milliseconds, so the folders are refreshed every ten seconds.
    EXPECT_EQ(probe->refreshFoldersTimer().interval(), 10000);
    // These are WebKit's global settings, so the local storage and its place hold for all web
    // views of the process.
    EXPECT_TRUE(QWebSettings::globalSettings()->testAttribute(QWebSettings::LocalStorageEnabled));
    EXPECT_EQ(QWebSettings::globalSettings()->offlineStoragePath(),
              QStandardPaths::writableLocation(QStandardPaths::DataLocation));
}

TEST_F(GuiControllerTest, SignOutAsksOnceAndYesSignsOutAndHidesTheNextWindow) {
    const QString cumulo = QString::fromStdString(folders.dir() / "Cumulo");
    ASSERT_TRUE(QDir().mkpath(cumulo));
    // An empty bookmarks file in the test's own configuration folder. The shortcut to the sync
    // folder is expected to be written into it and to leave it at sign-out.
    std::filesystem::create_directories(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0");
    std::ofstream(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
    const ReportValues connected = withValues(kConnectedPortalReport, {{"CloudSyncPath", cumulo},
                                                                       {"CloudFolderService", "Enabled"},
                                                                       {"CloudFolderShortcutsShow", "true"},
                                                                       {"loginDevName", "portal.test"},
                                                                       {"productName", "Acme"}});
    startAgent(connected);
    build();
    // Opens the file anew at each call, because the controller changes it while the test waits.
    const auto bookmarks = [&] {
        std::ifstream in(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The bookmark appears once the agent's report has been handled, so from here on the sign-out
    // has a connected state and a shortcut to undo.
    ASSERT_TRUE(waitUntil([&] { return bookmarks().find("Cumulo") != std::string::npos; }));
    ASSERT_EQ(probe->activeDialog(), &probe->statusWindow());
    // Shown on purpose: otherwise the hidden windows at the end of the test would prove nothing.
    probe->statusWindow().showDialog();

    QString text, informative;
    answerNextBox(QMessageBox::No, [&](QMessageBox* box) {
        text = box->text();
        informative = box->informativeText();
        EXPECT_EQ(box->windowTitle(), "Acme");
        EXPECT_EQ(box->button(QMessageBox::Yes)->text(), "Yes");
        // A second request while the question is open is ignored.
        probe->menu().m_signoutAction->trigger();
        EXPECT_EQ(QApplication::activeModalWidget(), box);
    });
    // trigger() returns after the box has been answered, so the texts taken in the callback can be
    // compared at once.
    probe->menu().m_signoutAction->trigger();
    EXPECT_EQ(text, "This will disconnect the agent from portal.test");
    EXPECT_EQ(informative, "Are you sure?");
    // After No the controller is not signing out and the agent has received no command.
    EXPECT_FALSE(probe->signingOut());
    EXPECT_TRUE(execs("dettachServer").empty());

    int clears = 0;
    QObject::connect(&probe->fileStatus(), &FileStatusContainer::fileStatusClearSignal, [&] { ++clears; });
    // A settings window child runs until the sign-out ends it.
    probe->shellCommand().setProgram(longChild());
    // Starts the same kind of child as the settings entry does, with 32 and "0" as its arguments.
    probe->shellCommand().executeShellCommand(32, {"0"});
    int ended = 0;
    QObject::connect(&probe->shellCommand(), &ExecShellComand::customActionsAfterEndSignal, [&] { ++ended; });
    int wizardRefreshRequests = 0;
    QObject::connect(&probe->wizard(), &WYXWizard::refreshWYXState, [&] { ++wizardRefreshRequests; });
    answerNextBox(QMessageBox::Yes);
    // The second request comes from the status window instead of the menu and has to take the same
    // path through the question.
    probe->statusWindow().signoutActionSignal();
    // None of these checks waits: the flag, the ended child, the cleared file statuses, the
    // removed bookmark and the notice are all due by the time the signal returns. The agent's own
    // change of state comes later.
    EXPECT_TRUE(probe->signingOut());
    EXPECT_EQ(wizardRefreshRequests, 1);
    EXPECT_EQ(probe->shellCommand().child(), nullptr);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(bookmarks().find("Cumulo"), std::string::npos);
    ASSERT_NE(notifiers.last(), nullptr);
    ASSERT_FALSE(notifiers.last()->shown.empty());
    EXPECT_EQ(notifiers.last()->shown.back().title, "Logged Out Successfully");
    // The command travels to the agent over its socket, so its arrival has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return !execs("dettachServer").empty(); }));
    EXPECT_EQ(execs("dettachServer")[0].path, "/status/agent");

    // Plays the agent's part after the command: its next report says that it is no longer
    // attached.
    setReport(kNotAttachedReport);
    // The change of state makes the wizard the active window but, unlike in an ordinary pass to
    // it, leaves it hidden. The flag must be cleared by then, or later passes would go on hiding
    // the window.
    ASSERT_TRUE(waitUntil([&] { return probe->activeDialog() == &probe->wizard(); }));
    EXPECT_FALSE(probe->signingOut());
    EXPECT_FALSE(probe->wizard().isVisible());
    EXPECT_FALSE(probe->statusWindow().isVisible());
}

TEST_F(GuiControllerTest, RemotePagesStartTheSettingsChildOrOpenTheNasPage) {
    build();
    UrlRecorder urls({"http"});
    serviceControler& model = probe->model();
    // The server type decides where the remote pages open: with "portal" in a child process of the
    // tray, with "nas" as an address of the device's own web page.
    model.params["serverType"] = "portal";
    probe->aboutShown() = true;
    // Children that stay until they are replaced or the test ends.
    probe->shellCommand().setProgram(longChild());
    probe->menu().m_restoreAction->trigger();
    ASSERT_NE(probe->shellCommand().child(), nullptr);
    // The last argument tells the pages apart: "1" for the restore and "0" for the settings.
    EXPECT_EQ(probe->shellCommand().child()->arguments(), (QStringList{"SHELLEXTCMD", "32", "1"}));
    probe->statusWindow().settingsActionSignal();
    ASSERT_NE(probe->shellCommand().child(), nullptr);
    EXPECT_EQ(probe->shellCommand().child()->arguments(), (QStringList{"SHELLEXTCMD", "32", "0"}));
    // Opening a remote page does not end the about page.
    EXPECT_TRUE(probe->aboutShown());
    // Settings again while it is open: the same window is asked to the front.
    const qint64 settings = probe->shellCommand().child()->processId();
    probe->statusWindow().settingsActionSignal();
    ASSERT_NE(probe->shellCommand().child(), nullptr);
    // An equal process id shows that the child was kept and not started a second time. Above, the
    // settings did take the place of the restore child, since that one showed another page.
    EXPECT_EQ(probe->shellCommand().child()->processId(), settings);

    model.params["serverType"] = "nas";
    model.params["loginDevAddr"] = "10.0.0.5:8080";
    model.params["MyHostName"] = "desk";
    probe->statusWindow().restoreActionSignal();
    probe->menu().m_settingsAction->trigger();
    // The address joins loginDevAddr, port included, with MyHostName in the hash; the restore
    // entry adds ":restore" to it. The requests came from the status window first and then from
    // the menu, and they are expected in that order.
    EXPECT_EQ(urls.opened,
              (QList<QUrl>{QUrl("http://10.0.0.5:8080/admingui/main.html?hash=agentsTab:desk:restore"),
                           QUrl("http://10.0.0.5:8080/admingui/main.html?hash=agentsTab:desk")}));
    // The settings child from before is still the current one: the nas pages start no process.
    EXPECT_EQ(probe->shellCommand().child()->arguments(), (QStringList{"SHELLEXTCMD", "32", "0"}));
}

TEST_F(GuiControllerTest, NoticesGoToTheManagerOrThePopupRegistry) {
    build();
    // The notifier created last during build() is the one bound to the controller's tray icon,
    // which the next check confirms. It is kept apart because popups may bring notifiers of their
    // own, after which last() gives another one.
    RecordingOsNotifications* main = notifiers.last();
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->trayIcon, &probe->trayIcon());
    serviceControler& model = probe->model();
    model.params["productName"] = "Acme";
    // An ordinary notice is shown through the main notifier and makes no popup. A file change
    // takes the other way: it registers a popup under "fileChangeEvent", and the main notifier's
    // count stays at one.
    controller->notify(NotificationDispatcher::notifyFilesBackupStarted);
    ASSERT_EQ(main->shown.size(), 1u);
    EXPECT_EQ(main->shown[0].title, "Backing up your files");
    EXPECT_EQ(probe->popupManager().findPopup("fileChangeEvent"), nullptr);
    controller->notify(NotificationDispatcher::notifyFileChange);
    EXPECT_NE(probe->popupManager().findPopup("fileChangeEvent"), nullptr);
    EXPECT_EQ(main->shown.size(), 1u);

    // Asks for the latest notifier at each call, because a new popup may have added one. With
    // nothing shown yet it gives an empty string, which fails the comparisons below instead of
    // crashing.
    const auto lastShown = [&]() -> QString {
        RecordingOsNotifications* last = notifiers.last();
        return last && !last->shown.empty() ? last->shown.back().title + "|" + last->shown.back().text : QString();
    };
    emit listener.incomingNotificationSignal("/c/x.docx", NotificationDispatcher::notifyEditingFile,
                                             new QString("x.docx"));
    // Popups about a single file are registered under its path, so each file can have its own.
    ASSERT_NE(probe->popupManager().findPopup("/c/x.docx"), nullptr);
    EXPECT_TRUE(lastShown().contains("x.docx")) << lastShown().toStdString();
    // Progress for a file without a popup creates one and passes the percentage on to it.
    emit listener.updateProgressSignal("/c/y.bin", 57);
    ASSERT_NE(probe->popupManager().findPopup("/c/y.bin"), nullptr);
    EXPECT_TRUE(notifiers.last()->calls.contains("progress 57 '' 0 0 0")) << notifiers.last()->calls.join(",").toStdString();

    // Without an earlier login the notice welcomes the user by product name; with one it gives the
    // time, turned from ISO form into Qt's text form.
    emit probe->wizard().lastLoggedInSignal("");
    EXPECT_TRUE(lastShown().endsWith("|Welcome to Acme Portal")) << lastShown().toStdString();
    emit probe->wizard().lastLoggedInSignal("2026-03-04T05:06:07");
    EXPECT_TRUE(lastShown().endsWith(
        "| Your last login was on " +
        QDateTime::fromString("2026-03-04T05:06:07", Qt::ISODate).toString(Qt::TextDate)))
        << lastShown().toStdString();
    probe->menu().m_stubDownloadProgressAction->trigger();
    EXPECT_NE(probe->popupManager().findPopup("openStubFile"), nullptr);

    // The menu entry brings back the download popup, so it is hidden while that popup is on
    // screen. The signal alone does not change the menu: the state is applied at the next
    // update().
    emit probe->popupManager().downloadPopupDisplayed(true);
    probe->menu().update(serviceControler::wyxStatConnected, model);
    EXPECT_FALSE(probe->menu().m_stubDownloadProgressAction->isVisible());
    emit probe->popupManager().downloadPopupDisplayed(false);
    probe->menu().update(serviceControler::wyxStatConnected, model);
    EXPECT_TRUE(probe->menu().m_stubDownloadProgressAction->isVisible());
}

TEST_F(GuiControllerTest, ListenerSignalsSetTheLogLevelAndPassProxyChanges) {
    build();
    int proxyRequests = 0;
    QObject::connect(&probe->model(), &serviceControler::getProxyRequestSignal, [&] { ++proxyRequests; });
    // 13 lies beyond the levels the tray uses and ends up as 5, while 4 is taken as it is.
    emit listener.logLevelChangedSignal(13);
    EXPECT_EQ(GuiLogger::GetInstance().m_logLevel, 5);
    emit listener.logLevelChangedSignal(4);
    EXPECT_EQ(GuiLogger::GetInstance().m_logLevel, 4);
    emit listener.proxyConfigurationChangedSignal();
    EXPECT_EQ(proxyRequests, 1);
    // The logger is one object for the whole process, so the level is put back for the tests that
    // follow.
    GuiLogger::GetInstance().m_logLevel = 1;
}

TEST_F(GuiControllerTest, AboutStaysUntilOpenAndSuspendEndIt) {
    build();
    serviceControler& model = probe->model();
    // This state selects the wizard, so that About has to take the place of another window.
    model.currentState = serviceControler::wyxStatNotAttached;
    controller->run();
    ASSERT_EQ(probe->activeDialog(), &probe->wizard());
    probe->wizard().showDialog();
    probe->menu().m_aboutAction->trigger();
    EXPECT_EQ(probe->statusPage(), "pageAbout");
    EXPECT_FALSE(probe->wizard().isVisible());
    EXPECT_TRUE(probe->statusWindow().isVisible());
    EXPECT_EQ(probe->activeDialog(), &probe->statusWindow());
    // A further pass would choose the wizard for this state; the about flag is what holds the
    // status window and its page.
    controller->run();
    EXPECT_EQ(probe->activeDialog(), &probe->statusWindow());
    EXPECT_EQ(probe->statusPage(), "pageAbout");

    // Open clears the flag, and the pass after it goes back to the window of the state.
    probe->menu().m_openAction->trigger();
    EXPECT_FALSE(probe->aboutShown());
    controller->run();
    EXPECT_EQ(probe->activeDialog(), &probe->wizard());

    bool suspended = false;
    QObject::connect(&model, &serviceControler::setSuspendRequestSignal, [&](bool on) { suspended = on; });
    // The flag is set by hand here, as the test needs only to see that Suspend clears it while
    // sending its request.
    probe->aboutShown() = true;
    probe->menu().m_suspendAction->trigger();
    EXPECT_TRUE(suspended);
    EXPECT_FALSE(probe->aboutShown());
}

// A left click on the tray icon opens the window of the state, as the
// menu's Open does; the other activations leave the windows alone.
TEST_F(GuiControllerTest, ALeftClickOnTheIconOpensTheWindowOfTheState) {
    build();
    serviceControler& model = probe->model();
    // One state for each of the two windows with the left click, then two other kinds of
    // activation that must open nothing.
    const struct {
        serviceControler::WYXStat state;
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    } cases[] = {
        {serviceControler::wyxStatConnected, QSystemTrayIcon::Trigger, true},
        {serviceControler::wyxStatNotAttached, QSystemTrayIcon::Trigger, true},
        {serviceControler::wyxStatConnected, QSystemTrayIcon::Context, false},
        {serviceControler::wyxStatConnected, QSystemTrayIcon::MiddleClick, false},
    };
    for (const auto& c : cases) {
        model.currentState = c.state;
        controller->run();
        // Both windows are hidden after the pass has chosen one, so whatever is visible afterwards
        // was opened by the activation.
        probe->statusWindow().hide();
        probe->wizard().hide();
        emit probe->trayIcon().activated(c.reason);
        // The activation must not change which window is active, whether or not it opens it.
        WYXMainDialog* shown = probe->activeDialog();
        WYXMainDialog* expected = &probe->wizard();
        if (c.state == serviceControler::wyxStatConnected) expected = &probe->statusWindow();
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(shown->isVisible(), c.opens) << c.state << " " << c.reason;
    }
}

TEST_F(GuiControllerTest, AVanishedFileRevealsItsNearestFolder) {
    // Points the session bus at a socket that does not exist, so no file manager of the machine
    // running the test can answer the request to reveal the file.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folders.dir() / "no-bus").c_str(), 1);
    build();
    UrlRecorder urls;
    const QString kept = QString::fromStdString(folders.dir() / "sync/kept");
    ASSERT_TRUE(QDir().mkpath(kept));
    // Neither the file nor "deeper" nor "gone" exists, so the search climbs to "kept", the nearest
    // folder that does. That folder becomes the item to reveal, and the fallback opens the one
    // holding it, "sync".
    emit probe->popupManager().fileChangePopupClicked(kept + "/gone/deeper/file.txt");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without a file-manager service the folder holding the revealed item opens.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(folders.dir() / "sync"))});
}

TEST_F(GuiControllerTest, FoldersAreRefreshedOnlyForCumuloAndOnlyForAFullList) {
    build();
    serviceControler& model = probe->model();
    int requests = 0;
    int clears = 0;
    QObject::connect(&model, &serviceControler::getFoldersForRefreshRequestSignal, [&] { ++requests; });
    QObject::connect(&probe->fileStatus(), &FileStatusContainer::fileStatusClearSignal, [&] { ++clears; });
    // First without a server type, then with a portal but the sync folder not enabled: neither
    // call may ask the agent for folders.
    controller->refreshFolders();
    model.params["serverType"] = "portal";
    controller->refreshFolders();
    EXPECT_EQ(requests, 0);
    model.cloudSyncStatus->m_enabled = true;
    controller->refreshFolders();
    EXPECT_EQ(requests, 1);

    // An empty answer leaves the known file statuses alone; a list with a folder in it clears them
    // once.
    emit model.getFoldersForRefreshResponseSignal({});
    EXPECT_EQ(clears, 0);
    emit model.getFoldersForRefreshResponseSignal({"/home/u/Cumulo"});
    EXPECT_EQ(clears, 1);
}

TEST_F(GuiControllerTest, TitlesFollowTheProductNameOnceKnown) {
    // QSettings keeps the store it first opened for the whole process, so a
    // name stored by an earlier test of this process would still be there.
    QSettings().remove("productName");
    build();
    EXPECT_TRUE(probe->statusWindow().windowTitle().isEmpty());
    // Nothing tells the windows about the new name directly: a timer reads the setting, hence the
    // wait.
    probe->settings().setValue("productName", "Acme Backup");
    ASSERT_TRUE(waitUntil([&] { return probe->statusWindow().windowTitle() == "Acme Backup"; }));
    EXPECT_EQ(probe->wizard().windowTitle(), "Acme Backup");
}

// The sign-out question carries the product's name the windows carry, also
// while the agent's report names none: never the program's name.
TEST_F(GuiControllerTest, TheSignOutQuestionIsTitledWithTheProductsName) {
    QSettings().remove("productName");
    // This report leaves the product name out, so the title of the question has to come from the
    // stored setting.
    startAgent(withValues(kConnectedPortalReport, {{"loginDevName", "portal.test"}}));
    build();
    probe->settings().setValue("productName", "Acme Backup");
    ASSERT_TRUE(waitUntil([&] { return probe->statusWindow().windowTitle() == "Acme Backup"; }));
    // The starting value tells a box that was not opened from one with an empty title.
    QString title = "no question";
    answerNextBox(QMessageBox::No, [&](QMessageBox* box) { title = box->windowTitle(); });
    probe->menu().m_signoutAction->trigger();
    EXPECT_EQ(title, "Acme Backup");
}

// Windows retranslated for a new language keep the product's name: the
// window manager would show the program's name for an empty title.
TEST_F(GuiControllerTest, TitlesKeepTheProductNameThroughALanguageChange) {
    QSettings().remove("productName");
    build();
    probe->settings().setValue("productName", "Acme Backup");
    ASSERT_TRUE(waitUntil([&] { return probe->wizard().windowTitle() == "Acme Backup"; }));
    // Called directly in place of a change of language; it sets the windows' texts again, and the
    // titles must come through unchanged.
    controller->onTranslatorChanged();
    EXPECT_EQ(probe->wizard().windowTitle(), "Acme Backup");
    EXPECT_EQ(probe->statusWindow().windowTitle(), "Acme Backup");
}

TEST_F(GuiControllerTest, ALanguageChangeRetranslatesEveryWindow) {
    build();
    RecordingOsNotifications* main = notifiers.last();
    ASSERT_NE(main, nullptr);
    // A text no translation would give, so the right label afterwards proves that it was set again
    // and not merely left over.
    probe->menu().m_openAction->setText("stale");
    controller->onTranslatorChanged();
    EXPECT_EQ(probe->menu().m_openAction->text(), "&Open...");
    EXPECT_TRUE(main->calls.contains("retranslate 0"));
    QStringList titles;
    for (const ContextMenuAction* action : probe->contextMenu().getActions()) titles << action->getTitle();
    EXPECT_EQ(titles.first(), "Sync error");
    EXPECT_EQ(titles.last(), "Version history");
}

// The about page through the controller against the built zovra-agent.
class GuiControllerAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both read the tests' release file: the tray once per process,
        // maybe in an earlier test.
        agent.start({}, {{Paths::envName(PathId::OsRelease), Paths::get(PathId::OsRelease)}});
        // A first connection shows that the agent is answering before the controller is built, so
        // a slow start is reported here with the agent's output.
        AAPITestClient ready;
        ASSERT_TRUE(agent.connect(ready)) << agent.output();
        Paths::setOverride(PathId::ApiSocket, agent.socketPath());
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        ServiceMsgHandler::setInstance(&listener);
    }
    void TearDown() override {
        // The controller goes while the listener and the path overrides are still in place. The
        // agent is a member and outlives this method, so the controller does not lose its agent
        // while it shuts down.
        controller.reset();
        ServiceMsgHandler::setInstance(nullptr);
        Paths::clearOverrides();
    }
    // Gives the body of the agent's answer, or an empty string if the connection or the request
    // fails. Callers have to check for the empty string before they parse it.
    std::string read(const std::string& path) {
        AAPITestClient client;
        AAPITestResponse response;
        if (!agent.connect(client) || !client.request(AAPI_GET, path, "", response)) return std::string();
        return response.body;
    }

    TrayTestFolders folders;
    // Must stay above the agent, which is built from it: members are made in the order of their
    // declaration, and the folder then also outlives the process that uses it.
    TempDir temp;
    agenttest::AgentProcess agent{temp};
    NotifierSeam notifiers;
    ServiceMsgHandler listener;
    std::unique_ptr<GuiController> controller;
};

TEST_F(GuiControllerAgentTest, TheAboutPageNamesTheAgentsSystem) {
    controller = std::make_unique<GuiController>(true);
    GuiControllerProbe probe(*controller);
    // The about page shows what the agent has reported, so the first status has to arrive before
    // the page is opened.
    ASSERT_TRUE(waitUntil([&] { return probe.model().haveStatus; })) << agent.output();
    emit probe.menu().aboutActionSignal();
    EXPECT_TRUE(probe.statusWindow().isVisible());
    EXPECT_EQ(probe.statusPage(), "pageAbout");
    // The expected name is asked of the agent itself, so the check holds on whatever system the
    // test runs.
    const std::string answer = read("/status/agent/details/osName");
    ASSERT_FALSE(answer.empty()) << agent.output();
    auto* os = probe.statusWindow().findChild<QLabel*>("labelOS");
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->text().toStdString(), "Operating System: " + std::string(DataSet::fromXML(answer).value()));
    // Set for the picture and taken back below, as the application object is shared with the other
    // tests of the process.
    qApp->setStyleSheet(mainStyleSheet());
    std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    EXPECT_TRUE(probe.statusWindow().grab().save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) +
                                                 "/GuiControllerAgentTest.TheAboutPageNamesTheAgentsSystem.png"));
    qApp->setStyleSheet(QString());
}

// The portal with its account, the agent, the controller with its probe and helpers such as
// onPage(), show() and trayLog() come from the base class.
class WizardAgentTest : public WizardAgentFixture {};

// With the cloud backup service and no backup folder on the portal yet, the
// wizard goes on to the welcome and the backup set-up pages: the files text
// weighs the selection against the account's quota, a folder added on the
// files page shows in it at its next refresh, and All Done makes the backup
// folder with a key the agent keeps.
TEST_F(WizardAgentTest, TheBackupIsSetUpFromTheWizardsPagesAgainstTheAccountsQuota) {
    // A portal version in full: the agent asks an older portal (or one it
    // cannot read) nothing about a folder it has not attached.
    alice.login = {{"services", TestPortal::Account::subscriptions({"Cloud Backup"})}, {"portalVersion", "10.2.0"}};
    portal.account(alice);
    // 107374182400 is 100 times 1024 to the third power and 45097156608 is 42 times that, which
    // gives the 42% expected below.
    portal.command({{"cmd", "quota"}, {"user", "alice"}, {"accountQuota", "107374182400"},
                    {"currentOthersUsage", "45097156608"}});
    portal.command({{"cmd", "folder"}, {"device", alice.device},
                    {"folder", JsonValue::Object{{"missing", true}, {"policy", "Optional"}}}});
    const std::filesystem::path chosen = std::filesystem::path(temp.path()) / "Reports";
    std::filesystem::create_directories(chosen);
    // 300000 bytes are less than a thousandth of a percent of the quota, so selecting the folder
    // does not move the rounded percentage.
    std::ofstream(chosen / "q4.txt") << std::string(300000, 'r');
    qApp->setStyleSheet(mainStyleSheet());

    // A fatal failure inside a helper returns from the helper alone; the macro makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(signInFromTheWizard());
    const Ui_WYXWizard& ui = probe->wizard().form();
    ASSERT_TRUE(onPage("pageWelcome"));
    EXPECT_EQ(ui.pushButtonWelcomNext->text(), "Continue");
    EXPECT_FALSE(ui.widgetWelcomeBackup->isHidden());
    screenshot("Welcome");
    // On once the agent has learnt that the portal keeps no backup folder
    // for it: the set-up page offers the encryption choice for a new one.
    ASSERT_TRUE(waitUntil([&] { return probe->model().getParam("BackupConfStatus", false) == "NoFolder"; }, 120000))
        << modelState() << "\n" << agent.output();
    ui.pushButtonWelcomNext->click();

    ASSERT_TRUE(onPage("pageBackupSetup"));
    const auto filesText = [&] { return ui.labelSelectFilesText->text(); };
    ASSERT_TRUE(waitUntil([&] { return filesText() == "No files are selected for backup."; }, 120000))
        << filesText().toStdString() << " in state " << modelState() << "\n" << trayLog();
    EXPECT_FALSE(ui.widgetEncryption->isHidden()) << "the portal has no folder yet";
    screenshot("BackupSetup");

    // The schedule and the file selection are HTML pages in a web view inside this modal. The test
    // drives them by running scripts in the page, and js() gives the script's result as text.
    WYXModalInteractive& modal = probe->wizard().interactiveModal();
    QWebView* view = modal.findChild<QWebView*>("webView");
    ASSERT_NE(view, nullptr);
    const auto js = [view](const QString& script) {
        return view->page()->mainFrame()->evaluateJavaScript(script).toString();
    };
    // Without backup settings yet the computer backs up when asked; "Every
    // day" at a time is saved as the agent's daily window and read back as
    // a whole sentence.
    const auto scheduleText = [&] { return ui.labelScheduleText->text(); };
    ASSERT_TRUE(waitUntil([&] { return scheduleText() == "Backup will occur manually"; }, 60000))
        << scheduleText().toStdString() << "\n" << trayLog();
    ui.pushButtonSchedule->click();
    // Until the page's own script has run there is no trayPages, and naming it would be a script
    // error. The typeof check yields an empty string instead, and the wait goes on.
    ASSERT_TRUE(waitUntil(
        [&] { return modal.isOpened() && js("typeof trayPages === 'object' ? trayPages.shown() : ''") == "schedule"; },
        60000));
    js("document.getElementById('scheduleMode').value = 'daily';"
       "document.getElementById('scheduleHour').value = '21';"
       "document.getElementById('scheduleMinute').value = '05';"
       "document.getElementById('scheduleSave').click()");
    // A saved page closes the modal. If it stays open, the page's own text is printed, since that
    // is where it would say why.
    ASSERT_TRUE(waitUntil([&] { return !modal.isOpened(); })) << js("document.body.innerText").toStdString();
    // The text changes after the setting has gone to the agent and come back: 21 and 05 are read
    // back as 09:05 PM.
    ASSERT_TRUE(waitUntil([&] { return scheduleText() == "Backup will occur every day at 09:05 PM"; }, 60000))
        << scheduleText().toStdString() << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_EQ(trayLog().find("failed to parse dataSet"), std::string::npos) << trayLog();
    screenshot("BackupSetupSchedule");

    ui.pushButtonSelectFolders->click();
    ASSERT_TRUE(waitUntil(
        [&] { return modal.isOpened() && js("typeof trayPages === 'object' ? trayPages.shown() : ''") == "backupFiles"; },
        60000));
    // Set up before the click, because the file dialog blocks the script that opens it. The
    // callback moves the dialog to the test's folder before the button is pressed.
    ModalDriver::answerNext("Choose", [&](QWidget* widget) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget)) dialog->setDirectory(QString::fromStdString(chosen));
    });
    js("document.getElementById('backupFilesAdd').click()");
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('backupFolders').textContent") == chosen.c_str(); }))
        << js("document.body.innerText").toStdString();
    EXPECT_TRUE(modal.grab().save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) + "/WizardAgentTest.BackupFiles.png"));
    js("document.getElementById('backupFilesSave').click()");
    ASSERT_TRUE(waitUntil([&] { return !modal.isOpened(); })) << js("document.body.innerText").toStdString();

    // 42 GiB of others and the folder's bytes of 100 GiB.
    ASSERT_TRUE(waitUntil([&] { return filesText() == "You will use 42% of your 100GB quota"; }, 120000))
        << filesText().toStdString() << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_EQ(ui.frameSelectFilesStatus->property("GeneralLastResult").toInt(), 1);
    screenshot("BackupSetupWithFiles");

    // The mark limits the later search to what reaches the portal after the click.
    const int since = portal.mark();
    ASSERT_TRUE(ui.pushButtonSetupBackup->isEnabled());
    ui.pushButtonSetupBackup->click();
    const auto created = [&] { return folderCreationSince(portal, alice, since); };
    ASSERT_TRUE(waitUntil([&] { return !created().empty(); }, 120000)) << trayLog() << "\n" << agent.output();
    // The choice of encryption must reach the portal with the request that creates the folder.
    EXPECT_NE(created().find("RecoverableKeyEncryption"), std::string::npos) << created();
    // The agent stores the end of the set-up first; the tray learns of it with a later status and
    // then changes to the status window.
    EXPECT_TRUE(waitUntil([&] { return show("/config/agent/setupWizardStatus") == "finished"; }, 120000))
        << modelState() << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_TRUE(waitUntil([&] { return probe->activeDialog() == &probe->statusWindow(); }, 60000));

    // The folder is included in the selection set's tree.
    AAPITestClient reader;
    ASSERT_TRUE(agent.connect(reader));
    const DataSet policy = agenttest::apiGet(reader, "/config/cloudbackup/backupPolicy");
    ASSERT_NE(policy, DataSet::NullDataSet) << agent.output();
    // The element of a list whose "name" is that text.
    const auto named = [](const DataSet& list, const std::string& name) {
        if (list != DataSet::NullDataSet)
            for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
                if (name == (*it).getAttributeNoThrow("name").value("")) return *it;
        return DataSet::NullDataSet;
    };
    const DataSet set = named(policy.getAttributeNoThrow("includeSets"), "All File Types");
    ASSERT_NE(set, DataSet::NullDataSet) << DataSet::toXML(policy);
    DataSet entry = set.getAttributeNoThrow("directoryTree");
    // The tree starts at "root" and has one level for each part of the path: a folder
    // /tmp/t1/Reports is looked up as root, tmp, t1, Reports. relative_path() drops the leading
    // slash, which would otherwise count as a part.
    std::vector<std::string> names{"root"};
    for (const auto& part : chosen.relative_path()) names.push_back(part.string());
    for (const std::string& name : names) {
        // Goes one level down per name, so a failure tells at which part of the path the tree
        // ends.
        entry = named(entry.getAttributeNoThrow("children"), name);
        ASSERT_NE(entry, DataSet::NullDataSet) << "no " << name << " in " << DataSet::toXML(set);
    }
    EXPECT_TRUE(entry.getAttributeNoThrow("isIncluded").boolValue(false)) << DataSet::toXML(set);
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/mode"), "window");
    // The time entered on the web page, as the agent keeps it: 24 hours with seconds.
    EXPECT_EQ(show("/config/cloudbackup/scheduleTopic/schedule/window/start"), "21:05:00");

    const std::string log = trayLog();
    // Checked at the end, when the log covers the sign-in and the whole set-up.
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    qApp->setStyleSheet(QString());
}

// A computer that takes the place of one of the user's on the portal: the
// wizard lists the portal's two candidates, signs in for the chosen one
// once the user has confirmed, and offers the restore of what it backed up.
TEST_F(WizardAgentTest, AReplacementIsConfirmedAndOfferedTheRestore) {
    // The page's list shows the hostname and carries the deviceUID as the item's data, so the test
    // picks "desktop" by finding 102.
    alice.devices = {JsonValue::Object{{"deviceName", "bob-laptop"}, {"deviceUID", 101}, {"hostname", "laptop"}},
                     JsonValue::Object{{"deviceName", "bob-desktop"}, {"deviceUID", 102}, {"hostname", "desktop"}}};
    alice.login["services"] = TestPortal::Account::subscriptions({"Cloud Backup"});
    portal.account(alice);
    qApp->setStyleSheet(mainStyleSheet());

    ASSERT_NO_FATAL_FAILURE(signInFromTheWizard());
    const Ui_WYXWizard& ui = probe->wizard().form();
    ASSERT_TRUE(onPage("pageReplacementActivating"));
    ASSERT_TRUE(waitUntil([&] { return ui.cmbReplaceWithComputer->count() == 2; })) << trayLog();
    // findData() gives -1 when no item carries the value, hence the check before the index is
    // used.
    const int desktop = ui.cmbReplaceWithComputer->findData("102");
    ASSERT_GE(desktop, 0);
    EXPECT_EQ(ui.cmbReplaceWithComputer->itemText(desktop), "desktop");
    screenshot("Replacement");

    ui.radioReplaceComputer->click();
    ui.cmbReplaceWithComputer->setCurrentIndex(desktop);
    const int since = portal.mark();
    // The confirmation opens inside the click on Continue and blocks it, so its answer has to be
    // arranged beforehand.
    ModalDriver::answerNext("pushButtonReplaceOk");
    ui.pushButtonActivatingContinue->click();
    // The choice counts as passed on when a request for the user after the mark has the chosen
    // device's number in its body.
    const auto replacing = [&] {
        for (const JsonValue& entry : portal.log({{"kind", "request"}, {"path", "/users/alice"}}, since))
            if (entry.get("body", "").find("102") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(replacing, 120000)) << trayLog() << "\n" << agent.output();

    // Nothing of the replaced computer's is backed up on the test portal.
    ASSERT_TRUE(onPage("pageBeforeRestore"));
    ASSERT_TRUE(waitUntil([&] { return ui.labelThisComputerHas->text() == "This computer has no backed up files."; },
                          120000))
        << ui.labelThisComputerHas->text().toStdString() << " in state " << modelState();
    EXPECT_FALSE(ui.pushButtonContinueToRestore->isEnabled());
    screenshot("RestoreOffer");
    // With nothing to restore, skipping is the way on. The agent must have stored the new step
    // too, so that the set-up can go on from there.
    ui.pushButtonSkipRestore->click();
    ASSERT_TRUE(onPage("pageBackupSetup"));
    EXPECT_EQ(show("/config/agent/setupWizardStatus"), "backupSetup");
    qApp->setStyleSheet(QString());
}

// The agent wants the user to sign in again: the wizard's re-authentication
// page checks the portal's server, says why a check failed, and once a
// check reaches the server the user signs in anew.
TEST_F(WizardAgentTest, TheReAuthenticationPageChecksTheServerUntilItAnswers) {
    // Puts the agent into the mode in which it wants a new sign-in at the given server, and
    // returns the HTTP status of the request.
    const auto requireSignIn = [&](const std::string& server) {
        return agenttest::apiPut(client, "/config/cloudsync/reAuthenticationRequiredMode",
                                 "<obj class=\"ReAuthenticationRequiredMode\"><att id=\"serverName\"><val>" + server +
                                     "</val></att><att id=\"authenticationRequired\"><val>true</val></att></obj>");
    };
    // A name the portal's name server does not know.
    ASSERT_EQ(200, requireSignIn("gone.test"));
    qApp->setStyleSheet(mainStyleSheet());
    controller = std::make_unique<GuiController>(true);
    probe = std::make_unique<GuiControllerProbe>(*controller);
    const Ui_WYXWizard& ui = probe->wizard().form();
    ASSERT_TRUE(onPage("pageReAuthenticationRequired"));
    ASSERT_TRUE(waitUntil([&] { return !ui.labelReAuthenticationRequiredErrorStatus->text().isEmpty(); }, 120000))
        << modelState() << "\n" << trayLog() << "\n" << agent.output();
    // Only the beginning is compared, as the reason after it depends on how the lookup of the name
    // failed.
    EXPECT_TRUE(ui.labelReAuthenticationRequiredErrorStatus->text().startsWith("Error: "))
        << ui.labelReAuthenticationRequiredErrorStatus->text().toStdString();
    screenshot("ReAuthentication");

    // The same mode with a name the test network does know: now the retry can succeed.
    ASSERT_EQ(200, requireSignIn(AgentPortal::kName));
    const int since = portal.mark();
    ui.pushButtonReAuthenticationRequiredRetry->click();
    ASSERT_TRUE(onPage("pageSignin"));
    // The sign-in page alone does not prove that a check was made; a request logged since the mark
    // does.
    EXPECT_FALSE(portal.log({{"kind", "request"}}, since).empty()) << "the check did not reach the portal";
    qApp->setStyleSheet(QString());
}

TEST_F(WizardAgentTest, AFreshAgentIsSignedInFromTheWizardUntilItHasFinished) {
    ASSERT_NO_FATAL_FAILURE(signInFromTheWizard());

    // Without a backup service there is nothing to set up once connected.
    ASSERT_TRUE(waitUntil([&] { return show("/config/agent/setupWizardStatus") == "finished"; }, 120000))
        << show("/config/agent/setupWizardStatus") << " in state " << probe->model().currentState << " "
        << probe->model().getParam("connected", false).toStdString() << ", backup "
        << probe->model().getParam("CloudBackupService", false).toStdString() << " "
        << probe->model().fileLevelStatus->m_enabled << "\n" << trayLog() << "\n" << agent.output();
    EXPECT_TRUE(waitUntil([&] { return probe->activeDialog() == &probe->statusWindow(); }, 60000));
    // The parameter is compared too, because the window alone would also be the status window in
    // other states.
    EXPECT_EQ(probe->model().getParam("connected", false), "Connected");
    const std::string log = trayLog();
    // Trace lines show that the log is written in full detail, which gives the search for the
    // password below its worth: an empty log would pass it as well.
    EXPECT_NE(log.find("[LogPriorityTrace]"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

}  // namespace

namespace {

// A portal behind a self-signed certificate: the server check stops at the
// certificate page; Trust checks again, trusting it, and the sign-in goes
// on to the end over the trusted link.
TEST_F(WizardAgentTest, ASelfSignedPortalIsTrustedFromTheCertificatePage) {
    // Taken before the portal opens its self-signed port, so the log from here on holds each
    // handshake on it.
    const int listening = portal.mark();
    link->serve(AgentPortal::kName, portal.listen(TestPortal::Cert::SelfSigned));
    controller = std::make_unique<GuiController>(true);
    probe = std::make_unique<GuiControllerProbe>(*controller);
    const Ui_WYXWizard& ui = probe->wizard().form();
    ASSERT_TRUE(onPage("pageChooseServer"));
    ASSERT_TRUE(waitUntil([&] { return ui.pushButtonChooseServer->isEnabled(); })) << "not an administrator";
    ui.lineEditChooseServer->setText(AgentPortal::kName);
    // setText() marks the field as unmodified; this makes the name count as typed by the user.
    ui.lineEditChooseServer->setModified(true);
    ui.pushButtonChooseServer->click();

    WYXModalInteractive& modal = probe->wizard().interactiveModal();
    QWebView* view = modal.findChild<QWebView*>("webView");
    ASSERT_NE(view, nullptr);
    const auto js = [view](const QString& script) {
        return view->page()->mainFrame()->evaluateJavaScript(script).toString();
    };
    ASSERT_TRUE(waitUntil(
        [&] { return modal.isOpened() && js("typeof trayPages === 'object' ? trayPages.shown() : ''") == "certError"; },
        120000))
        << modelState() << "\n" << trayLog() << "\n" << agent.output();
    ASSERT_TRUE(waitUntil([&] { return js("document.getElementById('certRc').textContent") == "The certificate is self-signed"; }))
        << js("document.body.innerText").toStdString();
    EXPECT_EQ(probe->model().currentState, serviceControler::wyxStatUntrustedSSOConnect);
    EXPECT_TRUE(modal.grab().save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) + "/WizardAgentTest.Certificate.png"));
    // No handshake may have succeeded so far: the agent has to break off at the certificate until
    // the user decides.
    EXPECT_TRUE(portal.log({{"kind", "handshake"}, {"ok", true}}, listening).empty()) << "trusted before Trust";

    // The page passes the decision to the tray, which repeats the server check; reaching the
    // sign-in page means that this second check went through.
    js("document.getElementById('certTrust').click()");
    ASSERT_TRUE(onPage("pageSignin"));
    EXPECT_TRUE(probe->model().serverConnection.m_trustCertificate);
    // The same query from the same mark now has a result, so the success belongs to the check made
    // after Trust.
    EXPECT_FALSE(portal.log({{"kind", "handshake"}, {"ok", true}}, listening).empty()) << "the check did not trust it";

    const int since = portal.mark();
    ui.lineEditSigninUsername->setText("alice");
    ui.lineEditSigninPassword->setText(kPassword);
    ui.pushButtonSignin->click();
    // waitFor() throws if the request does not come in time, so the macro reports a sign-in that
    // did not get over the trusted link.
    EXPECT_NO_THROW(portal.waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/users/alice"}}, 1, 120, since))
        << agent.output();
    EXPECT_TRUE(waitUntil([&] { return show("/config/agent/setupWizardStatus") == "finished"; }, 120000))
        << modelState() << "\n" << trayLog() << "\n" << agent.output();
}

}  // namespace
