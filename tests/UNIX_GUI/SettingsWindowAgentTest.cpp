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

// What the Settings tab shows for each setting, as a person reads it: the
// chosen entry's text of a list, "on" or "off" for a check box, the text of
// a field.
QString shownSetting(QWebFrame* frame, const QString& id) {
    return frame
        ->evaluateJavaScript("(function (f) { if (f.type === 'checkbox') return f.checked ? 'on' : 'off';"
                             "  if (f.tagName === 'SELECT') return f.selectedIndex < 0 ? '' :"
                             "    f.options[f.selectedIndex].text;"
                             "  return f.value; })(document.getElementById('" +
                             id + "'))")
        .toString();
}

// The settings of the tab, their values on a fresh agent, what the user
// changes each to and the value the agent then holds.
const struct {
    const char* id;
    const char* shownFresh;
    const char* choose;  // the value given to the form's element
    const char* shownAfter;
    const char* path;
    const char* stored;
} kSettings[] = {
    {"language", "English", "de", "Deutsch", "/config/gui/language", "de"},
    {"notifyStart", "off", "true", "on", "/config/agent/showNotifyOnStart", "true"},
    {"notifyEnd", "on", "false", "off", "/config/agent/showNotifyOnEnd", "false"},
    {"notifyFail", "on", "false", "off", "/config/agent/showNotifyOnFail", "false"},
    {"notifySync", "on", "false", "off", "/config/agent/showNotifyOnSync", "false"},
    {"notifySetup", "on", "false", "off", "/config/agent/showNotifyOnCompleteConfiguration", "false"},
    {"iconOverlay", "on", "false", "off", "/config/agent/showIconOverlay", "false"},
    {"proxyMode", "directly", "manual", "through this HTTP proxy", "/config/network/proxy/configurationMode",
     "manual"},
    {"proxyAddress", "", "proxy.test", "proxy.test", "/config/network/proxy/address", "proxy.test"},
    {"proxyPort", "", "3128", "3128", "/config/network/proxy/port", "3128"},
    {"proxyUser", "", "ann", "ann", "/config/network/proxy/username", "ann"},
    {"keepDays", "10", "30", "30", "/config/logging/general/LogKeepPeriod", "30"},
    {"minSeverity", "all events but debugging", "warning", "warnings and errors",
     "/config/logging/general/minSeverity", "warning"},
};

// A person changes every setting the tab offers, saves, and finds each kept
// when the window is opened again; the agent holds and reports the new
// values, a second save keeps the proxy's password that was not typed
// again, and all of it outlasts a restart of the agent.
TEST_F(SettingsWindowAgentTest, EverySettingIsSavedAndShownAgainWhenTheWindowReopens) {
    const auto openSettings = [&](CmdShowDialog& command) {
        // As a person does: the window's first tab has loaded, then the
        // Settings link.
        if (!filled(command, {"#version"})) return false;
        frame(command)->evaluateJavaScript("document.getElementById('nav-settings').click()");
        return waitUntil(
            [&] {
                const QString script = "var save = document.getElementById('save');"
                                       "save && !save.disabled ? 'ready' : 'not yet'";
                return frame(command)->evaluateJavaScript(script).toString() == "ready";
            },
            60000);
    };
    {
        CmdShowDialog command(SettingsDialog::DialogTypeSettings);
        ASSERT_TRUE(openSettings(command)) << textOf(command, "#state").toStdString();
        screenshot(command, "AllSettingsFresh");
        for (const auto& c : kSettings) EXPECT_EQ(shownSetting(frame(command), c.id), c.shownFresh) << c.id;
        EXPECT_FALSE(frame(command)->findFirstElement("#proxyAddress").parent().styleProperty(
                         "display", QWebElement::ComputedStyle) != "none")
            << "the proxy's fields stand out of the way while no proxy is used";

        for (const auto& c : kSettings) {
            const QString set = QString("(function (f) { if (f.type === 'checkbox') f.checked = %2;"
                                        "  else f.value = '%2'; if (f.onchange) f.onchange(); })"
                                        "(document.getElementById('%1'))")
                                    .arg(c.id, c.choose);
            frame(command)->evaluateJavaScript(set);
        }
        frame(command)->evaluateJavaScript("document.getElementById('proxyPassword').value = 'proxy pw'");
        screenshot(command, "AllSettingsChanged");
        frame(command)->evaluateJavaScript("document.getElementById('save').click()");
        ASSERT_TRUE(waitUntil([&] { return textOf(command, "#state") == "Saved"; }, 60000))
            << textOf(command, "#state").toStdString();
        EXPECT_EQ(frame(command)->findFirstElement("#state").attribute("class"), "ok");
    }
    for (const auto& c : kSettings)
        EXPECT_EQ(agenttest::apiGet(client, c.path).value(""), std::string(c.stored)) << c.path;
    EXPECT_NE(agenttest::apiGet(client, "/config/network/proxy/password").value(""), std::string(""));

    // What the tray reads of them in the agent's status report, which the
    // agent renews on its own beat.
    const std::string body =
        "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>statusReport</val></att></obj>";
    std::string reported;
    const bool followed = waitUntil([&] {
        AAPITestResponse response;
        if (!client.request(3, "/status/uiStatusReport", body, response)) return false;
        const DataSet report = DataSet::fromXML(response.body);
        reported = std::string(report.get("GuiLanguage").value("")) + " " + report.get("showNotifyOnStart").value("") +
                   " " + report.get("showNotifyOnEnd").value("");
        return reported == "de true false";
    }, 60000);
    EXPECT_TRUE(followed) << reported;

    CmdShowDialog again(SettingsDialog::DialogTypeSettings);
    const bool reopened = openSettings(again);
    screenshot(again, "AllSettingsReopened");
    ASSERT_TRUE(reopened) << frame(again)->toPlainText().toStdString() << "\n" << frame(again)->url().toString().toStdString();
    for (const auto& c : kSettings) EXPECT_EQ(shownSetting(frame(again), c.id), c.shownAfter) << c.id;
    EXPECT_EQ(shownSetting(frame(again), "proxyPassword"), "") << "a password is never shown";

    frame(again)->evaluateJavaScript("document.getElementById('proxyPort').value = '8080';"
                                     "document.getElementById('save').click()");
    ASSERT_TRUE(waitUntil([&] { return textOf(again, "#state") == "Saved"; }, 60000))
        << textOf(again, "#state").toStdString();
    EXPECT_EQ(agenttest::apiGet(client, "/config/network/proxy/port").value(""), std::string("8080"));
    EXPECT_NE(agenttest::apiGet(client, "/config/network/proxy/password").value(""), std::string(""))
        << "the password not typed again is kept";

    // The agent started again holds every one of them.
    client.disconnect();
    ASSERT_EQ(0, realAgent.terminate()) << realAgent.output();
    realAgent.start();
    ASSERT_TRUE(realAgent.connect(client)) << realAgent.output();
    for (const auto& c : kSettings)
        EXPECT_EQ(std::string(agenttest::apiGet(client, c.path).value("")),
                  c.id == QString("proxyPort") ? "8080" : c.stored)
            << c.path;
    EXPECT_NE(agenttest::apiGet(client, "/config/network/proxy/password").value(""), std::string(""));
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
