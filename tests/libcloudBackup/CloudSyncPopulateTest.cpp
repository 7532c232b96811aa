// Directory population with stubs on a real sync cache and an ext4 folder:
// pages of the cache's rows, stub files and folders with their marks,
// owner and mode, the temporary sibling moved in by one rename, a stop
// part way, a folder another process made meanwhile, stubs off, the
// parents of a queued file, and the engine's entry during a stop.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncEngine/ICachingModule.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "tests/support/LoggerTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

using namespace cloudsynctest;

namespace {

const char* const kDevice = "portal-device";
// The ids differ from each other, so a swap of owner and group would show, and from root, so an
// entry left with the creator's ids would show too.
constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;

// One key=value pair per line. The size given here is what a stub later reports as st_size:
// fileAttr(1000) starts with Size=1000 and leads to a stub of 1000 bytes.
std::string fileAttr(long long size) {
    return "Size=" + std::to_string(size) + "\nWriteTime=1600000000\nType=File\n";
}
std::string dirAttr() { return "Size=0\nWriteTime=1600000000\nType=Directory\n"; }

// The engine with a hook on its stop check, which the population asks
// before every entry.
class HookedEngine : public CloudSync {
public:
    using CloudSync::CloudSync;
    // The hook runs before the stop flag is read, so a hook that sets stop ends the work in that
    // very check. Checks are numbered from 1 and counted only while a hook is set: a hook waiting
    // for 1500 acts on the 1500th call made since then.
    bool shouldTerm() override {
        if (onCheck) onCheck(++checks);
        return stop || CloudSync::shouldTerm();
    }
    std::function<void(int)> onCheck;
    std::atomic<int> checks{0};
    std::atomic<bool> stop{false};
};

// A reader that keeps the names each page started after.
class PageCountingReader : public SyncCacheReader {
public:
    using SyncCacheReader::SyncCacheReader;
    // Notes the name the page is to start after, then leaves the query to the real reader. The
    // list thus shows both how many pages were read and where each began.
    std::unique_ptr<NotDownloadedFilesIterator> getFilesZeroInodeInPath(long long folderId, const std::string& path,
                                                                        const std::string& name) override {
        pagesAfter.push_back(name);
        return SyncCacheReader::getFilesZeroInodeInPath(folderId, path, name);
    }
    std::vector<std::string> pagesAfter;
};

class PinnedPaths : public ICachingModule {
public:
    // Compares the whole path, so a folder below the pinned one is not pinned through its parent.
    bool isPinned(long long, const std::string& path) override { return path == pinned; }
    std::string pinned;
};

class CloudSyncPopulateTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        folderRoot = root + "/A";
        ASSERT_EQ(::mkdir(folderRoot.c_str(), 0700), 0);
        // The folder belongs to a user; what population makes must too.
        ASSERT_EQ(::chown(folderRoot.c_str(), kOwner, kGroup), 0);
        // The cache location is redirected before the engine is made and loaded, so that the
        // database is opened in the test's own directory.
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        engine = std::make_unique<HookedEngine>(nullptr, &module, management, "", nullptr, "/config/template",
                                                &fsHelper, nullptr, nullptr);
        // The base fixture owns the engine. This second pointer only gives access to the hook and
        // must not be used after the engine is reset.
        hooked = static_cast<HookedEngine*>(engine.get());
        // The test's own event log, started before the load as the agent's is.
        eventLog = std::make_unique<logtest::TestLogger>(LOG_SOURCE_AGENT, database.db->getSchema());
        load();
        // The helper contains fatal assertions, which end only the helper itself; this wrapper
        // makes them end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(openCacheWithFolderA(root, folderRoot));
        folder = engine->getFolderData(1);
        ASSERT_TRUE(folder);
        // The three pointers taken here and below belong to the engine; the fixture only borrows
        // them.
        files = engine->getSyncCacheDownloadFiles();
        writer = files->getWriter();
        task = engine->createDownloadTask();
        engine->enableDisableStubs(true);
        // The engine gets a pointer to a member of the fixture, so a test changes the pinned path
        // simply by assigning to it.
        engine->setCachingModule(&pinned);
    }
    void TearDown() override {
        // Ending the task or the engine can ask for the stop check again, and a hook left by the
        // test body must not act then: what it captured from the body is gone.
        hooked->onCheck = nullptr;
        // A test that has already stopped the engine sets task to null, so the task is not ended a
        // second time here.
        if (task) engine->StopDownloadTask("test end");
        folder.reset();
        engine.reset();
        // The fixture deletes the logger it finds; this one is ours.
        Logger::mInstance = nullptr;
        eventLog.reset();
        CloudSyncFixture::TearDown();
    }

    // Gives the first column of the first row, or 0 when there is no row, so an empty result and a
    // count of zero look alike.
    long long number(const std::string& sql) {
        SqliteStatement query(writer->db(), sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // A row of folder 1 without a local copy.
    void recordRemote(const std::string& path, const std::string& name, bool isDir, long long guid,
                      long long size = 5000) {
        // The zero unique id is what marks a row as having no local copy; population selects its
        // rows by it. The same number serves as the file's id and as its version, which lets a
        // test look up an exception by the guid it passed in.
        writer->insertToFilesTable(
            1, FileGuid(kDevice, guid), FileGuid(kDevice, guid),
            {path, name, FileUniqueId::ZERO_UNIQUE_ID, isDir ? dirAttr() : fileAttr(size), false, 100},
            FILE_SYNC_IN_SYNC, false);
    }
    void recordMany(const std::string& path, int count, long long firstGuid) {
        // One transaction around all rows saves a commit per row, which would be slow for
        // thousands of them.
        writer->beginTransaction();
        for (int i = 0; i < count; ++i) {
            char name[32];
            // Five padded digits make the text order equal to the number order, on which the
            // expected page starts depend. The size follows the index too: i = 999 gives
            // f00999.bin with 1999 bytes.
            std::snprintf(name, sizeof name, "f%05d.bin", i);
            recordRemote(path, name, false, firstGuid + i, 1000 + i);
        }
        writer->commitTransaction(true);
    }
    // A stub folder on disk with its row.
    void stubDir(const std::string& rel, long long guid) {
        // The folder must be on disk before its row is written, because the row stores the unique
        // id read from it.
        ASSERT_EQ(FSUtils::createStubDir((folderRoot + "/" + rel).c_str()), 0);
        // Splits at the last slash into parent path and name: "a/b" gives "a" and "b", while
        // "docs" has no slash and gives an empty path and "docs".
        const size_t slash = rel.rfind('/');
        writer->insertToFilesTable(1, FileGuid(kDevice, guid), FileGuid(kDevice, guid),
                                   {slash == std::string::npos ? "" : rel.substr(0, slash),
                                    slash == std::string::npos ? rel : rel.substr(slash + 1),
                                    SyncFolderOps::uniqueId(folderRoot, rel), dirAttr(), false, 100},
                                   FILE_SYNC_IN_SYNC, false);
    }
    // Counts the direct children of the path that have no local copy; entries further down have
    // another path and are not included.
    long long zeroInodeRows(const std::string& path) {
        return number("SELECT COUNT(*) FROM files WHERE folder_id=1 AND path='" + path + "' AND inode=0;");
    }
    long long queuedRows() { return number("SELECT COUNT(*) FROM downloadQueue;"); }
    long long populateRows() { return number("SELECT COUNT(*) FROM populatePaths;"); }
    std::string full(const std::string& rel) { return folderRoot + "/" + rel; }
    bool isStub(const std::string& rel) { return FSUtils::isStub(full(rel).c_str()); }
    // Finds leftovers of a population by their name prefix; rfind with position 0 is a test for
    // "starts with". Only the given directory is searched, not what lies below it, and a directory
    // that cannot be opened gives an empty list.
    std::vector<std::string> tempEntries(const std::string& directory) {
        std::vector<std::string> found;
        DIR* dir = ::opendir(directory.c_str());
        if (!dir) return found;
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name).rfind(".zovra.tmp", 0) == 0) found.push_back(entry->d_name);
        ::closedir(dir);
        return found;
    }
    // The pattern has a wildcard in front only, so the logged text may begin with anything but has
    // to end with the given details.
    bool populateFailedWith(const std::string& details) {
        return eventLog->waitFor("code = 10006 AND details LIKE '%" + details + "'", 1);
    }

    std::string root;
    std::string folderRoot;
    HookedEngine* hooked = nullptr;
    std::unique_ptr<logtest::TestLogger> eventLog;
    std::shared_ptr<FolderData> folder;
    SyncCacheDownloadFiles* files = nullptr;
    SyncCacheWriter* writer = nullptr;
    CloudSyncDownloadTask* task = nullptr;
    PinnedPaths pinned;
};

