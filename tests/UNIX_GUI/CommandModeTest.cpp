/*
 * Checks command mode both inside this process and through runs of the built program. The dialog
 * tests load the tray pages from the fake agent and call `qt_this` from the page's script, with a
 * recording command noting what comes back. The other tests run the program, or use the starter
 * and the show-dialog command directly, and read exit codes, the tray log and the number of GUI
 * sessions requested from the agent. Child runs find their agent through environment variables, so
 * those are set before a child starts.
 */
#include "UNIX_GUI/shellExt/ExecShellComand.h"
#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "UNIX_GUI/shellExt/commands/WYXCmdDialog.h"
#include "UNIX_GUI/shellExt/commands/WYXCommandInterface.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/SourceTree.h"

#include <QFile>
#include <QMessageBox>
#include <QStyle>

#include <signal.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

// A command that only records what its dialog asks of it.
class RecordingCommand : public WYXCommandInterface {
public:
    // The space shows that the path reaches the page's script as it is, without percent-encoding.
    QString getPath() override { return "/home/u/Cloud/a b.txt"; }
    QString getResourceName() override { return "a b.txt"; }
    bool getFolderIsCaching() override { return true; }
    void waitForUserResponse() override { ++waits; }
    // Keeps every call rather than the last one, so a test can tell one close from two.
    void close(CloseReason reason, QString text) override { closes.emplace_back(reason, text); }

    int waits = 0;
    std::vector<std::pair<CloseReason, QString>> closes;
};

class CmdDialogTest : public WebViewFixture {
protected:
    void SetUp() override {
        WebViewFixture::SetUp();
        dialog = std::make_unique<WYXCmdDialog>(&command, &host);
        dialog->setPort(port());
        dialog->setSessionId("S2");
        // Created before a page is loaded, so that next() can catch the end of the first load as
        // well.
        load = std::make_unique<LoadWatch>(dialog->webView()->page());
    }
    void TearDown() override {
        // The watch goes before the dialog because it was made on the dialog's page, and the
        // dialog goes before the base fixture is taken down.
        load.reset();
        dialog.reset();
        WebViewFixture::TearDown();
    }
    QString page(const QString& script) { return js(dialog->webView(), script); }

    RecordingCommand command;
    QWidget host;
    std::unique_ptr<WYXCmdDialog> dialog;
    std::unique_ptr<LoadWatch> load;
};

TEST_F(CmdDialogTest, LoadsTheAgentsTrayPagesHiddenAndGivesThemTheCommand) {
    const struct {
        void (WYXCmdDialog::*loadPage)();
        const char* fragment;
    } cases[] = {{&WYXCmdDialog::loadPageCopyLink, "copyLink"}, {&WYXCmdDialog::loadPageStartSyncMerge, "addToCloudSync"}};
    // One dialog loads both pages in turn. The address carries the session id as a query and the
    // page as a fragment, as in main-tray.html?_zovraSessionId_=S2#copyLink, and loading alone
    // must not show the window.
    for (const auto& c : cases) {
        (dialog.get()->*c.loadPage)();
        ASSERT_TRUE(load->next());
        EXPECT_TRUE(load->lastOk);
        EXPECT_EQ(dialog->webView()->url().toString(),
                  agentPage("main-tray.html?_zovraSessionId_=S2#") + c.fragment);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(page("qt_this.jsGetPath()"), "/home/u/Cloud/a b.txt");
        EXPECT_EQ(page("qt_this.jsGetResourceName()"), "a b.txt");
        EXPECT_EQ(page("String(qt_this.jsGetFolderIsCaching())"), "true");
    }
    EXPECT_EQ(dialog->windowTitle(), "Form");
    EXPECT_EQ(dialog->style()->objectName().toLower(), "fusion");
    EXPECT_EQ(command.waits, 0);

    // Showing is left to the page: its jsShow makes the window visible and puts the command into
    // its wait, which had not been entered until now.
    page("qt_this.jsResize(640, 480); qt_this.jsShow();");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(command.waits, 1);
    EXPECT_EQ(dialog->webView()->size(), QSize(640, 480));

    // The same file name served from another origin must not get `qt_this`, so the command's path
    // and close call stay out of reach of foreign pages.
    other.answer("/main-tray.html", {200, {"Content-Type: text/html"}, "<html><body>elsewhere</body></html>"});
    dialog->webView()->load(QUrl(otherOrigin("/main-tray.html")));
    ASSERT_TRUE(load->next());
    EXPECT_EQ(page("typeof qt_this"), "undefined");
}

