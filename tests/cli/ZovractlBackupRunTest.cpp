// zovractl's backup run commands against zovra-agent backing up to the test
// portal: backup-start has the agent start a run, follows it on a progress
// line on standard error until that run has ended (the portal has closed
// its snapshot) and tells the run's result, with the exit status of that
// run; backup-stop stops a running backup; what each command says signed
// in and after the sign-out.
#include "tests/agent/BackupRunFixture.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/cli/ZovractlSignInFirst.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace backuprun;

// Run records keep whole seconds: a run that ends after this returns has an
// end time of its own, unlike the run before it.
bool nextWallSecond() {
    const time_t now = time(nullptr);
    return eventually([&] { return time(nullptr) > now; });
}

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
    ASSERT_TRUE(nextWallSecond());
    const int since = sPortal->mark();

    const ZovractlResult start = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(requests(100, since).size(), 1u) << "the command ended before the run: " << start.err;
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_NE(start.err.find("..."), std::string::npos) << "never seen running: " << start.err;
    EXPECT_EQ(start.out, "Completed successfully\n");

    EXPECT_TRUE(eventually([&] { return lastEnd() != before; })) << agent->output();
    EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"), "Completed successfully");
    EXPECT_EQ(storedFiles().count("root/docs/big.bin"), 1u);
    EXPECT_TRUE(eventually([&] { return logged(20010).find("manual") != std::string::npos; })) << logged(20010);
}

// Suspending and resuming backups changes the backup settings, which has the
// agent attach its folder again and take the portal's history: the last run
// is still told afterwards, by the status and by the snapshot list.
TEST_F(ZovractlBackupRunTest, SuspendAndUnsuspendKeepTheLastRun) {
    put("a.txt", "a");
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully");
    const ZovractlResult listed = runZovractl({"command", "exec", "/status/sync", "listSnapshots"}, agent->socketPath());
    ASSERT_EQ(listed.exit, 0) << listed.err;
    ASSERT_FALSE(listed.out.empty());
    for (const char* word : {"backup-suspend", "backup-unsuspend"}) {
        const int since = sPortal->mark();
        const ZovractlResult result = runZovractl({word}, agent->socketPath());
        ASSERT_EQ(result.exit, 0) << word << ": " << result.err;
        ASSERT_TRUE(eventually([&] {
            bool attached = false;
            for (const JsonValue& entry : sPortal->log({{"kind", "request"}}, since))
                attached = attached || (entry.has("body") &&
                                        entry["body"].asString().find(">attachFolder<") != std::string::npos);
            return attached && text(apiGet(client, "/proc/backup/status"), "id") == "OK";
        })) << word << "\n" << agent->output();
        EXPECT_EQ(text(apiGet(client, "/proc/backup/history"), "syncLastStatus/lastSyncResult"),
                  "Completed successfully")
            << word << "\n" << DataSet::toXML(apiGet(client, "/proc/backup/history"));
    }
    const ZovractlResult status = runZovractl({"status"}, agent->socketPath());
    EXPECT_NE(status.out.find("Last backup status : Completed successfully\n"), std::string::npos) << status.out;
    const ZovractlResult after = runZovractl({"command", "exec", "/status/sync", "listSnapshots"}, agent->socketPath());
    EXPECT_EQ(after.out, listed.out) << after.err;
}

// After a run that completed, a run that fails makes backup-start fail with
// that run's result, not the earlier one's; a backup that cannot start any
// more says why.
TEST_F(ZovractlBackupRunTest, BackupStartFailsWithTheRunItStarted) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    sPortal->command({{"cmd", "cloudfs_error"}, {"msg_type", 110}, {"code", 3}, {"text", "Folder does not exist"}});
    // The end time has whole seconds: this run's record differs from the last.
    ASSERT_TRUE(nextWallSecond());

    const ZovractlResult failed = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_EQ(failed.out, "");
    const std::string end = "Backup failed: Folder does not exist\n";
    ASSERT_GE(failed.err.size(), end.size()) << failed.err;
    EXPECT_EQ(failed.err.substr(failed.err.size() - end.size()), end) << failed.err;
    EXPECT_EQ(failed.exit, 4);

    ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/backup/status"), "id") == "NoFolder"; }));
    const ZovractlResult refused = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Failed: Backup cannot start: No backup folder exists for this device\n");
    EXPECT_EQ(refused.exit, 4);
}

