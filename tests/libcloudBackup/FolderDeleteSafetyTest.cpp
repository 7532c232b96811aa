// Deletions reach the cache as tombstones, which the portal applies on
// every device; only an item that is really gone may become one. Beside a
// real removal that does, each case here must leave its row alone: an item
// its user cannot read, a loop in the parent path, EIO and ESTALE from the
// fault layer, and a removed (or removed and made again) root.
// The unreadable and fault cases settle in a child (this test binary again)
// run as an ordinary user, respectively with the fault layer preloaded.
#include "tests/libcloudBackup/FolderTestEngine.h"

#include "libcloudBackup/syncEngine/FolderRootRecord.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SourceTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace foldertest;

namespace {

const char kChildCache[] = "ZOVRA_FOLDER_CHILD_CACHE";
const char kChildRoot[] = "ZOVRA_FOLDER_CHILD_ROOT";
const char kChildDeletes[] = "ZOVRA_FOLDER_CHILD_DELETES";

std::string selfExe() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class FolderDeleteSafetyTest : public FolderFixture {
protected:
    void SetUp() override {
        FolderFixture::SetUp();
        ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
        makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    }
    // Records the items as settled additions, with the root as attached.
    void recorded(const std::vector<std::string>& items) {
        FolderRootRecord::Root attached;
        ASSERT_EQ(FSUtils::ITEM_PRESENT, FolderRootRecord::read(root, attached));
        FolderRootRecord(writer.get(), kFolder).save(attached);
        folder->getStatus().setStatus(0);
        for (const std::string& item : items) {
            const bool isDir = item.back() == '/';
            const std::string relative = isDir ? item.substr(0, item.size() - 1) : item;
            if (isDir)
                ASSERT_EQ(0, ::mkdir(full(relative).c_str(), 0755));
            else
                std::ofstream(full(relative)) << "content";
            queue(eFileChange_added, relative, isDir);
        }
        settle();
        ASSERT_TRUE(folder->getChangeQueue().empty());
    }
    void queue(eFileChangeAction action, const std::string& relative, bool isDir = false) {
        const size_t slash = relative.find_last_of('/');
        folder->insertFile({slash == std::string::npos ? "" : relative.substr(0, slash),
                            slash == std::string::npos ? relative : relative.substr(slash + 1), full(relative),
                            FSUtils::getFileUniqueID(full(relative).c_str()), action, 0, isDir, 0, false},
                           reader.get(), writer.get(), nullptr);
    }
    void settle() {
        clock.advance(4);
        folder->handleFileChangesMap(0, reader.get(), writer.get());
    }
    // Settles move-froms of the items in a child; its exit code.
    int settleInChild(const std::vector<std::string>& items, std::vector<std::string> prefix,
                      std::map<std::string, std::string> env) {
        // The child may be an ordinary user: the cache must be its to write.
        EXPECT_EQ(0, ::chmod(temp.path().c_str(), 0777));
        for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath() + suffix).c_str(), 0666);
        std::string deletes;
        for (const std::string& item : items) deletes += item + "\n";
        env[kChildCache] = temp.path();
        env[kChildRoot] = root;
        env[kChildDeletes] = deletes;
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0";
        ChildProcess::Launch launch;
        launch.argv = std::move(prefix);
        launch.argv.push_back(selfExe());
        launch.argv.push_back("--gtest_filter=FolderDeleteChild.SettleDeletes");
        launch.setEnv = env;
        launch.outputFile = temp / "child.log";
        ChildProcess child(launch);
        const int code = child.waitExit(180000);
        if (code != 0) ADD_FAILURE() << temp.readFile("child.log");
        return code;
    }

    FakeClock clock;
};

TEST_F(FolderDeleteSafetyTest, RealRemovalBecomesATombstone) {
    recorded({"a.txt", "d/", "d/f.txt"});
    ASSERT_EQ(0, ::unlink(full("a.txt").c_str()));
    ASSERT_EQ(0, ::system(("rm -rf " + full("d")).c_str()));
    const int notified = engine.notifications;
    queue(eFileChange_move_from, "a.txt");
    queue(eFileChange_move_from, "d", true);
    settle();
    EXPECT_EQ((std::vector<std::string>{"/a.txt(d)", "/d(d)", "d/f.txt(d)"}), places());
    EXPECT_EQ(notified + 1, engine.notifications);
}

