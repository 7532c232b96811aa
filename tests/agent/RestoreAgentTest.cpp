// zovra-agent restoring its cloud backup from the test portal through the
// "restorestart" command: into another folder the tree comes back whole
// (contents, modes, times, link targets, extended attributes) and a second
// restore fetches no chunk; an older snapshot comes back as it was backed
// up; in place, deleted files return; a restore in place naming a volume
// this device lacks is refused with its name.
#include "tests/agent/BackupRunFixture.h"
#include "tests/agent/FaultLayerEnv.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>
#include <string>

namespace {

using namespace backuprun;
using agenttest::faultLayerEnv;

class RestoreAgentTest : public BackupRunFixture {
protected:
    void backedUp() {
        ASSERT_EQ(0, ::setxattr((docs + "/a.txt").c_str(), "user.colour", "blue", 4, 0));
        ASSERT_EQ(0, ::chmod((docs + "/sub/b.txt").c_str(), 0640));
        portalHasEncryptedFolder();
        ASSERT_NO_FATAL_FAILURE(configureAndAttach());
        ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    }
    // Sends "restorestart" (of that snapshot, else the current one); the answer's body.
    std::string startRestore(const std::string& root, const std::string& files, bool xattr = true,
                             const std::string& overwrite = "always", const std::string& snapshot = "") {
        const std::string param = "<obj>" + att("restoreRootFolder", root) + att("overwrite", overwrite) +
                                  att("restoreXAttr", xattr ? "true" : "false") +
                                  (snapshot.empty() ? std::string() : att("snapshotID", snapshot)) +
                                  "<att id=\"files\"><list>" + files + "</list></att></obj>";
        const std::string body = "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>"
                                 "restorestart</val></att><att id=\"param\">" + param + "</att></obj>";
        AAPITestResponse answer;
        EXPECT_TRUE(client.request(3, "/status/sync", body, answer));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body;
    }
    // The restored tree is the backed-up one: contents, links, and each
    // file's mode, time and owner.
    void expectRestoredAsBackedUp(const std::string& restored) {
        EXPECT_EQ("", shell("diff -r --no-dereference '" + docs + "' '" + restored + "' 2>&1"));
        for (const auto& file : contents) {
            SCOPED_TRACE(file.first);
            struct stat source, copy;
            ASSERT_EQ(0, ::lstat((docs + "/" + file.first).c_str(), &source));
            ASSERT_EQ(0, ::lstat((restored + "/" + file.first).c_str(), &copy));
            EXPECT_EQ(source.st_mode, copy.st_mode);
            EXPECT_EQ(source.st_mtime, copy.st_mtime);
            EXPECT_EQ(source.st_uid, copy.st_uid);
        }
    }
    std::string restoreEnd() {
        return text(apiGet(client, "/proc/backup/backupStatus"), "restoreHistory/syncLastStatus/lastEndedSync");
    }
    // Restores and waits for the end in the restore history; its result text.
    std::string restore(const std::string& root, const std::string& files, const std::string& overwrite = "always",
                        const std::string& snapshot = "") {
        const std::string before = restoreEnd();
        // The end time has whole seconds: only a restore started after the
        // second it was read in is sure to end with another text.
        const time_t read = std::time(nullptr);
        if (!before.empty()) {
            EXPECT_TRUE(eventually([&] { return std::time(nullptr) > read; }));
        }
        startRestore(root, files, true, overwrite, snapshot);
        EXPECT_TRUE(eventually([&] { return restoreEnd() != before && !restoreEnd().empty(); })) << agent->output();
        EXPECT_TRUE(eventually([&] { return apiGet(client, "/status/sync/restoreTaskId") == DataSet::NullDataSet; }));
        return text(apiGet(client, "/proc/backup/backupStatus"), "restoreHistory/syncLastStatus/lastSyncResult");
    }
    int chunkGets() {
        const JsonValue counts = sPortal->command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolder}, {"reset", true}});
        int total = 0;
        for (const auto& entry : counts["chunks"].asObject()) total += entry.second.asInt();
        return total;
    }
    static std::string everything() { return dirEntry("root", true, ""); }
    // The snapshot the portal opened last.
    std::string lastSnapshot() {
        const std::vector<JsonValue> starts = requests(90, 0);
        return starts.empty() ? std::string() : starts.back()["snapshot"].asString();
    }
};

