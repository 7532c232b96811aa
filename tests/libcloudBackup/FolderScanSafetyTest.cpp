// A full scan and its deleted-file check turn only items that are really
// gone into tombstones, which the portal applies on every device. Each
// fault case must leave every row as it was while the rest of the folder
// is still scanned; beside them real removals still become tombstones.
// Unreadable, fault-layer and mount cases scan in a child (this binary
// again): as an ordinary user, with the fault layer preloaded, or in a
// mount namespace of its own.
#include "tests/libcloudBackup/FolderScanSupport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

using namespace foldertest;

namespace {

const char kChildCache[] = "ZOVRA_SCAN_CHILD_CACHE";
const char kChildRoot[] = "ZOVRA_SCAN_CHILD_ROOT";

std::string selfExe() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class FolderScanSafetyTest : public FolderScanFixture {
protected:
    // Scans the items in, with the root as attached.
    void recorded(const std::vector<std::string>& items) {
        make(items);
        ASSERT_TRUE(fullScan());
        ASSERT_TRUE(tombstones().empty());
    }
    // Runs the child's full scan with argv before it (a command line for
    // "sh -c" when shell is set, with "$SCAN" for the child); the child's
    // log.
    std::string scanInChild(std::vector<std::string> prefix, std::map<std::string, std::string> env,
                            const std::string& shell = "") {
        // The child may be an ordinary user: the cache must be its to write.
        EXPECT_EQ(0, ::chmod(temp.path().c_str(), 0777));
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath() + suffix).c_str(), 0666);
        env[kChildCache] = temp.path();
        env[kChildRoot] = root;
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0";
        const std::string scan = quoted(selfExe()) + " --gtest_filter=FolderScanChild.FullScan";
        ChildProcess::Launch launch;
        launch.argv = std::move(prefix);
        if (shell.empty()) {
            launch.argv.push_back(selfExe());
            launch.argv.push_back("--gtest_filter=FolderScanChild.FullScan");
        } else {
            env["SCAN"] = scan;
            launch.argv.insert(launch.argv.end(), {"sh", "-ec", shell});
        }
        launch.setEnv = env;
        launch.outputFile = temp / "child.log";
        ChildProcess child(launch);
        const int code = child.waitExit(180000);
        const std::string log = temp.readFile("child.log");
        if (code != 0) ADD_FAILURE() << log;
        return log;
    }
};

TEST_F(FolderScanSafetyTest, RealRemovalsBecomeTombstonesWithTheirOwnVersions) {
    recorded({"a.txt", "d/", "d/f1.txt", "d/f2.txt", "keep.txt"});
    const long long top = storedMaxVersion();
    run("rm " + full("a.txt"));
    run("rm -r " + full("d"));
    ASSERT_TRUE(fullScan());
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/d", "d/f1.txt", "d/f2.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/keep.txt"}), live());
    // Files first, their directory last, each with a version of its own.
    EXPECT_EQ(std::vector<std::string>{"d"},
              rows("name", "gvsn_version = (SELECT max(gvsn_version) FROM files WHERE deleted = 'true')"));
    std::set<std::string> versions;
    for (const std::string& version : rows("gvsn_version", "deleted = 'true'")) {
        EXPECT_GT(std::stoll(version), top);
        EXPECT_TRUE(known(std::stoll(version)));
        versions.insert(version);
    }
    EXPECT_EQ(4u, versions.size());
    EXPECT_EQ(4, engine.removedCount);

    run("rm -rf " + root + "/*");
    ASSERT_TRUE(fullScan());
    EXPECT_TRUE(live().empty());
    EXPECT_EQ(5u, tombstones().size());
}

TEST_F(FolderScanSafetyTest, LoopInTheParentPathKeepsTheRows) {
    recorded({"d/", "d/f.txt", "g.txt"});
    const std::vector<std::string> before = rows("path, name, gvsn_version", "path LIKE 'd%' OR name = 'd'");
    // New items first: a removed item's inode may be handed to a new one.
    make({"new.txt"});
    run("rm -rf " + full("d"));
    ASSERT_EQ(0, ::symlink("d", full("d").c_str()));
    run("rm " + full("g.txt"));
    TraceCapture capture(DLOG_WARNING);
    ASSERT_TRUE(fullScan());
    EXPECT_EQ(before, rows("path, name, gvsn_version", "path LIKE 'd%' OR name = 'd'"));
    EXPECT_EQ((std::vector<std::string>{"/g.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/d", "/new.txt", "d/f.txt"}), live());
    EXPECT_EQ(1, occurrences(capture.captured(), full("d") + " is a loop of links"));
}