TEST_F(FolderDeleteSafetyTest, LoopInTheParentPathKeepsTheRow) {
    recorded({"d/", "d/f.txt", "g.txt"});
    ASSERT_EQ(0, ::system(("rm -rf " + full("d")).c_str()));
    ASSERT_EQ(0, ::symlink("d", full("d").c_str()));
    ASSERT_EQ(0, ::unlink(full("g.txt").c_str()));
    errno = 0;
    EXPECT_EQ(FSUtils::ITEM_UNREADABLE, FSUtils::getItemPresence(full("d/f.txt").c_str()));
    EXPECT_EQ(ELOOP, errno);
    queue(eFileChange_move_from, "d/f.txt");
    queue(eFileChange_move_from, "g.txt");
    settle();
    EXPECT_EQ((std::vector<std::string>{"/d", "/g.txt(d)", "d/f.txt"}), places());
}

TEST_F(FolderDeleteSafetyTest, MissingItemIsGoneOnlyOnTheFileSystemItWasRecordedOn) {
    recorded({});
    FileUniqueId rootId;
    ASSERT_EQ(FSUtils::ITEM_PRESENT, FSUtils::getItemPresence(root.c_str(), &rootId));
    const std::string rootFs(reinterpret_cast<const char*>(rootId.getFsId()), rootId.getFsIdLength());
    // A row of a file system mounted below the root that went away; a row
    // from an identity reset or an older cache, without a file system.
    ASSERT_TRUE(writer->insertFileToLocalSync(
        kFolder, {"", "mounted.txt", synccachetest::uniqueId(70, "otherfs"), synccachetest::kFileAttr, false, 100},
        FILE_SYNC_PENDING, false, false));
    ASSERT_TRUE(writer->insertFileToLocalSync(kFolder,
                                              {"", "older.txt", FileUniqueId(71), synccachetest::kFileAttr, false, 100},
                                              FILE_SYNC_PENDING, false, false));
    ASSERT_TRUE(writer->insertFileToLocalSync(
        kFolder, {"", "local.txt", synccachetest::uniqueId(72, rootFs), synccachetest::kFileAttr, false, 100},
        FILE_SYNC_PENDING, false, false));
    for (const char* name : {"mounted.txt", "older.txt", "local.txt"}) queue(eFileChange_move_from, name);
    settle();
    EXPECT_EQ((std::vector<std::string>{"/local.txt(d)", "/mounted.txt", "/older.txt(d)"}), places());
}