// "command exec /status/sync restorestart" ends once the restore it
// started has: the files are back when the command returns.
TEST_F(ZovractlBackupRunTest, RestoreCommandEndsWithItsRestore) {
    put("big.bin", noise(1 << 20, 5));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    const std::string request = temp / "restore.xml";
    writeFile(request, "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>restorestart"
                       "</val></att><att id=\"param\"><obj>" +
                           att("restoreRootFolder", "/root/restored") + att("overwrite", "always") +
                           "<att id=\"files\"><list>" + dirEntry("root", true, "") + "</list></att></obj></att></obj>");
    // Chunks answered late keep the restore going for several polls.
    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 40}, {"delay", 1}});

    const ZovractlResult restored =
        runZovractl({"command", "exec", "/status/sync", "--file", request}, agent->socketPath());
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_EQ(restored.out, "Completed successfully\n") << restored.err << agent->output();
    EXPECT_EQ(restored.exit, 0) << restored.err;
    EXPECT_NE(restored.err.find("..."), std::string::npos) << "never seen running: " << restored.err;
    const std::string copy = agent->path("storage") + "/restored/docs";
    for (const auto& [name, content] : contents) {
        std::ifstream in(copy + "/" + name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
    }
}

// The storage root is the file system's root, as on a user's computer, and
// the one include set is the one backup-add changes: a folder given by its
// absolute path is selected where it is.
class ZovractlBackupAddStartTest : public ZovractlBackupRunTest {
protected:
    void SetUp() override {
        agentEnv["ZOVRA_STORAGEDIR"] = "/";
        includeSetName = "All File Types";
        ZovractlBackupRunTest::SetUp();
        // docs, named from the file system's root.
        std::vector<std::string> names;
        for (const auto& part : std::filesystem::path(docs).relative_path()) names.push_back(part.string());
        std::string tree = dirEntry(names.back(), true, "");
        for (auto name = names.rbegin() + 1; name != names.rend(); ++name) tree = dirEntry(*name, false, tree);
        selectionTree = dirEntry("root", false, dirEntry("root", false, tree));
    }
};

// A start sent the moment backup-add has answered backs up the new folder,
// every time.
TEST_F(ZovractlBackupAddStartTest, ABackupStartRightAfterBackupAddRunsToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    for (int round = 0; round < 6; ++round) {
        const std::string folder = temp / ("added-" + std::to_string(round));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        writeFile(folder + "/note.txt", "round " + std::to_string(round));
        const ZovractlResult added = runZovractl({"backup-add", "-f", folder}, agent->socketPath());
        ASSERT_EQ(added.exit, 0) << added.out << added.err;
        const ZovractlResult started = runZovractl({"backup-start"}, agent->socketPath());
        EXPECT_EQ(started.exit, 0) << "round " << round << ": " << started.err
                                   << DataSet::toXML(apiGet(client, "/proc/backup/backupStatus")) << agent->output();
        EXPECT_EQ(started.out, "Completed successfully\n") << "round " << round;
        const std::string stored = "root" + folder + "/note.txt";
        EXPECT_EQ(storedFiles().count(stored), 1u) << "round " << round << ": " << stored;
        if (HasFailure()) break;
    }
}