TEST_F(RestoreAgentTest, IntoAFolderTheTreeComesBackWholeAndAgainNothingIsFetched) {
    put("big.bin", noise(3 << 20, 11));
    ASSERT_NO_FATAL_FAILURE(backedUp());
    chunkGets();
    const std::string restored = agent->path("storage") + "/restored";
    EXPECT_EQ("Completed successfully", restore("/root/restored", everything())) << agent->output();
    EXPECT_GT(chunkGets(), 0);

    expectRestoredAsBackedUp(restored + "/docs");
    char target[64] = {};
    ASSERT_GT(::readlink((restored + "/docs/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("a.txt", target);
    char colour[16] = {};
    EXPECT_EQ(4, ::getxattr((restored + "/docs/a.txt").c_str(), "user.colour", colour, sizeof colour));
    EXPECT_STREQ("blue", colour);
    // The backup's end and the restore's, which names the restore's id.
    EXPECT_TRUE(eventually([&] {
        const std::string ends = logged(20010);
        return std::count(ends.begin(), ends.end(), '\n') >= 2;
    })) << logged(20010);

    // Onto an identical tree every chunk is there already.
    EXPECT_EQ("Completed successfully", restore("/root/restored", everything())) << agent->output();
    EXPECT_EQ(0, chunkGets());
    EXPECT_EQ("", shell("diff -r --no-dereference '" + docs + "' '" + restored + "/docs' 2>&1"));
    // A healthy backup and restore leave no database complaint in the log
    // (SQLite's notes on the indexes it builds for a query, 284, are not).
    std::istringstream log(agent->output());
    for (std::string line; std::getline(log, line);) {
        if (line.find("sqlite3: (err") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("(err=284)")) << line;
        }
    }
}

// What the records carry comes back: the times of folders that got files
// restored into them, and the holes of a sparse file.
TEST_F(RestoreAgentTest, FolderTimesAndHolesComeBack) {
    const std::string sparse = docs + "/sub/sparse.bin";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string data = noise(8192, 61);
        ASSERT_EQ(8192, ::pwrite(fd, data.data(), data.size(), 0));
        ASSERT_EQ(8192, ::pwrite(fd, data.data(), data.size(), 8 << 20));
        ASSERT_EQ(0, ::close(fd));
    }
    const struct {
        const char* folder;
        time_t time;
    } folders[] = {{"", 1500000000}, {"/sub", 1500000100}, {"/empty", 1500000200}};
    for (const auto& f : folders) {
        const struct timespec times[2] = {{f.time, 0}, {f.time, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (docs + f.folder).c_str(), times, 0)) << f.folder;
    }
    ASSERT_NO_FATAL_FAILURE(backedUp());
    EXPECT_EQ("Completed successfully", restore("/root/restored", everything())) << agent->output();
    const std::string restored = agent->path("storage") + "/restored/docs";
    for (const auto& f : folders) {
        struct stat copy {};
        ASSERT_EQ(0, ::stat((restored + f.folder).c_str(), &copy)) << f.folder;
        EXPECT_EQ(copy.st_mtime, f.time) << f.folder;
    }
    EXPECT_EQ("", shell("cmp '" + sparse + "' '" + restored + "/sub/sparse.bin' 2>&1"));
    struct stat copy {};
    ASSERT_EQ(0, ::stat((restored + "/sub/sparse.bin").c_str(), &copy));
    EXPECT_EQ(copy.st_size, (8 << 20) + 8192);
    EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "the hole was written out";
}

TEST_F(RestoreAgentTest, EachSnapshotComesBackAsItWasBackedUp) {
    put("big.bin", noise(3 << 20, 21));
    ASSERT_NO_FATAL_FAILURE(backedUp());
    const std::string first = lastSnapshot();
    const std::string firstState = temp / "first-state";
    ASSERT_EQ("", shell("cp -a '" + docs + "' '" + firstState + "' 2>&1"));

    // Changed, grown, shrunk, deleted and new files, then a second backup.
    put("a.txt", "alpha, edited");
    std::string big = contents["big.bin"];
    big.replace(1 << 20, 4096, noise(4096, 22));
    put("big.bin", big + noise(70000, 23));
    put("sub/b.txt", "short now");
    ASSERT_EQ(0, ::unlink((docs + "/sub/gone.txt").c_str()));
    put("sub/new.txt", "not in the first snapshot");
    ASSERT_EQ(runBackup(), "Completed successfully") << agent->output();
    const std::string second = lastSnapshot();
    ASSERT_NE(first, second);

    const struct {
        std::string snapshot;
        std::string folder;
        std::string state;
    } cases[] = {{first, "first", firstState}, {second, "second", docs}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ("Completed successfully", restore("/root/" + c.folder, everything(), "always", c.snapshot))
            << agent->output();
        const std::string copy = agent->path("storage") + "/" + c.folder + "/docs";
        EXPECT_EQ("", shell("diff -rq --no-dereference '" + c.state + "' '" + copy + "' 2>&1"));
    }
}

// The portal holds the map-list requests until every one of a restore's is
// in hand: only an agent that asks for the next files' lists before the
// first files' are answered gets through, and each file still comes back.
TEST_F(RestoreAgentTest, ManySmallFilesHaveTheirRequestsOutstandingTogether) {
    constexpr int kGetMetadata = 135;
    // More than one request window (100) of files.
    for (int i = 0; i < 150; ++i) put("many/f" + std::to_string(i), noise(1024 + 37 * i, 100 + i));
    ASSERT_NO_FATAL_FAILURE(backedUp());
    const auto listsAsked = [&] {
        const JsonValue counts = sPortal->command({{"cmd", "transfer_counts"}});
        const JsonValue& asked = counts["requests"];
        return asked.has(std::to_string(kGetMetadata)) ? asked[std::to_string(kGetMetadata)].asInt() : 0;
    };
    const int before = listsAsked();
    ASSERT_EQ("Completed successfully", restore("/root/first", everything())) << agent->output();
    const int perRestore = listsAsked() - before;
    ASSERT_GT(perRestore, 100);

    sPortal->command({{"cmd", "transfer_watch"}, {"name", "lists"}, {"msg_types", JsonValue::Array{kGetMetadata}}});
    sPortal->transferScript({{"msg_type", kGetMetadata}, {"hold", perRestore}});
    const std::string result = restore("/root/second", everything());
    sPortal->command({{"cmd", "transfer_clear_scripts"}});
    EXPECT_EQ("Completed successfully", result) << agent->output();
    EXPECT_EQ(perRestore, sPortal->command({{"cmd", "transfer_counts"}})["groups"]["lists"]["max"].asInt());
    expectRestoredAsBackedUp(agent->path("storage") + "/second/docs");
}

TEST_F(RestoreAgentTest, InPlaceDeletedFilesReturnAndAMissingVolumeIsRefused) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    ASSERT_EQ(0, ::unlink((docs + "/a.txt").c_str()));
    ASSERT_EQ(0, ::unlink((docs + "/sub/b.txt").c_str()));
    EXPECT_EQ("Completed successfully", restore("/", everything())) << agent->output();
    EXPECT_EQ("alpha", slurp(docs + "/a.txt"));
    EXPECT_EQ(contents["sub/b.txt"], slurp(docs + "/sub/b.txt"));

    const std::string refused = startRestore("/", dirEntry("usb", true, ""));
    EXPECT_NE(std::string::npos, refused.find("StartRestoreResult")) << refused;
    EXPECT_NE(std::string::npos, refused.find("usb")) << refused;
    EXPECT_TRUE(eventually([&] { return logged(20020).find("usb") != std::string::npos; })) << logged(20020);
}