TEST_F(CloudSyncPopulateTest, TwentyFiveHundredEntriesComeInPagesAsEmptyMarkedStubs) {
    stubDir("big", 1);
    recordMany("big", 2500, 100);
    auto reader = SyncCacheReader::init(std::make_unique<PageCountingReader>(engine->getSyncCacheInfo(), false),
                                        SQLITE_OPEN_READONLY, false);
    // Calls the inner step directly, because only there can the test hand in its counting reader.
    // Nothing is moved afterwards: the stubs are made in the folder itself.
    task->actualPopulateFiles(folder.get(), "big", "big", writer, reader.get());

    // Each page holds up to 1000 rows and the next one starts after its last name. 2500 rows give
    // 1000, 1000 and 500, and the short third page ends the reading without a fourth query.
    const std::vector<std::string> expectedPages = {"", "f00999.bin", "f01999.bin"};
    EXPECT_EQ(reader->pagesAfter, expectedPages);
    EXPECT_EQ(zeroInodeRows("big"), 0);
    // The samples are the first row, both sides of the border between pages one and two, and the
    // last row, where a paging mistake would lose or repeat an entry.
    for (int i : {0, 999, 1000, 2499}) {
        char name[32];
        std::snprintf(name, sizeof name, "big/f%05d.bin", i);
        struct stat info;
        ASSERT_EQ(::lstat(full(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(isStub(name)) << name;
        EXPECT_EQ(info.st_size, 1000 + i) << name;
        EXPECT_EQ(info.st_blocks, 0) << name;
        EXPECT_EQ(info.st_uid, kOwner) << name;
    }
    EXPECT_EQ(queuedRows(), 0) << "a caching folder keeps its stubs in the cloud";
}

TEST_F(CloudSyncPopulateTest, StubsOfAFolderThatIsNotCachingAreQueued) {
    stubDir("pinned", 1);
    recordRemote("pinned", "one.txt", false, 2);
    recordRemote("pinned", "two.txt", false, 3);
    recordRemote("pinned", "inner", true, 4);
    // Pinning the folder takes it out of caching, so its files have to be downloaded and not left
    // as stubs.
    pinned.pinned = "pinned";
    ASSERT_TRUE(task->populateFiles(folder.get(), "pinned", files, false));
    EXPECT_TRUE(isStub("pinned/one.txt"));
    EXPECT_TRUE(isStub("pinned/inner"));
    EXPECT_EQ(queuedRows(), 2) << "the two files, not the folder";
}

TEST_F(CloudSyncPopulateTest, ASubFolderIsFilledBesideAndMovedInWithTheRootsOwner) {
    stubDir("docs", 1);
    recordRemote("docs", "report.pdf", false, 2, 12345);
    recordRemote("docs", "drafts", true, 3);
    // The id is that of the directory itself. If it differs afterwards, another directory has
    // taken the place; filling the stub where it stands would have kept the id.
    const FileUniqueId before = SyncFolderOps::uniqueId(folderRoot, "docs");

    ASSERT_TRUE(task->populateFiles(folder.get(), "docs", files, false));

    EXPECT_FALSE(isStub("docs")) << "a populated folder is real";
    EXPECT_NE(SyncFolderOps::uniqueId(folderRoot, "docs"), before) << "the filled sibling took its place";
    EXPECT_TRUE(isStub("docs/report.pdf"));
    EXPECT_TRUE(isStub("docs/drafts"));
    struct stat info;
    ASSERT_EQ(::lstat(full("docs/drafts").c_str(), &info), 0);
    // The mask drops the file type bits. The folder's root has mode 0700, so 0755 shows that the
    // mode is set by the population and not copied from the root as the owner is.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, kOwner);
    EXPECT_EQ(info.st_gid, kGroup);
    ASSERT_EQ(::lstat(full("docs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, kOwner);
    EXPECT_TRUE(tempEntries(folderRoot).empty());
    EXPECT_EQ(populateRows(), 0);
    EXPECT_EQ(zeroInodeRows("docs"), 0);
    CloudFile row;
    // The move changes the folder's inode, so its row must follow; a row with the old id would no
    // longer match the disk.
    ASSERT_TRUE(files->getReader()->getLocalFile(1, "", "docs", row));
    EXPECT_EQ(row.mUniqueId, SyncFolderOps::uniqueId(folderRoot, "docs"));

    // Asked again, the folder is real now and not populated twice.
    EXPECT_FALSE(task->populateFiles(folder.get(), "docs", files, false));
    EXPECT_TRUE(populateFailedWith("Directory " + full("docs") + " is not stub"));
}

TEST_F(CloudSyncPopulateTest, TheRootNeedsNothingUnlessForcedThenFillsInPlace) {
    recordRemote("", "top.txt", false, 2);
    // Without force the call reports success and makes nothing, since the root is a real folder
    // and not a stub.
    ASSERT_TRUE(task->populateFiles(folder.get(), "", files, false));
    EXPECT_NE(::access(full("top.txt").c_str(), F_OK), 0);
    ASSERT_TRUE(task->populateFiles(folder.get(), "", files, true));
    EXPECT_TRUE(isStub("top.txt"));
    // The root is filled where it stands, so no temporary sibling may appear beside its entries.
    EXPECT_TRUE(tempEntries(folderRoot).empty());
}

TEST_F(CloudSyncPopulateTest, RefusalsAreLoggedAsPopulateFailures) {
    ASSERT_EQ(::mkdir(full("gone-record").c_str(), 0755), 0);
    // This folder carries the stub mark but has no row. The next entry is the reverse: a row with
    // an inode for which nothing exists on disk.
    ASSERT_EQ(FSUtils::setStub(full("gone-record").c_str(), true), 0);
    writer->insertToFilesTable(1, FileGuid(kDevice, 7), FileGuid(kDevice, 7),
                               {"", "vanished", FileUniqueId(987654), dirAttr(), false, 100}, FILE_SYNC_IN_SYNC, false);
    const struct {
        const char* path;
        std::string details;
    } cases[] = {
        {"gone-record", "Directory gone-record is not in DB (folder 1)"},
        {"vanished", "Folder " + full("vanished") + " should exist in file system (inode 987654)"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(task->populateFiles(folder.get(), c.path, files, false)) << c.path;
        EXPECT_TRUE(populateFailedWith(c.details)) << c.details;
    }
    EXPECT_FALSE(task->populateFiles(nullptr, "any", files, false));
    EXPECT_TRUE(populateFailedWith("Folder is not in folders sync list"));
    EXPECT_TRUE(tempEntries(folderRoot).empty());
}

TEST_F(CloudSyncPopulateTest, UnsafeNamesInRowsCreateNothingOutsideTheFolder) {
    stubDir("box", 1);
    // As a path, ".." would lead out of the box and "a/b" would reach into another level. Such
    // rows are passed over and the population still succeeds with the remaining one.
    recordRemote("box", "..", true, 2);
    recordRemote("box", "a/b", false, 3);
    recordRemote("box", "fine.txt", false, 4);
    ASSERT_TRUE(task->populateFiles(folder.get(), "box", files, false));
    EXPECT_TRUE(isStub("box/fine.txt"));
    EXPECT_NE(::access(full("box/a").c_str(), F_OK), 0);
    EXPECT_EQ(zeroInodeRows("box"), 2) << "the unsafe rows were never created";
    // From the folder's root this path leads back to the folder itself, yet it is refused for its
    // form, and force does not change that.
    EXPECT_FALSE(task->populateFiles(folder.get(), "../A", files, true));
    EXPECT_FALSE(task->populateFiles(folder.get(), "box/../..", files, true));
}

TEST_F(CloudSyncPopulateTest, AStopPartWayLeavesAStubAndNoTraces) {
    stubDir("big", 1);
    recordMany("big", 2500, 100);
    // Stops once the second page is under way.
    hooked->onCheck = [&](int check) {
        if (check == 1500) hooked->stop = true;
    };
    EXPECT_FALSE(task->populateFiles(folder.get(), "big", files, false));
    EXPECT_TRUE(tempEntries(folderRoot).empty()) << "the half-filled sibling is gone";
    EXPECT_EQ(zeroInodeRows("big"), 2500) << "every entry counts as never created";
    EXPECT_EQ(populateRows(), 0);
    EXPECT_TRUE(isStub("big"));
    // Both the flag and the hook are cleared, so the second attempt runs like any first one and
    // has all 2500 rows to fill.
    hooked->stop = false;
    hooked->onCheck = nullptr;
    EXPECT_TRUE(task->populateFiles(folder.get(), "big", files, false)) << "the next population starts afresh";
    EXPECT_EQ(zeroInodeRows("big"), 0);
}

TEST_F(CloudSyncPopulateTest, AFolderMadeMeanwhileByAnotherProcessIsMergedAndKeepsItsFiles) {
    recordRemote("", "late", true, 1);
    recordRemote("late", "fresh.txt", false, 2);
    recordRemote("late", "kept.txt", false, 3);
    recordRemote("late", "inner", true, 4);
    // The other process acts once our sibling is being filled.
    hooked->onCheck = [&](int check) {
        if (check != 2) return;
        ASSERT_EQ(::mkdir(full("late").c_str(), 0755), 0);
        std::ofstream(full("late/kept.txt")) << "their content";
        std::ofstream(full("late/theirs.txt")) << "not in the cloud";
        ASSERT_EQ(::mkdir(full("late/inner").c_str(), 0755), 0);
    };
    // The failed move is logged as an error, yet the call succeeds, because the merge completes
    // the work.
    EXPECT_TRUE(task->populateFiles(folder.get(), "late", files, false));
    EXPECT_TRUE(eventLog->waitFor("code = 10006 AND details LIKE '%Failed moving " + full("late") +
                                  " from temp folder " + folderRoot + "/.zovra.tmp%'",
                                  1));
    EXPECT_TRUE(isStub("late/fresh.txt"));
    std::ifstream kept(full("late/kept.txt"));
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "their content");
    EXPECT_EQ(::access(full("late/theirs.txt").c_str(), F_OK), 0);
    EXPECT_TRUE(isStub("late/inner")) << "their empty folder stands for ours";
    EXPECT_FALSE(isStub("late"));
    EXPECT_TRUE(tempEntries(folderRoot).empty());
    EXPECT_EQ(populateRows(), 0);
    // Their kept.txt counts as the local copy as well: its row takes an inode although no stub was
    // made for it.
    EXPECT_EQ(zeroInodeRows("late"), 0);
}

TEST_F(CloudSyncPopulateTest, WithStubsOffOnlyRealSubFoldersAreMade) {
    // Undoes what SetUp switched on. Without stubs a file cannot be shown before it is downloaded,
    // so only folders are created.
    engine->enableDisableStubs(false);
    stubDir("plain", 1);
    recordRemote("plain", "file.txt", false, 2);
    recordRemote("plain", "sub", true, 3);
    ASSERT_TRUE(task->populateFiles(folder.get(), "plain", files, false));
    struct stat info;
    ASSERT_EQ(::lstat(full("plain/sub").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_FALSE(isStub("plain/sub"));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, kOwner);
    EXPECT_NE(::access(full("plain/file.txt").c_str(), F_OK), 0);
    EXPECT_EQ(zeroInodeRows("plain"), 1) << "the file keeps no inode";
}

TEST_F(CloudSyncPopulateTest, TheParentsOfAQueuedFileArePopulatedTopDown) {
    stubDir("a", 1);
    recordRemote("a", "b", true, 2);
    recordRemote("a/b", "c", true, 3);
    recordRemote("a/b/c", "f.txt", false, 4);
    recordRemote("a/b/c", "g.txt", false, 5);
    CloudFile file;
    ASSERT_TRUE(files->getReader()->getLocalFile(1, "a/b/c", "f.txt", file));
    // Takes the file's path level by level: filling "a" makes the stub "a/b", filling that makes
    // "a/b/c", and only then can the file's own stub appear. Another order would find no folder to
    // fill.
    ASSERT_TRUE(task->populateAllParentLevels(folder.get(), &file, files));
    for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_FALSE(isStub(level)) << level;
    EXPECT_TRUE(isStub("a/b/c/f.txt"));
    // The last level is filled as a whole, so the neighbour nobody asked for appears too.
    EXPECT_TRUE(isStub("a/b/c/g.txt"));
    CloudFile atRoot;
    atRoot.mName = "x.txt";
    EXPECT_TRUE(task->populateAllParentLevels(folder.get(), &atRoot, files)) << "no level to populate";
}

TEST_F(CloudSyncPopulateTest, AParentMissingBelowARealFolderFailsTheQueuedFile) {
    ASSERT_EQ(::mkdir(full("real").c_str(), 0755), 0);
    // The file has a row, but its folder has neither a row nor a directory, and "real" is not a
    // stub that could be populated to produce it.
    recordRemote("real/missing", "f.txt", false, 9);
    CloudFile file;
    ASSERT_TRUE(files->getReader()->getLocalFile(1, "real/missing", "f.txt", file));
    SyncKnowledge* knowledge = folder->getSyncKnowledge(files->getReader());
    ASSERT_NE(knowledge, nullptr);
    EXPECT_FALSE(task->populateAllParentLevels(folder.get(), &file, files));
    // Starts as a different type, so that Temporary can come only from the lookup. The 9 used
    // there is the file's guid, which recordRemote also stored as its version.
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::NoDiskSpaceAvailable;
    ExceptionsRangeMap exceptions;
    knowledge->getExceptionsRangeMap(exceptions);
    ASSERT_TRUE(exceptions.isExists(kDevice, 9, type));
    EXPECT_EQ(type, ExceptionsTypes::Temporary);
}

TEST_F(CloudSyncPopulateTest, AStopWaitsForAPopulationAndRefusesNewCallers) {
    stubDir("held", 1);
    recordRemote("held", "x.txt", false, 2);
    std::atomic<bool> pathHeld{false};
    std::atomic<bool> release{false};
    // The holder keeps the path locked until it is released, so the population stays blocked at a
    // known point while the stop begins.
    std::thread holder([&] {
        LockPopulatePath lock("held", true);
        pathHeld = true;
        while (!release) std::this_thread::yield();
    });
    while (!pathHeld) std::this_thread::yield();
    std::atomic<bool> endedBeforeStop{false};
    bool populated = true;
    std::thread populator([&] {
        populated = engine->populateFiles(1, "held", false);
    });
    // The stop must find the population under way, waiting for the path.
    while (LockPopulatePath::holders("held") < 2) std::this_thread::yield();
    std::thread stopper([&] {
        engine->termSync("test stop", true);
        // The population leaves the path before it leaves the task, and the call returns only after
        // both: what the stop may see is the holder's hold alone, never the population's wait beside it.
        endedBeforeStop = LockPopulatePath::holders("held") < 2;
    });
    while (!engine->shouldTerm()) std::this_thread::yield();
    // The engine is stopping but the task is still there. A download asked for now must be turned
    // away without leaving the counter raised.
    const int onDemand = engine->getCloudSyncCounters()->getOnDemandCounter();
    EXPECT_FALSE(engine->downloadFile(1, "held/x.txt", nullptr));
    EXPECT_EQ(engine->getCloudSyncCounters()->getOnDemandCounter(), onDemand);
    // Released only after the refusals are checked; until then the population waits for the path
    // and the stop waits for the population.
    release = true;
    holder.join();
    populator.join();
    stopper.join();
    // The stop has deleted the task, so the pointer is cleared to keep TearDown from ending it
    // again.
    task = nullptr;
    EXPECT_FALSE(populated) << "a population that meets a stop gives up";
    EXPECT_TRUE(endedBeforeStop) << "the stop deleted the task only after the population left it";
    EXPECT_EQ(engine->getCloudSyncDownloadTask(), nullptr);
    EXPECT_FALSE(engine->populateFiles(1, "held", false)) << "no task, nothing to populate";
}

TEST_F(CloudSyncPopulateTest, AnUnknownFolderIsRefusedByTheEngine) {
    // The fixture has only folder 1, so 77 is refused by both entries before any path matters.
    EXPECT_FALSE(engine->populateFiles(77, "", false));
    EXPECT_FALSE(engine->downloadFile(77, "x.txt", nullptr));
}

}  // namespace