TEST_F(ZovractlBackupRunTest, BackupStopStopsTheRunningBackup) {
    for (int i = 0; i < 6; ++i) put("big" + std::to_string(i) + ".bin", std::string(2 << 20, 'a' + i));
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const ZovractlResult idle = runZovractl({"backup-stop"}, agent->socketPath());
    EXPECT_EQ(idle.out, "");
    EXPECT_EQ(idle.err, "No backup or restore is running\n");
    EXPECT_EQ(idle.exit, 4);

    sPortal->command({{"cmd", "transfer_script"}, {"msg_type", 30}, {"delay", 1}});
    const int since = sPortal->mark();
    ASSERT_TRUE(nextWallSecond());
    const ZovractlResult start = runZovractl({"backup-start", "--background"}, agent->socketPath());
    ASSERT_EQ(start.exit, 0) << start.err;
    ASSERT_TRUE(eventually([&] { return !requests(30, since).empty(); })) << agent->output();
    const ZovractlResult stop = runZovractl({"backup-stop"}, agent->socketPath());
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_EQ(stop.out, "Canceled by user\n") << stop.err;
    EXPECT_EQ(stop.exit, 0) << stop.err;
}

// The backup commands a signed-in person meets, each with what the agent
// then does, and the sync commands' refusals; after the sign-out every command that needs a sign-in asks for
// one, and a restore and a backup say why they cannot start.
TEST_F(ZovractlBackupAddStartTest, BackupCommandsSignedInThenSignedOut) {
    ASSERT_NO_FATAL_FAILURE(configureAndAttach());
    const std::string file = docs + "/a.txt";
    const std::string suspended = "Failed: Backup is suspended, can't backup-start\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {{"backup-stop", "--background"}, "", "No backup or restore is running\n", 4},
        {{"backup-remove", "-f", file}, "Excluded from the backup: " + file + "\n", "", 0},
        {{"backup-add", "-f", file}, "Added to the backup: " + file + "\n", "", 0},
        {{"backup-suspend"}, "Backup is suspended\n", "", 0},
        {{"backup-start"}, "", suspended, 4},
        {{"backup-start", "--background"}, "", suspended, 4},
        {{"backup-unsuspend"}, "Backup is unsuspended\n", "", 0},
        {{"backup-unsuspend", "--background"}, "backup-unsuspend file-level backup in background\n", "", 0},
        // The account has no cloud folders service.
        {{"sync-remove", "-f", docs}, "", "Failed: " + docs + " is not in cloud sync, or files in it are in use\n", 4},
        {{"sync-start", "--name", "Docs"},
         "",
         "Failed: The account is not subscribed to the Cloud folders service\n",
         4},
        {{"signout"}, "Successfully signed out\n", "", 0},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = runZovractl(c.args, agent->socketPath());
        EXPECT_EQ(c.out, result.out) << c.args[0] << ": " << result.err;
        EXPECT_EQ(c.err, result.err) << c.args[0];
        EXPECT_EQ(c.exit, result.exit) << c.args[0];
    }

    expectEveryCommandAsksForASignIn(agent->socketPath(), docs);
    const std::string request = temp / "restore.xml";
    writeFile(request, "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>restorestart"
                       "</val></att><att id=\"param\"><obj>" +
                           att("restoreRootFolder", "/root/restored") + "<att id=\"files\"><list>" +
                           dirEntry("root", true, "") + "</list></att></obj></att></obj>");
    const ZovractlResult restore = runZovractl({"command", "exec", "/status/sync", "--file", request}, agent->socketPath());
    EXPECT_EQ(restore.out, "");
    EXPECT_EQ(restore.err, "Restore failed: Cannot start restore (no connection to portal)\n");
    EXPECT_EQ(restore.exit, 4);
    // Not the folder answer of the signed-in session: it no longer holds.
    const ZovractlResult start = runZovractl({"command", "exec", "/status/sync", "start"}, agent->socketPath());
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, "Failed: Backup cannot start: Cloud backup is disabled\n");
    EXPECT_EQ(start.exit, 4);
}

}  // namespace