TEST_F(RestoreAgentTest, OverwriteModesDecideWhatHappensToAChangedLocalFile) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    const std::string file = docs + "/a.txt";
    // The local copy differs from the backed-up one, with a given age.
    const auto change = [&](time_t mtime) {
        writeFile(file, "local edit");
        struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    };
    const time_t now = ::time(nullptr);
    struct {
        const char* mode;
        time_t localTime;
        const char* expected;
    } const cases[] = {
        {"never", now + 3600, "local edit"},
        {"ifNewer", now + 3600, "local edit"},
        {"ifNewer", 1000000000, "alpha"},
        {"always", now + 3600, "alpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.localTime));
        ASSERT_NO_FATAL_FAILURE(change(c.localTime));
        EXPECT_EQ("Completed successfully", restore("/", everything(), c.mode)) << agent->output();
        EXPECT_EQ(c.expected, slurp(file));
    }
    // A time-stamped copy goes beside the local file, which stays.
    ASSERT_NO_FATAL_FAILURE(change(now + 3600));
    EXPECT_EQ("Completed successfully", restore("/", everything(), "timestampedCopy")) << agent->output();
    EXPECT_EQ("local edit", slurp(file));
    const std::string beside = shell("ls '" + docs + "' | grep '^a' | grep -v '^a.txt$'");
    EXPECT_FALSE(beside.empty()) << shell("ls -la '" + docs + "'");
}

