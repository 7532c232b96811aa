// The Restore window of the shell command, in process, on the built
// zovra-agent backed up to the test portal: in the window's own web view
// (QtWebKit) deleted files are picked in the backup's tree and restored, and
// come back byte for byte where they were. A screenshot of the window goes
// to Testing/artefacts.
#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/agent/BackupRunFixture.h"

#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <filesystem>
#include <string>

namespace {

using namespace backuprun;

class RestoreWindowAgentTest : public BackupRunFixture {
protected:
    void TearDown() override {
        Paths::clearOverrides();
        BackupRunFixture::TearDown();
    }
    static QWebFrame* frame(const CmdShowDialog& command) { return command.dialog()->webView()->page()->mainFrame(); }
    static QString run(const CmdShowDialog& command, const QString& script) {
        return frame(command)->evaluateJavaScript(script).toString();
    }
    // Clicks, as a user does, the link of the restore part's list that reads name.
    static bool open(const CmdShowDialog& command, const QString& name) {
        const QString script = "(function () { var links = document.querySelectorAll('#fileRows a');"
                               "for (var i = 0; i < links.length; ++i) if (links[i].textContent === '" +
                               name + "') { links[i].click(); return 'yes'; } return 'no'; })()";
        return waitUntil([&] { return run(command, script) == "yes"; }, 60000);
    }

    TrayTestFolders folders;
};

TEST_F(RestoreWindowAgentTest, DeletedFilesPickedInTheWindowComeBack) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    ASSERT_EQ(0, ::unlink((docs + "/sub/b.txt").c_str()));
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    Paths::setOverride(PathId::ApiSocket, agent->socketPath());
    Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));

    CmdShowDialog command(SettingsDialog::DialogTypeRestore);
    ASSERT_TRUE(waitUntil([&] { return command.dialog() && command.dialog()->isVisible(); }, 60000));
    ASSERT_TRUE(open(command, "docs/")) << frame(command)->toPlainText().toStdString();
    ASSERT_TRUE(open(command, "sub/")) << frame(command)->toPlainText().toStdString();
    const QString tick = "(function () { var rows = document.querySelectorAll('#fileRows tr'), n = 0;"
                         "for (var i = 0; i < rows.length; ++i) { var name = rows[i].cells[1].textContent;"
                         "if (name === 'b.txt' || name === 'gone.txt') { rows[i].cells[0].firstChild.click(); ++n; } }"
                         "return String(n); })()";
    ASSERT_TRUE(waitUntil([&] { return run(command, tick) == "2"; }, 60000))
        << frame(command)->toPlainText().toStdString();
    EXPECT_EQ(frame(command)->findFirstElement("#chosen").toPlainText(),
              "2 chosen: /docs/sub/b.txt, /docs/sub/gone.txt");
    run(command, "document.getElementById('restoreStart').click()");
    ASSERT_TRUE(waitUntil([&] { return frame(command)->findFirstElement("#state").toPlainText().startsWith("Restore:"); },
                          120000))
        << frame(command)->toPlainText().toStdString() << agent->output();
    command.dialog()->webView()->grab().save(
        QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR) + "/RestoreWindowAgentTest.Restored.png"));
    EXPECT_EQ(frame(command)->findFirstElement("#state").toPlainText(), "Restore: Completed successfully");
    EXPECT_EQ(frame(command)->findFirstElement("#state").attribute("class"), "ok");
    EXPECT_EQ(slurp(docs + "/sub/b.txt"), contents["sub/b.txt"]);
    EXPECT_EQ(slurp(docs + "/sub/gone.txt"), contents["sub/gone.txt"]);
}

}  // namespace
