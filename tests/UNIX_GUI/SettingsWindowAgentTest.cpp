// The Settings and Restore windows of the shell command, in process, on the
// built zovra-agent and its built pages: what a user reads is taken from
// the window's own web view (QtWebKit), so a page whose scripts that engine
// does not run fails here even when browsers show it. Screenshots of the
// windows go to Testing/artefacts.
#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <filesystem>

namespace {

class SettingsWindowAgentTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        stopModelConnection();
        realAgent.start();
        ASSERT_TRUE(realAgent.connect(client)) << realAgent.output();
        Paths::setOverride(PathId::ApiSocket, realAgent.socketPath());
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    }
    void TearDown() override {
        client.disconnect();
        realAgent.terminate();
        TrayModelFixture::TearDown();
    }
    static QWebFrame* frame(const CmdShowDialog& command) { return command.dialog()->webView()->page()->mainFrame(); }
    static QString textOf(const CmdShowDialog& command, const QString& selector) {
        return frame(command)->findFirstElement(selector).toPlainText();
    }
    // Waits until the window shows its page with these elements filled in.
    static bool filled(const CmdShowDialog& command, const QStringList& selectors) {
        return waitUntil(
            [&] {
                if (!command.dialog() || !command.dialog()->isVisible()) return false;
                for (const QString& selector : selectors) {
                    const QString text = textOf(command, selector);
                    if (text.isEmpty() || text.contains(QStringLiteral("…"))) return false;
                }
                return true;
            },
            60000);
    }
    static void screenshot(const CmdShowDialog& command, const std::string& name) {
        command.dialog()->webView()->grab().save(
            QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR) + "/SettingsWindowAgentTest." + name + ".png"));
    }

    TempDir agentDir;
    agenttest::AgentProcess realAgent{agentDir};
    AAPITestClient client;
};

TEST_F(SettingsWindowAgentTest, TheSettingsWindowShowsTheAgentsValuesAndSaves) {
    CmdShowDialog command(SettingsDialog::DialogTypeSettings);
    const QStringList values = {"#version", "#hostname", "#httpPort", "#portal", "#connection", "#backup",
                                "#lastBackup", "#nextBackup"};
    const bool shown = filled(command, values);
    if (command.dialog()) screenshot(command, "Settings");
    ASSERT_TRUE(shown) << (command.dialog() ? frame(command)->toPlainText().toStdString() : "no window")
                       << realAgent.output();
    const std::string port = agenttest::apiGet(client, "/status/agent/httpServer/port").value("");
    EXPECT_EQ(textOf(command, "#version").toStdString(),
              agenttest::apiGet(client, "/status/agent/details/softwareVersion").value(""));
    EXPECT_EQ(textOf(command, "#hostname").toStdString(),
              agenttest::apiGet(client, "/status/agent/hostname").value(""));
    EXPECT_EQ(textOf(command, "#httpPort").toStdString(), port);
    EXPECT_TRUE(frame(command)->findFirstElement("#tab-status").classes().contains("shown"));
    EXPECT_EQ(textOf(command, "#state"), "");

    // The Settings tab, as a user opens it, loads and saves.
    frame(command)->evaluateJavaScript("document.getElementById('nav-settings').click()");
    ASSERT_TRUE(waitUntil([&] { return frame(command)->evaluateJavaScript("document.getElementById('save').disabled")
                                           .toBool() == false; },
                          60000))
        << frame(command)->toPlainText().toStdString();
    EXPECT_EQ(frame(command)->evaluateJavaScript("document.getElementById('keepDays').value").toString(), "10");
    frame(command)->evaluateJavaScript("document.getElementById('keepDays').value = '30';"
                                       "document.getElementById('save').click()");
    ASSERT_TRUE(waitUntil([&] { return textOf(command, "#state") == "Saved"; }, 60000))
        << textOf(command, "#state").toStdString();
    EXPECT_EQ(frame(command)->findFirstElement("#state").attribute("class"), "ok");
    screenshot(command, "SettingsSaved");
    EXPECT_EQ(agenttest::apiGet(client, "/config/logging/general/LogKeepPeriod").value(""), std::string("30"));
}

TEST_F(SettingsWindowAgentTest, TheRestoreWindowOpensTheRestoreTab) {
    CmdShowDialog command(SettingsDialog::DialogTypeRestore);
    ASSERT_TRUE(waitUntil([&] {
        return command.dialog() && command.dialog()->isVisible() &&
               frame(command)->findFirstElement("#tab-restore").classes().contains("shown") &&
               !textOf(command, "#state").isEmpty() && !textOf(command, "#state").endsWith("…");
    }, 60000)) << (command.dialog() ? frame(command)->toPlainText().toStdString() : "no window");
    screenshot(command, "Restore");
    EXPECT_FALSE(frame(command)->findFirstElement("#tab-status").classes().contains("shown"));
    // Without a portal there is no backup to list: the window says why.
    EXPECT_EQ(textOf(command, "#state").toStdString(), "Failed to connect to the Portal");
    EXPECT_EQ(frame(command)->findFirstElement("#state").attribute("class"), "error");
    EXPECT_TRUE(frame(command)->evaluateJavaScript("document.getElementById('restoreStart').disabled").toBool());
}

}  // namespace