// The restore target is a 256 KiB disk of the agent's own mount namespace:
// the files that do not fit are not restored, and the result says why and
// how many.
class RestoreOntoAFullDiskTest : public RestoreAgentTest {
protected:
    void SetUp() override {
        if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
        launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mkdir -p \"$0\" && mount -t tmpfs -o size=256k,mode=0755 tmpfs \"$0\" && exec \"$@\"",
                    temp / "storage/restored"};
        RestoreAgentTest::SetUp();
    }
};

TEST_F(RestoreOntoAFullDiskTest, TheResultNamesTheFullDiskAndCountsTheFilesLeftOut) {
    for (int i = 0; i < 3; ++i) put("big" + std::to_string(i) + ".bin", noise(400 << 10, 50 + i));
    ASSERT_NO_FATAL_FAILURE(backedUp());
    // One download at a time: a file that fits never meets a disk that
    // another one fills meanwhile.
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/cloudbackup/numberOfRestoreThreads", "<val>1</val>"));
    int tooBig = 0;
    for (const auto& file : contents) tooBig += file.second.size() > (256 << 10) ? 1 : 0;
    ASSERT_EQ(tooBig, 4);
    EXPECT_EQ("No space left on device: 4 files not restored", restore("/root/restored", everything()))
        << agent->output();
    const std::string restored = "/proc/" + std::to_string(agent->pid()) + "/root" + agent->path("storage") +
                                 "/restored/docs";
    EXPECT_EQ("alpha", slurp(restored + "/a.txt"));
}

// A file stands where the restore's folder should be: nothing can go below
// it, and the result tells the files from the folders left out, so that a
// person counts what they backed up.
TEST_F(RestoreAgentTest, AFileInPlaceOfTheTargetLeavesOutFilesAndFoldersCountedApart) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    writeFile(agent->path("storage") + "/restored", "in the way");
    EXPECT_EQ("Not a directory: 5 files and 4 folders not restored", restore("/root/restored", everything()))
        << agent->output();
}

// The restore target refuses every entry in a way of its own, set up by what
// starts the agent: the result names the system's reason with the count of
// what was left out (five files; the target folder and the three below it),
// as a full disk does.
class RestoreIntoARefusingTargetTest : public RestoreAgentTest {
protected:
    void SetUp() override {
        if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
        const std::string target = temp / "storage/restored";
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name.find("ReadOnly") != std::string::npos)
            launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mkdir -p \"$0\" && mount -t tmpfs -o ro,size=256k,mode=0755 tmpfs \"$0\" && exec \"$@\"",
                        target};
        else  // Root without the right to pass over modes, in a folder it may not write.
            launcher = {"sh", "-c",
                        "mkdir -p \"$0\" && chmod 0555 \"$0\" && exec setpriv "
                        "--bounding-set=-dac_override,-dac_read_search "
                        "--inh-caps=-dac_override,-dac_read_search -- \"$@\"",
                        target};
        RestoreAgentTest::SetUp();
    }
};

TEST_F(RestoreIntoARefusingTargetTest, ReadOnlyFileSystem) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    EXPECT_EQ("Read-only file system: 5 files and 4 folders not restored", restore("/root/restored", everything()))
        << agent->output();
}

