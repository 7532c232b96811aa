// A person's script around zovractl: each command in a shell pipe with
// pipefail, its exit status read as the script reads it, its words as they
// come out of the pipe; the backup it starts lands at the test portal and
// the restore it asks for puts the files, byte for byte, in a new folder.
#include "tests/agent/BackupRunFixture.h"
#include "tests/cli/ZovractlRunner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace backuprun;

class ZovractlPipeJourneyTest : public BackupRunFixture {
protected:
    // The shell line run by bash with pipefail in the test's folder, "$0"
    // standing for zovractl.
    ZovractlResult script(const std::string& line) {
        return runZovractl({}, agent->socketPath(), "", temp.path(), {"bash", "-c", "set -o pipefail; " + line});
    }
    void signInToPortal() override {
        const ZovractlResult signin = script("\"$0\" signin -u bob -p 'bob password' " +
                                             std::string(AgentPortal::kName) + " | tail -1");
        ASSERT_EQ(signin.exit, 0) << signin.out << signin.err << agent->output();
    }
};

TEST_F(ZovractlPipeJourneyTest, EachCommandInAPipeEndsWithItsOwnStatus) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    writeFile(temp / "restore.xml",
              "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>restorestart</val></att>"
              "<att id=\"param\"><obj>" +
                  att("restoreRootFolder", "/root/restored") + att("overwrite", "always") +
                  "<att id=\"files\"><list>" + dirEntry("root", true, "") + "</list></att></obj></att></obj>");
    const std::string suspended = "Failed: Backup is suspended, can't backup-start\n";
    const struct {
        std::string line;
        std::string out;
        int exit;
    } steps[] = {
        {"\"$0\" status | grep -c '^Status  *: Connected to '", "1\n", 0},
        {"\"$0\" backup-start | tee run.log", "Completed successfully\n", 0},
        {"\"$0\" backup-suspend | tee -a run.log", "Backup is suspended\n", 0},
        // The reason comes on standard error, which the script joins in.
        {"\"$0\" backup-start 2>&1 | tee -a run.log", suspended, 4},
        {"\"$0\" backup-start 2>/dev/null | wc -l", "0\n", 4},
        {"\"$0\" backup-unsuspend | cat", "Backup is unsuspended\n", 0},
        {"\"$0\" command exec /status/sync --file restore.xml 2>/dev/null | tail -1", "Completed successfully\n", 0},
        {"\"$0\" command show /config/agent/setupWizardStatus | cat", "finished\n", 0},
        // sed reads on to the end: a reader that leaves early (head) has
        // zovractl end by SIGPIPE, as any writer would.
        {"\"$0\" no-such-command 2>&1 | sed -n 1p", "zovractl: unknown command \"no-such-command\"\n", 1},
        {"\"$0\" backup-add 2>/dev/null | cat", "", 1},
        {"\"$0\" signout | cat", "Successfully signed out\n", 0},
        {"\"$0\" status | grep -c '^Status  *: Connected to '", "0\n", 1},
    };
    for (const auto& step : steps) {
        const ZovractlResult result = script(step.line);
        EXPECT_EQ(step.out, result.out) << step.line << "\n" << result.err;
        EXPECT_EQ(step.exit, result.exit) << step.line << "\n" << result.err;
    }

    std::ifstream log(temp / "run.log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
              "Completed successfully\nBackup is suspended\n" + suspended);
    EXPECT_EQ(storedFiles().count("root/docs/sub/b.txt"), 1u);
    const std::string copy = agent->path("storage") + "/restored/docs";
    for (const auto& [name, content] : contents) {
        std::ifstream in(copy + "/" + name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
    }
}

}  // namespace
