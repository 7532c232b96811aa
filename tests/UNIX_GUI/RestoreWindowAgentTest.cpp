// The Restore window of the shell command, in process, on the built
// zovra-agent backed up to the test portal: in the window's own web view
// (QtWebKit) deleted files are picked in the backup's tree and restored, and
// come back byte for byte where they were; the window names the product and
// keeps its Restore button in sight at its default size. A screenshot of the
// window goes to Testing/artefacts.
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
    // More files than the window has room for.
    for (int i = 0; i < 30; ++i) put("sub/file-" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/gui/productName", "<val>Acme</val>"));
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    ASSERT_EQ(0, ::unlink((docs + "/sub/b.txt").c_str()));
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    Paths::setOverride(PathId::ApiSocket, agent->socketPath());
    Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));

    RestoreWindowDriver window;
    ASSERT_TRUE(window.waitShown());
    ASSERT_TRUE(window.open("docs/")) << window.text().toStdString();
    // A folder lists what the backup holds in it, never itself.
    ASSERT_TRUE(window.open("sub/")) << window.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return window.names().size() == 32; })) << window.names().join(", ").toStdString();
    EXPECT_FALSE(window.names().contains("sub/")) << window.names().join(", ").toStdString();
    ASSERT_TRUE(window.tick({"b.txt", "gone.txt"})) << window.text().toStdString();
    // Sizes as a person reads them, in the window's own engine.
    EXPECT_EQ(window.run("var sizes = [], rows = document.querySelectorAll('#fileRows tr');"
                         "for (var i = 0; i < rows.length; ++i) {"
                         "  var name = rows[i].cells[1].textContent;"
                         "  if (name === 'b.txt' || name === 'gone.txt') sizes.push(name + ': ' + "
                         "rows[i].cells[2].textContent);"
                         "}"
                         "sizes.join(', ');")
                  .toStdString(),
              "b.txt: 293 KB, gone.txt: 13 bytes");
    window.save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR) + "/RestoreWindowAgentTest.Chosen.png"));
    // The default size on an 800x600 screen.
    EXPECT_EQ(window.windowSize(), QSize(700, 500));
    EXPECT_TRUE(window.inSight("#restoreStart")) << "the Restore button below the fold";
    EXPECT_TRUE(window.inSight("#chosen"));
    EXPECT_EQ(window.textOf("#product"), "Acme");
    EXPECT_EQ(window.textOf("#chosen"), "2 chosen: /docs/sub/b.txt, /docs/sub/gone.txt");
    ASSERT_TRUE(window.restore()) << window.text().toStdString() << agent->output();
    window.save(QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR) + "/RestoreWindowAgentTest.Restored.png"));
    EXPECT_EQ(window.textOf("#state"), "Restore: Completed successfully");
    EXPECT_EQ(window.classOf("#state"), "ok");
    EXPECT_EQ(slurp(docs + "/sub/b.txt"), contents["sub/b.txt"]);
    EXPECT_EQ(slurp(docs + "/sub/gone.txt"), contents["sub/gone.txt"]);
}

}  // namespace
