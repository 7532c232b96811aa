// zovractl backup-start against zovra-agent backing up to the test portal:
// the command has the agent start a run, follows it on one progress line
// until the run has ended (the portal has closed its snapshot) and exits 0.
#include "tests/agent/BackupRunFixture.h"
#include "tests/cli/ZovractlRunner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace backuprun;

// Signed in through zovractl, which has the agent find out that the server
// is a portal: the agent's backup commands then go to the cloud backup.
class ZovractlBackupRunTest : public BackupRunFixture {
protected:
    void signInToPortal() override {
        const ZovractlResult signin =
            runZovractl({"signin", "-u", "bob", "-p", "bob password", AgentPortal::kName}, agent->socketPath());
        ASSERT_EQ(signin.exit, 0) << signin.out << signin.err << agent->output();
    }
};

TEST_F(ZovractlBackupRunTest, BackupStartFollowsTheRunToItsEnd) {
    put("big.bin", noise(1 << 20, 3));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    // Chunks answered late keep the run going for several status polls.
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"delay", 3}});
    const std::string before = lastEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int since = sPortal->mark();

    const ZovractlResult start = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(requests(100, since).size(), 1u) << "the command ended before the run: " << start.out;
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_NE(start.out.find("..."), std::string::npos) << "never seen running: " << start.out;
    // The end line: the task's status and the run's result.
    const std::string end = ": Completed successfully\n";
    ASSERT_GE(start.out.size(), end.size()) << start.out;
    EXPECT_EQ(start.out.substr(start.out.size() - end.size()), end) << start.out;
    EXPECT_EQ(start.err, "");

    EXPECT_TRUE(eventually([&] { return lastEnd() != before; })) << agent->output();
    EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(storedFiles().count("root/docs/big.bin"), 1u);
    EXPECT_TRUE(eventually([&] { return logged(20010).find("manual") != std::string::npos; })) << logged(20010);
}

}  // namespace