// The word is matched with its case: "ok" gives CloseReasonOk with the sent text, but "OK" becomes
// an error whose text is replaced by "Unknown close reason". The empty word is treated the same
// way.
TEST_F(CmdDialogTest, ThePagesReasonWordEndsTheCommand) {
    const struct {
        const char* word;
        const char* sent;
        WYXCommandInterface::CloseReason reason;
        const char* text;
    } cases[] = {
        {"ok", "https://link.example.test/x", WYXCommandInterface::CloseReasonOk, "https://link.example.test/x"},
        {"error", "No link", WYXCommandInterface::CloseReasonError, "No link"},
        {"cancel", "", WYXCommandInterface::CloseReasonCancel, ""},
        {"OK", "https://link.example.test/x", WYXCommandInterface::CloseReasonError, "Unknown close reason"},
        {"", "", WYXCommandInterface::CloseReasonError, "Unknown close reason"},
    };
    dialog->loadPageCopyLink();
    ASSERT_TRUE(load->next());
    for (const auto& c : cases) {
        // Shown again for each case, since the previous close hid the window and the visibility
        // check below would otherwise prove nothing.
        page("qt_this.jsShow()");
        command.closes.clear();
        // Both values land inside single-quoted script strings, so the table must not use quotes
        // or backslashes.
        page(QString("qt_this.jsClose('%1', '%2')").arg(c.word, c.sent));
        ASSERT_EQ(command.closes.size(), 1u) << c.word;
        EXPECT_EQ(command.closes[0].first, c.reason) << c.word;
        EXPECT_EQ(command.closes[0].second.toStdString(), c.text) << c.word;
        EXPECT_FALSE(dialog->isVisible()) << c.word;
    }
}