TEST_F(FolderDeleteSafetyTest, RemovedRootWritesNothingAndIsNotMadeAgain) {
    recorded({"a.txt", "b.txt"});
    const std::vector<std::string> before = rows("path, name, deleted, gvsn_version, inode");
    ASSERT_EQ(0, ::system(("rm -rf " + root).c_str()));
    queue(eFileChange_move_from, "a.txt");
    queue(eFileChange_move_from, "b.txt");
    settle();
    EXPECT_EQ(before, rows("path, name, deleted, gvsn_version, inode"));
    struct stat st;
    EXPECT_NE(0, ::lstat(root.c_str(), &st));
    EXPECT_TRUE(folder->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
    EXPECT_EQ(6, folder->getStatus().getStatus());
    EXPECT_EQ(2u, folder->getChangeQueue().size());

    // Made again, it is another directory: a rescan decides, not the
    // deletions queued for the old one.
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    settle();
    EXPECT_TRUE(folder->getChangeQueue().empty());
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/b.txt"}), places());
    EXPECT_EQ((std::vector<std::string>{"0", "0"}), rows("inode"));
    EXPECT_EQ(1u, engine.fullScans.size());
    EXPECT_FALSE(folder->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
}

// A root moved away reports nothing but its own going: the folder's status
// shows it at the next tick, queued changes or not; moved back, the folder
// is rescanned, as its listener lost its watches with it.
TEST_F(FolderDeleteSafetyTest, RootMovedAwayShowsAtTheNextTickAndBackIsRescanned) {
    recorded({"a.txt", "d/", "d/f.txt"});
    const std::vector<std::string> before = rows("path, name, deleted, gvsn_version, inode");
    const std::string away = temp / "away";
    ASSERT_EQ(0, ::rename(root.c_str(), away.c_str()));
    settle();
    EXPECT_EQ(6, folder->getStatus().getStatus());
    folder->healFolderStatus(reader.get());
    EXPECT_EQ(6, folder->getStatus().getStatus()) << "still away";
    EXPECT_TRUE(engine.fullScans.empty());

    ASSERT_EQ(0, ::rename(away.c_str(), root.c_str()));
    settle();
    EXPECT_EQ(1, folder->getStatus().getStatus());
    EXPECT_EQ((std::vector<std::pair<long long, std::string>>{{kFolder, "Local path of the folder is back"}}),
              engine.fullScans);
    settle();
    EXPECT_EQ(1u, engine.fullScans.size()) << "once";
    EXPECT_EQ(before, rows("path, name, deleted, gvsn_version, inode"));
}

// A folder whose cache has rows and whose root is missing when it is made
// (the agent started without it) is not given an empty root; the healing
// finds the root back.
TEST_F(FolderDeleteSafetyTest, RootMissingAtTheStartIsFoundBackByTheHealing) {
    recorded({"a.txt"});
    const std::string away = temp / "away";
    ASSERT_EQ(0, ::rename(root.c_str(), away.c_str()));
    makeFolder(std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    struct stat st;
    EXPECT_NE(0, ::lstat(root.c_str(), &st));
    EXPECT_EQ(6, folder->getStatus().getStatus());
    folder->healRootStatus();
    EXPECT_EQ(6, folder->getStatus().getStatus());

    ASSERT_EQ(0, ::rename(away.c_str(), root.c_str()));
    folder->healFolderStatus(reader.get());
    EXPECT_EQ(1, folder->getStatus().getStatus());
    EXPECT_EQ((std::vector<std::pair<long long, std::string>>{{kFolder, "Local path of the folder is back"}}),
              engine.fullScans);
    EXPECT_EQ((std::vector<std::string>{"/a.txt"}), places());
}

TEST_F(FolderDeleteSafetyTest, ItemUnreadableToTheUserKeepsTheRow) {
    recorded({"secret/", "secret/f.txt", "g.txt"});
    ASSERT_EQ(0, ::chmod(full("secret").c_str(), 0700));
    ASSERT_EQ(0, ::unlink(full("g.txt").c_str()));
    ASSERT_EQ(0, settleInChild({"secret/f.txt", "g.txt"},
                               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {}));
    EXPECT_EQ((std::vector<std::string>{"/g.txt(d)", "/secret", "secret/f.txt"}), places());
}

TEST_F(FolderDeleteSafetyTest, EioAndEstaleKeepTheRow) {
    recorded({"eio.txt", "stale/", "stale/f.txt", "g.txt"});
    ASSERT_EQ(0, ::unlink(full("g.txt").c_str()));
    temp.writeFile("faults", "5 " + full("eio.txt") + "\n116 " + full("stale") + "\n");
    ASSERT_EQ(0, settleInChild({"eio.txt", "stale/f.txt", "g.txt"}, {},
                               {{"LD_PRELOAD", builtPath(ZOVRA_FAULTFS_LIB)},
                                {"ZOVRA_FAULTFS_CONTROL", temp / "faults"},
                                {"ZOVRA_FAULTFS_HITS", temp / "hits"}}));
    EXPECT_EQ((std::vector<std::string>{"/eio.txt", "/g.txt(d)", "/stale", "stale/f.txt"}), places());
    int eio = 0;
    int estale = 0;
    for (const std::string& hit : lines(temp / "hits")) {
        if (hit == "5 " + full("eio.txt")) ++eio;
        if (hit.rfind("116 " + full("stale"), 0) == 0) ++estale;
    }
    EXPECT_GE(eio, 1);
    EXPECT_GE(estale, 1);
}

// The child's side of the cases above: settles move-froms of the listed
// items against the parent's cache and root.
TEST(FolderDeleteChild, SettleDeletes) {
    const char* cache = std::getenv(kChildCache);
    if (!cache) GTEST_SKIP() << "run by FolderDeleteSafetyTest only";
    const std::string root = std::getenv(kChildRoot);
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info(cache, &handler);
    std::unique_ptr<SyncCacheWriter> writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(&info, false);
    TestSyncEngine engine;
    engine.info = &info;
    engine.writer = writer.get();
    FakeClock clock;
    FolderData folder(&engine, FolderFixture::kFolder, "Docs", "/sync/Docs", root, FolderScope{"private", "", "alice"},
                      false, true, std::make_unique<FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    std::istringstream deletes(std::getenv(kChildDeletes));
    for (std::string item; std::getline(deletes, item);) {
        const size_t slash = item.find_last_of('/');
        folder.insertFile({slash == std::string::npos ? "" : item.substr(0, slash),
                           slash == std::string::npos ? item : item.substr(slash + 1), root + "/" + item,
                           FileUniqueId::ZERO_UNIQUE_ID, eFileChange_move_from, 0, false, 0, false},
                          reader.get(), writer.get(), nullptr);
    }
    clock.advance(4);
    folder.handleFileChangesMap(0, reader.get(), writer.get());
    EXPECT_TRUE(folder.getChangeQueue().empty());
}

}  // namespace
