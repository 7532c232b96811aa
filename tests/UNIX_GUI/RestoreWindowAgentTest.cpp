// The Restore window of the shell command, in process, on the built
// zovra-agent backed up to the test portal: in the window's own web view
// (QtWebKit) deleted files are picked in the backup's tree and restored, and
// come back byte for byte where they were. A screenshot of the window goes
// to Testing/artefacts.
#include "tests/UNIX_GUI/RestoreWindowDriver.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/agent/BackupRunFixture.h"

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

    TrayTestFolders folders;
};

TEST_F(RestoreWindowAgentTest, DeletedFilesPickedInTheWindowComeBack) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    ASSERT_EQ(0, ::unlink((docs + "/sub/b.txt").c_str()));
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    Paths::setOverride(PathId::ApiSocket, agent->socketPath());
    Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));

    RestoreWindowDriver window;
    ASSERT_TRUE(window.waitShown());
    ASSERT_TRUE(window.open("docs/")) << window.text().toStdString();
    ASSERT_TRUE(window.open("sub/")) << window.text().toStdString();
    ASSERT_TRUE(window.tick({"b.txt", "gone.txt"})) << window.text().toStdString();
    EXPECT_EQ(window.textOf("#chosen"), "2 chosen: /docs/sub/b.txt, /docs/sub/gone.txt");
    ASSERT_TRUE(window.restore()) << window.text().toStdString() << agent->output();
    window.save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR) + "/RestoreWindowAgentTest.Restored.png"));
    EXPECT_EQ(window.textOf("#state"), "Restore: Completed successfully");
    EXPECT_EQ(window.classOf("#state"), "ok");
    EXPECT_EQ(slurp(docs + "/sub/b.txt"), contents["sub/b.txt"]);
    EXPECT_EQ(slurp(docs + "/sub/gone.txt"), contents["sub/gone.txt"]);
}

}  // namespace