class CommandModeTest : public WebViewFixture {
protected:
    void SetUp() override {
        WebViewFixture::SetUp();
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        agent->setStatusReport(statusReport({{"httpSrvPort", port()}, {"productName", "Acme"}}).toStdString());
        // Set in this process because children inherit its environment.
        setenv("ZOVRA_INSTALLDIR", Paths::get(PathId::InstallDir).c_str(), 1);
        setenv("ZOVRA_API_SOCKET", (folders.dir() / "api").c_str(), 1);
    }
    // The variables belong to the whole test process, so leaving them set would carry over into
    // later tests.
    void TearDown() override {
        unsetenv("ZOVRA_INSTALLDIR");
        unsetenv("ZOVRA_API_SOCKET");
        WebViewFixture::TearDown();
    }
    // A log that was never written cannot be opened and reads as an empty string, which the test
    // of a bare SHELLEXTCMD relies on.
    QString trayLog() const {
        QFile file(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }
    // Counts the genGUISession requests the agent has seen, a sign from outside of how far a
    // command got.
    size_t sessions() const {
        size_t count = 0;
        for (const FakeAgentRequest& request : agent->requests())
            if (request.path == "/status/device" && request.body.find("genGUISession") != std::string::npos) ++count;
        return count;
    }
};

TEST_F(CommandModeTest, RefusedCommandLinesEndWithOne) {
    // This process's own log must not be the one read.
    GuiLogger::GetInstance().closeLogFile();
    const TrayRun alone = runTray({"SHELLEXTCMD"});
    EXPECT_EQ(alone.exit, 1);
    EXPECT_EQ(trayLog(), "");

    const struct {
        std::vector<std::string> args;
    } cases[] = {{{"shellextcmd", "8", "/x"}}, {{"SHELLEXTCMD", "x"}}};
    for (const auto& c : cases) {
        // Removed before each run, so that the messages found below come from this case and not
        // from the one before.
        QFile::remove(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
        const TrayRun run = runTray(c.args);
        EXPECT_EQ(run.exit, 1) << c.args[1];
        EXPECT_EQ(run.out, "") << c.args[1];
        EXPECT_TRUE(trayLog().contains("appcommand(L74) doBeforeExec() [")) << trayLog().toStdString();
        EXPECT_TRUE(trayLog().contains("]: Command not recognized")) << trayLog().toStdString();
    }
    // A refused command line must end before a session is requested.
    EXPECT_EQ(sessions(), 0u);
}

TEST_F(CommandModeTest, AnotherWindowTypeEndsOnceTheSessionIsThere) {
    const TrayRun run = runTray({"SHELLEXTCMD", "32", "5"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(sessions(), 1u);
}

TEST_F(CommandModeTest, TheStarterRunsOneSettingsChildAtATime) {
    ExecShellComand starter;
    starter.setProgram(QString::fromStdString(builtPath(ZOVRA_TRAY_BIN)));
    int ended = 0;
    QObject::connect(&starter, &ExecShellComand::customActionsAfterEndSignal, [&] { ++ended; });

    starter.executeShellCommand(32, {"0"});
    // Waits until the first child has asked for its session, so that the next start replaces a
    // command that is really running.
    ASSERT_TRUE(waitUntil([&] { return sessions() == 1; }, 60000));
    ASSERT_NE(starter.child(), nullptr);
    const qint64 first = starter.child()->processId();
    EXPECT_EQ(starter.child()->arguments(), (QStringList{"SHELLEXTCMD", "32", "0"}));

    starter.executeShellCommand(32, {"1"});
    EXPECT_EQ(ended, 1);
    // Signal 0 sends nothing and just tests whether the process exists. ESRCH means it is gone and
    // has been reaped, since a zombie would still be found.
    EXPECT_EQ(kill(static_cast<pid_t>(first), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_TRUE(waitUntil([&] { return sessions() == 2; }, 60000));
    EXPECT_EQ(starter.child()->state(), QProcess::Running);

    starter.closeProcessShellComand();
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(starter.child(), nullptr);
    // Closing with no child left must not report an end again, so the count stays at 2.
    starter.closeProcessShellComand();
    EXPECT_EQ(ended, 2);

    // A child that ends by itself is reported once.
    starter.executeShellCommand(32, {"5"});
    ASSERT_TRUE(waitUntil([&] { return ended == 3; }, 60000));
    EXPECT_EQ(starter.child(), nullptr);
    EXPECT_EQ(sessions(), 3u);
}

TEST_F(CommandModeTest, TheShowDialogCommandOpensItsWindowWithItsOwnSession) {
    stopModelConnection();
    // The command runs inside this process, so the socket is given through the path override.
    Paths::setOverride(PathId::ApiSocket, folders.dir() / "api");
    CmdShowDialog command(SettingsDialog::DialogTypeRestore);
    ASSERT_TRUE(waitUntil([&] { return command.dialog() && command.dialog()->isVisible(); }));
    const QString url = command.dialog()->webView()->url().toString();
    // The start and the end are compared separately because the session id between them is
    // generated.
    EXPECT_TRUE(url.startsWith(agentPage("main-agent.html?_zovraSessionId_="))) << url.toStdString();
    EXPECT_TRUE(url.endsWith("#configTab:main:controlpanel&openRestoreWiz=true")) << url.toStdString();
    EXPECT_EQ(command.dialog()->windowTitle(), "Acme Settings");
    EXPECT_EQ(sessions(), 1u);
}

TEST_F(CommandModeTest, WithoutTheAgentTheCommandSaysSoInOneBox) {
    int boxes = 0;
    QString title, text;
    // Set up before the command is created: a modal box stays open until it is answered, and this
    // handler is what presses OK and notes the title and text.
    ModalDriver::answerNext("OK", [&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        ++boxes;
        title = box->windowTitle();
        text = box->text();
    });
    CmdShowDialog command(SettingsDialog::DialogTypeSettings);
    ASSERT_TRUE(waitUntil([&] { return boxes == 1; }, 60000));
    EXPECT_EQ(title, "");
    EXPECT_EQ(text, ": Agent service might be down");
    EXPECT_EQ(command.dialog(), nullptr);
}

}  // namespace
