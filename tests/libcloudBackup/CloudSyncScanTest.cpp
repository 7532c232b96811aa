// The engine's scans on a real tree and sync cache: the full scan records
// the folders it may scan and skips the others, its one-shot marks, a stop
// part way, the self-verification's start by the tick and its end, the end
// of the first scan; the conflict-copy removal; the listener's entries and
// overflow; the item being downloaded compared by whole path components.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/AuthZAccess.h"
#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libmodules/Logger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/faultfs/PrivateMounts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

using namespace cloudsynctest;

namespace {

// Runs the engine's scans on real folders in a temporary directory and judges them by the rows in
// the cache's files table, the status and the trace lines. folders() builds the tree and gives the
// engine its folder map, a start call launches the scan on a thread, and waitForScanEnd() must
// return before the rows are read. Other tests call the engine's handlers directly, without a
// scan. Teardown waits for the engine's threads before the base fixture takes the rest apart.
class CloudSyncScanTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // Set before the engine is made, so that the sync cache lies in this test's own directory.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        prepareCache(root);
    }
    void TearDown() override {
        engine->waitForThreads();
        CloudSyncFixture::TearDown();
    }
    // Folders 1..n under the sync root, each with files f0..f(count-1);
    // made is called on each folder before its files are written.
    void folders(int n, int count, const std::function<void(const std::string&)>& made = {}) {
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        DataSet list(DataSet::LIST, "id");
        for (long long id = 1; id <= n; ++id) {
            const std::string dir = root + "/F" + std::to_string(id);
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            // Runs between the making of the folder and the writing of its files, so that a mount
            // made here receives the files instead of hiding them.
            if (made) made(dir);
            for (int i = 0; i < count; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << i;
            list.add(entry({{"id", DataSet(id)}, {"name", DataSet(("F" + std::to_string(id)).c_str())},
                            {"isEnabled", DataSet(true)}, {"localFolder", DataSet(dir.c_str())}}));
        }
        engine->createEnableFoldersMap(list);
        // Clears the status bits, since one such as FOLDER_LOCAL_PATH_NOT_FOUND keeps a folder out
        // of the scan.
        for (auto& entry : engine->getFolderDataMap()) entry.second->getStatus().setStatus(0);
    }
    long long rowsOf(long long folderId) {
        // Rows marked as deleted are left out, so a count that stays the same after a scan shows
        // that no file was taken for deleted.
        SqliteStatement query(engine->getSyncCacheWriter()->db(),
                              "SELECT COUNT(*) FROM files WHERE deleted = 'false' AND folder_id = " +
                                  std::to_string(folderId) + ";");
        return query.step() ? query.columnInt64(0) : 0;
    }
    void waitForScanEnd() {
        // The result is not used here: the assertion below reports the scan kind that was left.
        // That assertion ends this helper only, not the test that called it.
        agenttest::eventually([&] { return engine->getScanKind() == 0; });
        ASSERT_EQ(engine->getScanKind(), 0);
    }
    // A file made in the root that came back, and the bit cleared as the
    // folders' heal pass does: the root is scanned again.
    void expectScannedAgainOnceHealed() {
        std::ofstream(root + "/F1/new.txt") << "back";
        // The root's return is not enough, because the bit set by the earlier scan would keep it
        // out of the next one.
        engine->getFolderData(1)->removeSyncStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
        engine->startFileSystemScanIfNeeded();
        waitForScanEnd();
        // Four files from folders() plus new.txt, so the caller must have made F1 with exactly
        // four.
        EXPECT_EQ(rowsOf(1), 5);
        EXPECT_FALSE(engine->getFolderData(1)->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
    }
    bool waitForLine(TraceCapture& trace, const char* line) {
        return agenttest::eventually([&] { return trace.captured().find(line) != std::string::npos; });
    }

    std::string root;
};

TEST_F(CloudSyncScanTest, AFolderThatMayNotBeScannedIsSkippedAndKeepsTheOneShotMarksDown) {
    // Asks for the one-shot pass whose done mark is checked after each of the two scans.
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/checkPopulateFolders", DataSet(true)));
    folders(3, 5);
    // Only the status bit is set; the directory F2 and its five files exist, so the 0 rows below
    // come from the skip and not from an empty folder.
    engine->getFolderData(2)->getStatus().setStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
    // Puts all three folders into the set to verify, so that its emptiness after the scan says
    // something about the skipped one too.
    for (long long id : {1LL, 2LL, 3LL}) engine->restartCloudSyncAndPerformFullScan(id, "verify");
    TraceCapture trace;
    ASSERT_TRUE(engine->startFileSystemScanIfNeeded());
    EXPECT_EQ(engine->getGlobalStatus(), 16);
    waitForScanEnd();
    EXPECT_EQ(rowsOf(1), 5);
    EXPECT_EQ(rowsOf(2), 0);
    EXPECT_EQ(rowsOf(3), 5);
    EXPECT_TRUE(engine->getFoldersToVerify().empty()) << "scanned and skipped folders leave the set";
    ASSERT_TRUE(engine->isCheckPopulateFolders());
    EXPECT_FALSE(engine->isCheckPopulateDone()) << "not every folder was scanned";
    EXPECT_NE(trace.captured().find("Skip full scan on folder 2 (Regular)"), std::string::npos);
    // The scan counts as finished although one folder was skipped; only the one-shot mark is held
    // back.
    EXPECT_EQ(engine->getFullScanId(), 1);

    // Every folder scans to its end: the mark goes up.
    engine->getFolderData(2)->getStatus().setStatus(0);
    // folders() already made F2, so EEXIST is the usual outcome and is accepted.
    ASSERT_EQ(::mkdir((root + "/F2").c_str(), 0755) == 0 || errno == EEXIST, true);
    engine->startFileSystemScanIfNeeded();
    waitForScanEnd();
    EXPECT_TRUE(engine->isCheckPopulateDone());
    EXPECT_EQ(engine->getFullScanId(), 2);
}

TEST_F(CloudSyncScanTest, ARootMovedAwayIsNotScannedUntilItIsBack) {
    folders(2, 4);
    engine->startFileSystemScanIfNeeded();
    waitForScanEnd();
    ASSERT_EQ(rowsOf(1), 4);
    ASSERT_EQ(::rename((root + "/F1").c_str(), (root + "/moved").c_str()), 0);
    engine->startFileSystemScanIfNeeded();
    waitForScanEnd();
    // A missing root looks like a folder whose four files were all deleted. The rows must stay, or
    // the files would pass for deletions by the user.
    EXPECT_EQ(rowsOf(1), 4) << "no tombstone for a root that is gone";
    EXPECT_TRUE(engine->getFolderData(1)->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
    // The other folder is the control: one missing root does not disturb the rest of the scan.
    EXPECT_EQ(rowsOf(2), 4);

    ASSERT_EQ(::rename((root + "/moved").c_str(), (root + "/F1").c_str()), 0);
    expectScannedAgainOnceHealed();
}

// The unmount case runs in a child (this binary again) inside a mount
// namespace of its own: the folder's root is a bind of a tmpfs there.
const char kUnmountChild[] = "ZOVRA_UNMOUNT_CHILD";

// The link leads to the running test binary, which lets a test start itself again. readlink()
// writes no terminating zero, so the string is built from the returned length; a failure gives an
// empty string.
std::string selfExe() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

TEST_F(CloudSyncScanTest, ARootUnmountedIsNotScannedUntilItIsBack) {
    if (!privatemounts::childCanMount()) GTEST_SKIP() << "mounting in a private mount namespace is refused here";
    ChildProcess::Launch launch;
    // The private propagation keeps the child's mounts out of the parent's namespace, and the
    // filter picks just the child's half of the test.
    launch.argv = {"unshare", "-m", "--propagation", "private", selfExe(),
                   "--gtest_filter=CloudSyncScanTest.UnmountedRootChild"};
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The new options follow those already set, with a colon between them, because the later
    // setting of an option wins. With the variable unset the value merely starts with a colon.
    launch.setEnv = {{kUnmountChild, "1"},
                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0:detect_leaks=0"}};
    launch.outputFile = temp / "child.log";
    ChildProcess child(launch);
    const int code = child.waitExit(180000);
    const std::string log = temp.readFile("child.log");
    EXPECT_EQ(code, 0) << log;
    // An exit code of 0 is not enough: a run that skipped its test, or whose filter matched none,
    // also ends with 0. Hence the check for one passed test and for no skipped one.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
}

// The child's side of the case above.
TEST_F(CloudSyncScanTest, UnmountedRootChild) {
    // Only the parent sets this variable, so an ordinary run of the whole binary does not reach
    // the mounts below.
    if (!std::getenv(kUnmountChild)) GTEST_SKIP() << "run by ARootUnmountedIsNotScannedUntilItIsBack only";
    const std::string backing = temp / "backing";
    ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
    // The files live in this tmpfs, which stays mounted here while the bind on F1 comes and goes,
    // so they are still there when F1 returns.
    ASSERT_EQ(::mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    folders(2, 4, [&](const std::string& dir) {
        // Only F1 is a mount; F2 stays on the parent file system and shows that its scan goes on
        // as before.
        if (dir == root + "/F1") {
            ASSERT_EQ(::mount(backing.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
    });
    engine->startFileSystemScanIfNeeded();
    waitForScanEnd();
    ASSERT_EQ(rowsOf(1), 4);

    // Unmounted mid-run: an empty folder of the parent file system shows.
    ASSERT_EQ(::umount2((root + "/F1").c_str(), MNT_DETACH), 0) << std::strerror(errno);
    engine->startFileSystemScanIfNeeded();
    waitForScanEnd();
    // Unlike the renamed root, this one still exists as a directory and is merely empty, so a
    // check for existence alone would take the four files for deleted.
    EXPECT_EQ(rowsOf(1), 4) << "no tombstone for a root that is gone";
    EXPECT_TRUE(engine->getFolderData(1)->getStatus().getBits() & FOLDER_LOCAL_PATH_NOT_FOUND);
    EXPECT_EQ(rowsOf(2), 4);

    // Binding the same tmpfs again brings back the four files, which the helper's count of five
    // depends on.
    ASSERT_EQ(::mount(backing.c_str(), (root + "/F1").c_str(), nullptr, MS_BIND, nullptr), 0);
    expectScannedAgainOnceHealed();
    // The unmounts below come before TearDown(), so its wait for the threads would be too late for
    // them.
    engine->waitForThreads();
    ::umount2((root + "/F1").c_str(), MNT_DETACH);
    ::umount2(backing.c_str(), MNT_DETACH);
}

TEST_F(CloudSyncScanTest, AStopPartWayEndsTheScanWithoutItsFinish) {
    // Enough files to keep the scan busy until the stop arrives.
    folders(1, 4000);
    TraceCapture trace;
    engine->startFileSystemScanIfNeeded();
    // The stop must meet a scan that has begun its folder; a stop before that would test something
    // else.
    ASSERT_TRUE(waitForLine(trace, "Start full scan on folder 1"));
    // Does more than wait: it makes the running scan give up, as the "sync terminated" line
    // checked below shows.
    engine->waitForLocalFullScanThread();
    EXPECT_EQ(engine->getScanKind(), 0);
    EXPECT_EQ(trace.captured().find("thread completed successfully"), std::string::npos);
    EXPECT_NE(trace.captured().find("Full scan 0 thread stopped, sync terminated"), std::string::npos);
    // The id goes up only when a scan finishes: a completed first scan leaves 1, this one leaves
    // 0.
    EXPECT_EQ(engine->getFullScanId(), 0);
    EXPECT_FALSE(engine->isDownloadSideStarted());
}

TEST_F(CloudSyncScanTest, ASelfVerificationEndsWithItsEventAndStartsNoDownload) {
    folders(2, 3);
    TraceCapture trace;
    // The 2 selects the self-verification, as the trace line shows. The call goes past the tick
    // and its interval, which another test covers.
    engine->startFullScanThread(engine->getFolderDataMap(), 2);
    waitForScanEnd();
    EXPECT_NE(trace.captured().find("Full scan #0 thread started (Self verification)"), std::string::npos);
    EXPECT_EQ(rowsOf(2), 3);
    EXPECT_FALSE(engine->isDownloadSideStarted());
    // 14 is the status that the end of a first scan sets when it starts the download side.
    EXPECT_NE(engine->getGlobalStatus(), 14);
}

TEST_F(CloudSyncScanTest, TheTickStartsTheSelfVerificationOncePerIntervalWhileTheDownloadSideRuns) {
    // Sync while scanning is taken only as the engine starts: stored, then
    // read by a new engine over the same configuration. The verification
    // takes its folders from the stored list.
    DataSet list(DataSet::LIST, "id");
    // The same list serves twice: stored in the configuration for the verification, and handed to
    // createEnableFoldersMap() further down.
    list.add(entry({{"id", DataSet(1LL)}, {"name", DataSet("F1")}, {"isEnabled", DataSet(true)},
                    {"localFolder", DataSet((root + "/F1").c_str())}}));
    DataSet topic(DataSet::OBJ, "MultiFoldersListTopic");
    topic.setAttribute("foldersList", list);
    for (const auto& setting : {std::make_pair("syncWhileFullScan", DataSet(true)),
                                std::make_pair("selfScanVerificationIntervalInHours", DataSet(1)),
                                std::make_pair("multiFoldersListTopic", topic),
                                std::make_pair("mode", DataSet("enabled"))})
        ASSERT_TRUE(database.db->setWithTransaction(std::string("/config/cloudsync/") + setting.first, setting.second));
    // What uses the database goes before it is closed: the engine, the store, the consumers and
    // the event log.
    engine.reset();
    store.reset();
    ConsumersManager::resetInstance();
    // The event log goes with its database, as at the agent's end.
    delete Logger::mInstance.load();
    database.close();
    // A new instance takes the place of the closed one, and both the fixture and the module must
    // point to it before the next engine is made.
    database.db = DB::instance();
    module.db = database.db;
    // The verification writes to the event log, whose listener comes first.
    Logger::instance(LOG_SOURCE_AGENT);
    makeEngine();
    load();
    prepareCache(root);
    // Shows that the new engine read the stored setting; without it the rest of the test would
    // prove nothing.
    ASSERT_TRUE(engine->isSyncWhileFullScan());
    engine->openCloudSyncDataBase();
    ASSERT_TRUE(engine->isCacheOpen());
    // The folder list's listener may have made the folder already.
    ::mkdir((root + "/F1").c_str(), 0755);
    for (int i = 0; i < 3; ++i) std::ofstream(root + "/F1/f" + std::to_string(i)) << i;
    engine->createEnableFoldersMap(list);
    engine->getFolderData(1)->getStatus().setStatus(0);
    engine->createFileChangeListeners(engine->getFolderDataMap());
    // As a run's start leaves it.
    engine->setShouldTerm(false);
    TraceCapture trace;
    const std::string started = "thread started (Self verification)";
    // Everything else is ready at this point, so the missing download side is the one reason left
    // for not starting.
    engine->IdleHandler();
    EXPECT_EQ(trace.captured().find(started), std::string::npos) << "no download side running";

    // Only the flag is raised; no download runs behind it, and the end of the test lowers it
    // again.
    engine->createDownloadTask()->setRunning(true);
    engine->IdleHandler();
    waitForScanEnd();
    EXPECT_NE(trace.captured().find("Full scan #0 " + started), std::string::npos) << trace.captured();
    EXPECT_EQ(rowsOf(1), 3);
    engine->IdleHandler();
    waitForScanEnd();
    // The first and last places of the text are the same only if it occurs once. The check above
    // already ruled out that both mean "not found".
    EXPECT_EQ(trace.captured().find(started), trace.captured().rfind(started)) << "once within the interval";
    engine->getCloudSyncDownloadTask()->setRunning(false);
}

TEST_F(CloudSyncScanTest, TheEndOfTheFirstScanStartsTheDownloadSideOnce) {
    engine->scanFileSystemFinish_internal();
    EXPECT_EQ(engine->getGlobalStatus(), 14);
    EXPECT_TRUE(engine->isDownloadSideStarted());
    // The 7 is a marker: if the second finish started the download side again, the status would go
    // back to 14.
    engine->setSyncError("later", 7);
    engine->scanFileSystemFinish_internal();
    EXPECT_EQ(engine->getGlobalStatus(), 7) << "already running: nothing again";
    // Not running: the end of a scan starts nothing.
    engine->scanFileSystemFinish();
    EXPECT_EQ(engine->getGlobalStatus(), 7);
}

TEST_F(CloudSyncScanTest, ConflictCopiesLeaveEveryFolder) {
    folders(2, 1);
    // The two copies cover a name with an extension directly in a folder and one without an
    // extension in a subfolder. Notes.txt beside the latter and f0 show that ordinary files stay.
    std::ofstream(root + "/F1/Report Conflict On 2020_01_31 10_20_30.txt") << "old";
    ASSERT_EQ(::mkdir((root + "/F2/sub").c_str(), 0755), 0);
    std::ofstream(root + "/F2/sub/Notes Conflict On 2021_12_01 00_00_00") << "old";
    std::ofstream(root + "/F2/sub/Notes.txt") << "keep";
    // The identity is set for the removal only and cleared right after it, so that later code does
    // not inherit it.
    AuthZAccess::instance()->setAuthzClientContext("root");
    auto map = engine->getFolderDataMap();
    TraceCapture trace;
    // Called directly and not through a thread, so the removal is finished when it returns.
    engine->threadDeleteConflictFilesFromLocalFileSystem(map);
    AuthZAccess::instance()->setAuthzClientContext("");
    EXPECT_FALSE(FSUtils::fileExists((root + "/F1/Report Conflict On 2020_01_31 10_20_30.txt").c_str()));
    EXPECT_FALSE(FSUtils::fileExists((root + "/F2/sub/Notes Conflict On 2021_12_01 00_00_00").c_str()));
    EXPECT_TRUE(FSUtils::fileExists((root + "/F2/sub/Notes.txt").c_str()));
    EXPECT_TRUE(FSUtils::fileExists((root + "/F1/f0").c_str()));
    EXPECT_NE(trace.captured().find("Delete conflicts thread completed"), std::string::npos);
}

TEST_F(CloudSyncScanTest, AnOverflowOrAFailedListenerAsksForARestart) {
    folders(1, 0);
    // As the change listener reaches the engine.
    FileChangeOverflowHandler* overflow = engine.get();
    FileChangeThreadFailureHandler* failure = engine.get();
    FileChangeMapHandler* changes = engine.get();
    overflow->handleOverflow(1);
    EXPECT_TRUE(engine->isShouldTermAndStartSyncFlagSet());
    EXPECT_EQ(engine->getTermReason(), "Overflow in inotify");
    EXPECT_EQ(engine->getRestartTime(), 0) << "at once";
    failure->handleThreadError();
    // The later reason replaces the overflow's.
    EXPECT_EQ(engine->getTermReason(), "Thread terminated with error");

    // Events of a folder the engine does not hold are dropped.
    TraceCapture trace;
    // Only folder 1 exists, so 99 has no data. Both calls must come back with a trace line and
    // nothing else, though the entry itself is well formed.
    changes->insertFile(99, {"", "x", root + "/x", FileUniqueId(1), eFileChange_added, 1, false, 0, false}, nullptr,
                        nullptr);
    changes->handleFileChangesMap(99, 0, nullptr);
    EXPECT_NE(trace.captured().find("insertFile: Failed to find data of folder 99"), std::string::npos);
    EXPECT_NE(trace.captured().find("handleFileChangesMap: Failed to find data of folder 99"), std::string::npos);
    EXPECT_TRUE(engine->isCloudSyncFolder(1));
    EXPECT_FALSE(engine->isCloudSyncFolder(99));
}

TEST_F(CloudSyncScanTest, TheItemBeingDownloadedIsComparedByWholeComponents) {
    // The first three fields set the current download; isFolder and path are the question put to
    // the engine. A file must match the whole path, while a folder also matches when the download
    // lies beneath it. "/sync/F" is the beginning of "/sync/FF/a.txt" but not one of its folders,
    // so the answer there is false; a plain prefix test would say true.
    struct Case {
        const char* name;
        const char* sub;
        const char* folder;
        bool isFolder;
        const char* path;
        bool contains;
    } cases[] = {
        {"a.txt", "", "/sync/F", false, "/sync/F/a.txt", true},
        {"a.txt", "", "/sync/F", true, "/sync/F", true},
        {"a.txt", "", "/sync/F", true, "/sync/F/", true},
        {"a.txt", "", "/sync/FF", true, "/sync/F", false},
        {"a.txt", "", "/sync/F", false, "/sync/F/a.tx", false},
        {"a.txt", "sub", "/sync/F/", false, "/sync/F/sub/a.txt", true},
        {"a.txt", "sub", "/sync/F", true, "/sync/F/su", false},
        {"dir", "", "/sync/F", true, "/sync/F/dir", true},
    };
    for (const Case& c : cases) {
        // The three parts are joined with single slashes: "/sync/F/", "sub" and "a.txt" give
        // "/sync/F/sub/a.txt", with the folder's own slash not doubled.
        engine->setCurrentDownloadFile(c.name, c.sub, c.folder);
        EXPECT_EQ(engine->fileObjectContainsCurrentDownlodedFile(c.isFolder, c.path), c.contains)
            << c.folder << "|" << c.sub << "|" << c.name << " vs " << c.path;
    }
    engine->setCurrentDownloadFile("a.txt", "sub", "/sync/F");
    EXPECT_EQ(engine->getCurrentDownloadPath(), "/sync/F/sub/a.txt");
    engine->resetCurrentDownloadFileData();
    // "/sync" lies above the path set before, so false here can only come from the reset.
    EXPECT_FALSE(engine->fileObjectContainsCurrentDownlodedFile(true, "/sync"));
}

TEST_F(CloudSyncScanTest, TheDeletedListHasOneEntryPerFolder) {
    DataSet list(DataSet::LIST, "id");
    DataSet first = engine->getDeletedListPerFolder(5, list);
    // Written through the first result only; the second call must find it there, which shows that
    // both refer to the entry inside the list and not to copies.
    first.getAttribute("folders").add(DataSet("old"), -1, true);
    DataSet again = engine->getDeletedListPerFolder(5, list);
    int count = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++count;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::string(again.getPathNoThrow("folders/0").value("")), "old") << "shares the list's entry";
    // Set after the engine was loaded, yet the prefix below already carries this server name.
    ASSERT_TRUE(database.db->setWithTransaction("/config/services/serverName", DataSet("portal.example")));
    EXPECT_EQ(engine->getCumuloUrlPrefix(), "https://portal.example/Portalia");
}

}  // namespace
