// The administration page's restore part in headless Chromium against
// zovra-agent backed up to the test portal, opened as the tray's Restore
// window opens it: deleted files are picked in the backup's tree and come
// back byte for byte where they were. tests/agent/restore_page_check.py
// walks the page; screenshots go to Testing/artefacts.
#include "tests/agent/BackupRunFixture.h"
#include "tests/support/JsonValue.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace backuprun;

class RestorePageBrowserTest : public BackupRunFixture {
protected:
    // A session as the tray's windows get one.
    std::string guiSession() {
        AAPITestResponse answer;
        EXPECT_TRUE(client.request(3, "/status/device", command("genGUISession"), answer));
        return DataSet::fromXML(answer.body).value("");
    }
};

TEST_F(RestorePageBrowserTest, DeletedFilesPickedInTheTreeComeBack) {
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    portalHasEncryptedFolder();
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    ASSERT_EQ(0, ::unlink((docs + "/sub/b.txt").c_str()));
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    const std::string session = guiSession();
    ASSERT_FALSE(session.empty());
    const std::string port = apiGet(client, "/status/agent/httpServer/port").value("0");
    const std::string shots = builtPath(ZOVRA_ARTEFACTS_DIR);
    std::filesystem::create_directories(shots);

    int status = -1;
    const std::string out = StringUtils::execCommand(
        {"/usr/bin/python3", sourcePath("tests/agent/restore_page_check.py"), "http://127.0.0.1:" + port, session,
         "docs/sub", "b.txt,gone.txt", temp / "profile", shots},
        &status);
    ASSERT_EQ(status, 0) << out << agent->output();
    const JsonValue seen = JsonValue::parse(out.substr(out.find('{')));
    EXPECT_EQ(seen["crumbs"].asString(), "All backed-up files / docs / sub");
    // Sizes as a person reads them, not counts of bytes.
    EXPECT_EQ(seen["sizes"]["b.txt"].asString(), "293 KB") << seen.dump();
    EXPECT_EQ(seen["sizes"]["gone.txt"].asString(), "13 bytes") << seen.dump();
    EXPECT_EQ(seen["chosen"].asString(), "2 chosen: /docs/sub/b.txt, /docs/sub/gone.txt");
    EXPECT_EQ(seen["state"].asString(), "Restore: Completed successfully");
    EXPECT_EQ(seen["stateClass"].asString(), "ok");
    EXPECT_EQ(seen["consoleErrors"].dump(), "[]");
    EXPECT_EQ(slurp(docs + "/sub/b.txt"), contents["sub/b.txt"]);
    EXPECT_EQ(slurp(docs + "/sub/gone.txt"), contents["sub/gone.txt"]);
    EXPECT_EQ(slurp(docs + "/a.txt"), contents["a.txt"]);
}

}  // namespace
