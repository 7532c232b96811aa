#pragma once
// The tray's frame (GuiController) in process on the built zovra-agent
// signed in to the test portal, and a probe of the controller's members.
#include "UNIX_GUI/tray/DataConnection.h"
#include "UNIX_GUI/tray/GuiController.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/ServiceMsgHandler.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <QStackedWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

// The controller's members, for the tests.
class GuiControllerProbe {
public:
    explicit GuiControllerProbe(GuiController& controller) : c(controller) {}
    serviceControler& model() { return c.m_model; }
    SettingsCache& settings() { return c.m_settings; }
    WYXDialog& statusWindow() { return c.m_statusWindow; }
    WYXWizard& wizard() { return c.m_wizard; }
    WYXMainDialog* activeDialog() { return c.m_activeDialog; }
    // The status window's page; a refresh never selects the about page.
    QStackedWidget* statusPages() { return c.m_statusWindow.findChild<QStackedWidget*>("stackedMain"); }
    QString statusPage() { return statusPages()->currentWidget()->objectName(); }
    void setActiveDialog(WYXMainDialog* dialog) { c.m_activeDialog = dialog; }
    bool& aboutShown() { return c.m_aboutShown; }
    bool& signingOut() { return c.m_signingOut; }
    WYXTrayIcon& trayIcon() { return c.m_trayIcon; }
    WYXMenu& menu() { return c.m_menu; }
    NotificationDispatcher& dispatcher() { return c.m_dispatcher; }
    NotificationManager& notificationManager() { return c.m_notificationManager; }
    WYXPopupManager& popupManager() { return c.m_popupManager; }
    ExecShellComand& shellCommand() { return c.m_shellCommand; }
    FileStatusContainer& fileStatus() { return c.m_fileStatus; }
    ContextMenu& contextMenu() { return c.m_contextMenu; }
    QTimer& refreshFoldersTimer() { return c.m_refreshFoldersTimer; }
    const QList<MainThreadTask*>& tasks() { return c.m_tasks; }

private:
    GuiController& c;
};

// The set-up wizard in the tray's frame against the built zovra-agent and
// the test portal: a fresh agent is signed in from the wizard's pages as a
// user types, and the wizard ends "finished". The tray log is at its most
// talkative level throughout.
class WizardAgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_unique<AgentPortal>(portal);
        agent.usePortal(*link);
        // The share root is the file system's root, as on a user's computer:
        // a folder picked in the dialog is where the selection tree says.
        agent.start({}, {{"ZOVRA_STORAGEDIR", "/"}});
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        alice.user = "alice";
        alice.password = kPassword;
        alice.device = "alice-pc";
        alice.secret = "alice-secret";
        portal.account(alice);
        Paths::setOverride(PathId::ApiSocket, agent.socketPath());
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        DataConnection::DataConnection_callback_closeSessioncallback();
        ServiceMsgHandler::setInstance(&listener);
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityTrace;
        GuiLogger::GetInstance().setWriteToFile();
        std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    }
    void TearDown() override {
        controller.reset();
        ServiceMsgHandler::setInstance(nullptr);
        GuiLogger::GetInstance().closeLogFile();
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityError;
        Paths::clearOverrides();
    }
    // What "zovractl command show" prints for the path.
    std::string show(const std::string& path) {
        ChildProcess::Launch launch;
        launch.argv = {builtPath(ZOVRACTL_BIN), "command", "show", path};
        launch.setEnv["ZOVRA_API_SOCKET"] = agent.socketPath();
        launch.outputFile = folders.dir() / "zovractl.txt";
        std::filesystem::remove(launch.outputFile);
        ChildProcess zovractl(launch);
        zovractl.waitExit(60000);
        std::ifstream in(folders.dir() / "zovractl.txt");
        std::string line;
        std::getline(in, line);
        return line;
    }
    std::string trayLog() const { return agenttest::slurp(folders.dataLocation() + "/trayicon.txt"); }
    // The model's state and the report values that choose it.
    std::string modelState() {
        serviceControler& model = probe->model();
        std::string out = std::to_string(model.currentState);
        for (const char* name : {"connected", "SetupWizardStatus", "CloudBackupService", "BackupConfStatus"})
            out += std::string(" ") + name + "=" + model.getParam(name, false).toStdString();
        return out + " fileLevel=" + std::to_string(model.fileLevelStatus->m_enabled);
    }
    QString page() { return probe->wizard().form().stackedMain->currentWidget()->objectName(); }
    // Waits for the wizard to be the frame's window on that page.
    bool onPage(const QString& name) {
        if (waitUntil([&] { return probe->activeDialog() == &probe->wizard() && page() == name; }, 120000))
            return true;
        ADD_FAILURE() << "on " << page().toStdString() << " in state " << modelState() << "\n"
                      << trayLog() << "\n" << agent.output();
        return false;
    }
    // The path of a screenshot named after the test's suite.
    static std::string artefact(const std::string& name) {
        return builtPath(ZOVRA_ARTEFACTS_DIR) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." + name + ".png";
    }
    void screenshot(const std::string& name) {
        EXPECT_TRUE(probe->wizard().grab().save(
            QString::fromStdString(artefact(name))));
    }

    // The tray's frame from its start to alice's sign-in on the wizard's
    // pages, as she types; call under ASSERT_NO_FATAL_FAILURE.
    void signInFromTheWizard() {
        controller = std::make_unique<GuiController>(true);
        probe = std::make_unique<GuiControllerProbe>(*controller);
        const Ui_WYXWizard& ui = probe->wizard().form();
        ASSERT_TRUE(onPage("pageChooseServer"));
        screenshot("ChooseServer");
        ASSERT_TRUE(waitUntil([&] { return ui.pushButtonChooseServer->isEnabled(); })) << "not an administrator";
        const int since = portal.mark();
        ui.lineEditChooseServer->setText(AgentPortal::kName);
        ui.lineEditChooseServer->setModified(true);
        ui.pushButtonChooseServer->click();

        ASSERT_TRUE(onPage("pageSignin"));
        screenshot("Signin");
        ui.lineEditSigninUsername->setText("alice");
        ui.lineEditSigninPassword->setText(kPassword);
        ui.pushButtonSignin->click();
        EXPECT_NO_THROW(
            portal.waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/users/alice"}}, 1, 120, since))
            << agent.output();
    }

    static constexpr const char* kPassword = "alice-pa55-Secret";
    TrayTestFolders folders;
    TestPortal portal;
    TestPortal::Account alice;
    std::unique_ptr<AgentPortal> link;
    TempDir temp;
    agenttest::AgentProcess agent{temp};
    AAPITestClient client;
    ServiceMsgHandler listener;
    std::unique_ptr<GuiController> controller;
    std::unique_ptr<GuiControllerProbe> probe;
};