TEST_F(RestoreIntoARefusingTargetTest, PermissionDenied) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    EXPECT_EQ("Permission denied: 5 files and 4 folders not restored", restore("/root/restored/inner", everything()))
        << agent->output();
}

// The agent restoring with the file-system fault layer preloaded: what the
// layer refuses, the agent could not set, and the result says so.
class RestoreWithFaultsTest : public RestoreAgentTest {
protected:
    void SetUp() override {
        writeFile(faults, "");
        agentEnv = faultLayerEnv(faults, hits);
        RestoreAgentTest::SetUp();
    }
    const std::string faults = temp / "faults";
    const std::string hits = temp / "faults.hits";
};

// Every file comes back, but what the layer refuses of a folder's time or a
// file's time, mode, owner or extended attributes, or of a folder's owner, stays
// as the restore left it:
// the restore ends with warnings that count those, not in plain success.
TEST_F(RestoreWithFaultsTest, WhatCouldNotBeSetEndsTheRestoreWithWarnings) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    const std::string restored = agent->path("storage") + "/restored/docs";
    // Each fault: its kind, and the path below the restored tree it names.
    const struct {
        std::vector<std::pair<std::string, std::string>> faults;
        const char* result;
    } cases[] = {
        {{{"t", "/sub"}}, "Completed with warnings: the time of 1 folder could not be set"},
        {{{"t", "/sub"}, {"t", "/empty"}}, "Completed with warnings: the times of 2 folders could not be set"},
        {{{"u", "/sub/"}}, "Completed with warnings: the attributes of 2 files could not be set"},
        {{{"m", "/sub/"}}, "Completed with warnings: the attributes of 2 files could not be set"},
        // The agent may give files away: an owner refused is a warning too.
        {{{"c", "/sub/"}}, "Completed with warnings: the attributes of 2 files could not be set"},
        {{{"c", "/empty"}}, "Completed with warnings: the attributes of 1 folder could not be set"},
        {{{"c", "/sub"}, {"t", "/empty"}},
         "Completed with warnings: the attributes of 2 files and 1 folder, and the time of 1 folder could not be set"},
        {{{"x", "/"}}, "Completed with warnings: the attributes of 1 file could not be set"},
        {{{"u", "/sub/"}, {"t", "/empty"}},
         "Completed with warnings: the attributes of 2 files and the time of 1 folder could not be set"},
        {{}, "Completed successfully"},
    };
    for (const auto& c : cases) {
        std::string listed;
        for (const auto& [kind, path] : c.faults) listed += "1" + kind + " " + restored + path + "\n";
        writeFile(faults, listed);
        writeFile(hits, "");
        EXPECT_EQ(c.result, restore("/root/restored", everything())) << listed << agent->output();
        EXPECT_EQ("", shell("diff -r --no-dereference '" + docs + "' '" + restored + "' 2>&1")) << listed;
        for (const auto& fault : c.faults)
            EXPECT_NE(slurp(hits).find(restored + fault.second), std::string::npos)
                << fault.second << " was never refused";
    }
}

// A file system that makes no file without a name (O_TMPFILE refused, as
// older kernels and some file systems answer): every file is written under
// a temporary name instead and comes back the same, with its mode and time,
// and no temporary file is left behind.
TEST_F(RestoreWithFaultsTest, WithoutUnnamedFilesEveryFileComesBackThroughANamedTemporaryFile) {
    ASSERT_NO_FATAL_FAILURE(backedUp());
    const std::string root = agent->path("storage") + "/restored";
    const std::string restored = root + "/docs";
    for (const int refusal : {EOPNOTSUPP, EISDIR}) {
        SCOPED_TRACE(refusal);
        ASSERT_EQ("", shell("rm -rf '" + root + "' 2>&1"));
        writeFile(faults, std::to_string(refusal) + "n " + root + "\n");
        writeFile(hits, "");
        EXPECT_EQ("Completed successfully", restore("/root/restored", everything())) << agent->output();
        expectRestoredAsBackedUp(restored);
        EXPECT_NE(slurp(hits).find(std::to_string(refusal) + " " + restored), std::string::npos)
            << "no unnamed file was refused";
        EXPECT_EQ("", shell("find '" + root + "' -name '.zovra.tmp*' 2>&1"));
    }
}

}  // namespace