TEST_F(FolderScanSafetyTest, RemovedRootSkipsTheCheck) {
    recorded({"a.txt", "d/", "d/f.txt"});
    const std::vector<std::string> before = snapshot();
    run("rm -rf " + root);
    TraceCapture capture(DLOG_WARNING);
    fullScan();
    EXPECT_EQ(before, snapshot());
    EXPECT_TRUE(folder->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
    EXPECT_EQ(1, occurrences(capture.captured(), "no check for deleted files"));
}

TEST_F(FolderScanSafetyTest, DirectoryUnreadableToTheUserKeepsItsRows) {
    recorded({"secret/", "secret/f.txt", "g.txt", "open/", "open/h.txt"});
    const std::vector<std::string> before = rows("path, name, gvsn_version", "path LIKE 'secret%' OR name = 'secret'");
    make({"open/new.txt"});
    ASSERT_EQ(0, ::chmod(full("secret").c_str(), 0700));
    run("rm " + full("g.txt"));
    const std::string log = scanInChild({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {});
    EXPECT_EQ(before, rows("path, name, gvsn_version", "path LIKE 'secret%' OR name = 'secret'"));
    EXPECT_EQ((std::vector<std::string>{"/g.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/open", "/secret", "open/h.txt", "open/new.txt", "secret/f.txt"}), live());
    EXPECT_EQ(1, occurrences(log, "Cannot list secret in folder 1")) << log;
}

TEST_F(FolderScanSafetyTest, EioAndEstaleKeepTheRows) {
    recorded({"eio.txt", "stale/", "stale/f.txt", "g.txt"});
    const std::vector<std::string> before = rows("path, name, gvsn_version", "name != 'g.txt'");
    make({"new.txt"});
    run("rm " + full("g.txt"));
    temp.writeFile("faults", "5 " + full("eio.txt") + "\n116 " + full("stale") + "\n");
    scanInChild({}, {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                     {"ZOVRA_FAULTFS_CONTROL", temp / "faults"},
                     {"ZOVRA_FAULTFS_HITS", temp / "hits"}});
    EXPECT_EQ(before, rows("path, name, gvsn_version", "name != 'g.txt' AND name != 'new.txt'"));
    EXPECT_EQ((std::vector<std::string>{"/g.txt"}), tombstones());
    EXPECT_EQ((std::vector<std::string>{"/eio.txt", "/new.txt", "/stale", "stale/f.txt"}), live());
    const std::string hits = temp.readFile("hits");
    EXPECT_NE(std::string::npos, hits.find("5 " + full("eio.txt")));
    EXPECT_NE(std::string::npos, hits.find("116 " + full("stale")));
}

TEST_F(FolderScanSafetyTest, FileSystemMountedOverTheRootSkipsTheCheck) {
    if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
    recorded({"a.txt", "d/", "d/f.txt"});
    const std::vector<std::string> before = snapshot();
    const std::string log =
        scanInChild({"unshare", "-m", "--propagation", "private"}, {}, "mount -t tmpfs none \"$ZOVRA_SCAN_CHILD_ROOT\"; eval \"$SCAN\"");
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ(1, occurrences(log, "is on another file system than its files")) << log;
}

TEST_F(FolderScanSafetyTest, NestedMountUnmountedKeepsItsRows) {
    if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
    recorded({"mnt/", "g.txt"});
    scanInChild({"unshare", "-m", "--propagation", "private"}, {},
                "mount -t tmpfs none \"$ZOVRA_SCAN_CHILD_ROOT/mnt\"; mkdir \"$ZOVRA_SCAN_CHILD_ROOT/mnt/sub\"; "
                "echo x > \"$ZOVRA_SCAN_CHILD_ROOT/mnt/a.txt\"; echo y > \"$ZOVRA_SCAN_CHILD_ROOT/mnt/sub/b.txt\"; "
                "eval \"$SCAN\"; umount \"$ZOVRA_SCAN_CHILD_ROOT/mnt\"; eval \"$SCAN\"");
    EXPECT_EQ((std::vector<std::string>{"/g.txt", "/mnt", "mnt/a.txt", "mnt/sub", "mnt/sub/b.txt"}), live());
    EXPECT_TRUE(tombstones().empty());
}

// The child's side of the cases above: one full scan of the parent's root
// against its cache; its log lines go to its output.
TEST(FolderScanChild, FullScan) {
    const char* cache = std::getenv(kChildCache);
    if (!cache) GTEST_SKIP() << "run by FolderScanSafetyTest only";
    const std::string root = std::getenv(kChildRoot);
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info(cache, &handler);
    std::unique_ptr<SyncCacheWriter> writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    TestSyncEngine engine;
    engine.info = &info;
    engine.writer = writer.get();
    std::unique_ptr<SyncCacheFileSystemScanner> scanner =
        SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(&info, false, writer.get());
    FolderData folder(&engine, FolderFixture::kFolder, "Docs", "/sync/Docs", root, FolderScope{"private", "", "alice"},
                      false, true, std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    folder.getStatus().setStatus(0);
    EXPECT_TRUE(folder.folderLocalFileSystemFullScan(scanner.get(), false, false));
    scanner.reset();
}

}  // namespace
