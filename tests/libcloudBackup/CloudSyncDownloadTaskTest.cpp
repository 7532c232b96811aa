// The download side on a real sync cache and an ext4 folder: the decision
// taken for each staged portal record (disk, cache row, recorded
// exception), unsafe record paths, the metadata transactions, the portal
// knowledge cache, the populate-path locks and the stop.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Exception.h"
#include "common/File.h"
#include "common/MsgCode.h"
#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "common/XattrNames.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/PlacedItem.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/DownloadCompletionCallback.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadRequest.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "libcloudBackup/syncTransfer/PendingFileConflictHandler.h"
#include "libcloudBackup/syncTransfer/SyncFolderOps.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace cloudsynctest;

// Reads and sets the task's fields directly, for states a test would otherwise have to provoke,
// such as a batch already marked as rolled back. The helpers that touch the download map take its
// mutex, since the task's own threads may use it at the same time.
class CloudSyncDownloadTaskTestAccess {
public:
    static boost::thread::id transactionThread(CloudSyncDownloadTask& task) { return task.mTransactionThread; }
    static void rolledBack(CloudSyncDownloadTask& task, bool value) { task.mRolledBack = value; }
    // Either of the two threads is enough for true. It asks whether the task still holds a thread,
    // which is what a stop has to clear, not whether that thread is busy.
    static bool holdsQueueThread(CloudSyncDownloadTask& task) {
        return task.mDownloadQueueThread || task.mDownloadResultsThread;
    }
    // As an on-demand caller joins a running download of the file.
    static void waitFor(CloudSyncDownloadTask& task, const FileGuid& guid, DownloadCompletionCallback* waiter) {
        // The subscript makes the entry when the guid has none, so a test can register a waiter
        // although no download of the file is running.
        std::lock_guard<std::mutex> lock(task.mDownloadsMutex);
        task.mDownloads[guid].waiters.push_back(waiter);
    }
    static bool anyDownloadRegistered(CloudSyncDownloadTask& task) {
        std::lock_guard<std::mutex> lock(task.mDownloadsMutex);
        return !task.mDownloads.empty();
    }
    static std::recursive_mutex& queueMutex(CloudSyncDownloadTask& task) { return task.mQueueMutex; }
};

namespace {

const char* const kPortalDevice = "portal-device";

// The attribute text of a record or row, one Key=value per line. The decisions weigh its size and
// time against the file on disk, so a test that wants an unchanged file writes the same numbers to
// both: five bytes and time 1000 go with fileAttr(5, 1000).
std::string fileAttr(long long size, int time) {
    return "Size=" + std::to_string(size) + "\nWriteTime=" + std::to_string(time) + "\nType=File\n";
}

std::string dirAttr(int time) { return "Size=0\nWriteTime=" + std::to_string(time) + "\nType=Directory\n"; }

// The crash test's child runs on its parent's folder and cache.
constexpr const char* kFeedCrashDir = "ZOVRA_FEED_CRASH_DIR";
// The commit in which the child is to stop, counted from 1. The value 0 means a second start that
// runs to its end.
constexpr const char* kFeedCrashCommit = "ZOVRA_FEED_CRASH_COMMIT";
constexpr const char* kFeedCrashFirst = "ZOVRA_FEED_CRASH_FIRST";
// The child prints this line once it is inside the commit, and the parent kills it only after
// reading it. Both sides use this constant, so they cannot drift apart.
constexpr const char* kAtTheCommit = "feed batch at its commit";
// Enough records for the batch to reach a third commit, as it commits every hundred or so; with
// too few, the child asked to stop in commit 3 would finish instead.
constexpr int kCrashNews = 350;

// Each test gets a folder with id 1 at root/A, a sync cache, an engine and a download task, all on
// the test's temporary directory. The usual path is to put files on disk and rows in the cache,
// stage portal records with run(), then compare disk, tables and the exceptions gathered in
// handled.
class CloudSyncDownloadTaskTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        // In the crash test's child the variable names the parent's directory. The child then
        // works on the same folder and cache, and the folders exist already, which is why EEXIST
        // is accepted for it alone.
        const char* parent = std::getenv(kFeedCrashDir);
        const std::string base = parent ? std::string(parent) : temp.path();
        root = base + "/Sync";
        folderRoot = root + "/A";
        for (const std::string& dir : {root, folderRoot})
            ASSERT_TRUE(::mkdir(dir.c_str(), 0755) == 0 || (parent && errno == EEXIST)) << dir;
        // Set before the engine is made and the cache opened, so that both find the cache under
        // the test's own directory rather than at the usual place.
        Paths::setOverride(PathId::SyncCacheRoot, base + "/cache");
        makeEngine();
        load();
        ASSERT_NO_FATAL_FAILURE(openCacheWithFolderA(root, folderRoot));
        folder = engine->getFolderData(1);
        ASSERT_TRUE(folder);
        files = engine->getSyncCacheDownloadFiles();
        writer = files->getWriter();
        task = engine->createDownloadTask();
        // The portal has seen every version its changes build on.
        portalKnowledge.updateVersion({kPortalDevice, 100000});
    }
    void TearDown() override {
        // A test may have stopped the task itself, so this can be the second stop and has to end
        // quietly. The stop and the release of the folder come before the base class takes the
        // engine and cache down.
        if (task) engine->StopDownloadTask("test end");
        folder.reset();
        CloudSyncFixture::TearDown();
    }
    // The first column of the first row, or 0 when the query gives no row. An expected 0 therefore
    // proves nothing about a selected value unless the query counts.
    long long number(const std::string& sql) {
        SqliteStatement query(writer->db(), sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // A portal record of folder 1.
    CloudFile record(const std::string& path, const std::string& name, const std::string& attr, long long guid,
                     long long gvsn, bool deleted = false, const std::string& device = kPortalDevice) {
        CloudFile file;
        file.mPath = path;
        file.mName = name;
        file.mAttributes = attr;
        file.mGuid.device = device;
        file.mGuid.version = guid;
        file.mGvsn.device = device;
        file.mGvsn.version = gvsn;
        file.mDeleted = deleted;
        file.mModifiedDate = 100;
        return file;
    }
    // Stages the records and runs them through the decisions.
    eRSSyncStatus run(std::initializer_list<CloudFile> records) {
        for (const CloudFile& file : records) files->addChangedFile(file, 1);
        return task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files);
    }
    void writeFile(const std::string& rel, const std::string& content, int time) {
        const std::string full = folderRoot + "/" + rel;
        // The unnamed stream is closed at the end of this statement, so the content is on the file
        // before its time is set. A stream still open would write later and move the time again.
        std::ofstream(full) << content;
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // A files-table row for an item on disk, with its inode.
    void recordLocal(const std::string& path, const std::string& name, const std::string& attr, long long guid,
                     const std::string& device = kPortalDevice) {
        // The identity is read from the disk now, so the item has to be in place before its row is
        // recorded. Guid and gvsn are the same pair: the row stands at the file's first version,
        // marked in sync.
        const std::string rel = path.empty() ? name : path + "/" + name;
        writer->insertToFilesTable(1, FileGuid(device, guid), FileGuid(device, guid),
                                   {path, name, SyncFolderOps::uniqueId(folderRoot, rel), attr, false, 100},
                                   FILE_SYNC_IN_SYNC, false);
    }
    // Rows still staged on the download connection (a table of its own).
    long long staged() {
        SqliteStatement query(files->db(), "SELECT COUNT(*) FROM portalChangedFiles;");
        return query.step() ? query.columnInt64(0) : 0;
    }
    bool exceptionOf(const CloudFile& file, ExceptionsTypes::ExceptionType expected) {
        // The starting value is never compared by itself: when the version is not in the map the
        // left side of the && is false and the result is false, even for an expected Temporary.
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
        return handled.isExists(file.mGvsn.device, file.mGvsn.version, type) && type == expected;
    }
    bool exists(const std::string& rel) { return ::access((folderRoot + "/" + rel).c_str(), F_OK) == 0; }

    std::string root;
    std::string folderRoot;
    std::shared_ptr<FolderData> folder;
    SyncCacheDownloadFiles* files = nullptr;
    SyncCacheWriter* writer = nullptr;
    CloudSyncDownloadTask* task = nullptr;
    // Set in SetUp to cover the portal device's versions up to 100000, so no record below counts
    // as built on something the portal has not seen.
    SyncKnowledge portalKnowledge;
    ExceptionsRangeMap handled;
};

// ---- Decisions

TEST_F(CloudSyncDownloadTaskTest, ANewFolderIsCreatedWithTheSafeModeAndRecorded) {
    CloudFile dir = record("", "Docs", dirAttr(1000), 11, 11);
    EXPECT_EQ(run({dir}), RS_SYNC_OK);
    struct stat info;
    ASSERT_EQ(::lstat((folderRoot + "/Docs").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask takes in the set-id and sticky bits too, so the check fails if the new folder has
    // them, not just on wrong permissions.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_mtime, 1000);
    // A nonzero inode shows that the row was written with the identity of the folder made on disk.
    // Without it a later rename could not be matched to the row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE folder_id = 1 AND name = 'Docs' AND inode != 0;"), 1);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 11));
    EXPECT_EQ(staged(), 0);
}

TEST_F(CloudSyncDownloadTaskTest, ANewFileIsQueuedAndItsVersionWaitsAsAQueueException) {
    CloudFile file = record("", "report.docx", fileAttr(7, 1000), 21, 21);
    EXPECT_EQ(run({file}), RS_SYNC_OK);
    // The decision step only queues: no file appears yet. The version stays open as a queue
    // exception, so that it does not count as received before its download is done.
    EXPECT_FALSE(exists("report.docx"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE name = 'report.docx' AND guid_version = 21;"), 1);
    EXPECT_TRUE(exceptionOf(file, ExceptionsTypes::DownloadQueueException));
}

TEST_F(CloudSyncDownloadTaskTest, ARenameOfAKnownFileMovesItAndKeepsItsIdentity) {
    writeFile("old.txt", "12345", 1000);
    recordLocal("", "old.txt", fileAttr(5, 1000), 31);
    // The identity is taken before the rename and compared after it, which tells a move of the
    // same file from a new file with the same content.
    const FileUniqueId before = SyncFolderOps::uniqueId(folderRoot, "old.txt");
    CloudFile renamed = record("", "new.txt", fileAttr(5, 1000), 31, 32);
    EXPECT_EQ(run({renamed}), RS_SYNC_OK);
    EXPECT_FALSE(exists("old.txt"));
    ASSERT_TRUE(exists("new.txt"));
    EXPECT_EQ(SyncFolderOps::uniqueId(folderRoot, "new.txt"), before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE name = 'new.txt' AND guid_version = 31 AND deleted = 'false';"),
              1);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 32));
}

TEST_F(CloudSyncDownloadTaskTest, ADeleteOfAnUnchangedFileRemovesItAndRecordsTheDeletion) {
    writeFile("gone.txt", "abc", 1000);
    recordLocal("", "gone.txt", fileAttr(3, 1000), 41);
    // The row and the disk agree on 3 bytes and time 1000, so there is no local change to protect
    // and the delete goes through. The row is kept as deleted with version 42, rather than
    // dropped, so the cache still knows the deletion.
    CloudFile deletion = record("", "gone.txt", fileAttr(3, 1000), 41, 42, true);
    EXPECT_EQ(run({deletion}), RS_SYNC_OK);
    EXPECT_FALSE(exists("gone.txt"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE name = 'gone.txt' AND deleted = 'true' AND gvsn_version = 42;"),
              1);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 42));
}

TEST_F(CloudSyncDownloadTaskTest, ADeleteOfALocallyChangedFileKeepsItAsAVersionConflict) {
    // The disk holds 15 bytes of time 2000 while the row says 3 bytes of time 1000. That
    // difference is the whole evidence of a local change, as no scan has brought the row up to
    // date.
    writeFile("kept.txt", "changed locally", 2000);
    recordLocal("", "kept.txt", fileAttr(3, 1000), 51);
    CloudFile deletion = record("", "kept.txt", fileAttr(3, 1000), 51, 52, true);
    TraceCapture trace;
    EXPECT_EQ(run({deletion}), RS_SYNC_OK);
    EXPECT_TRUE(exists("kept.txt"));
    EXPECT_TRUE(exceptionOf(deletion, ExceptionsTypes::VersionConflict));
    // The conflict step finds the change first and records it.
    EXPECT_NE(trace.captured().find("File ignored - local change is not reflected in local DB yet"),
              std::string::npos);
}

TEST_F(CloudSyncDownloadTaskTest, AnEditThePortalWinsIsDownloadedEvenWithTheLocalSizeAndTime) {
    // A local edit the portal has not seen, as long and as old as the
    // portal's edit of the same file: the times tie and the portal's device
    // name sorts first, so the portal wins.
    writeFile("shared.txt", "A's edit", 1000);
    // The row joins the portal's guid 91 with a version of this device, 5, still pending: the same
    // file, edited on both sides. Disk and record both say 8 bytes and time 1000, so a check of
    // size and time alone would wrongly find the download needless.
    writer->insertToFilesTable(
        1, FileGuid(kPortalDevice, 91), FileGuid("this-device", 5),
        {"", "shared.txt", SyncFolderOps::uniqueId(folderRoot, "shared.txt"), fileAttr(8, 1000), false, 100},
        FILE_SYNC_PENDING, false);
    CloudFile theirs = record("", "shared.txt", fileAttr(8, 1000), 91, 92);
    EXPECT_EQ(run({theirs}), RS_SYNC_OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE name = 'shared.txt' AND gvsn_version = 92;"), 1);
    // The local edit stays this device's version until the download settles it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE name = 'shared.txt' AND gvsn_device = 'this-device' AND "
                     "gvsn_version = 5 AND deleted = 'false';"),
              1);
    std::ifstream in(folderRoot + "/shared.txt");
    std::string content;
    // Read as a whole line because the content has a space; the stream operator would stop after
    // the first word.
    std::getline(in, content);
    EXPECT_EQ(content, "A's edit");
}

TEST_F(CloudSyncDownloadTaskTest, ARenameOntoAnotherLocalFileFailsAsAVersionConflict) {
    writeFile("mine.txt", "12345", 1000);
    recordLocal("", "mine.txt", fileAttr(5, 1000), 61);
    // This file has no row, so the cache cannot show the clash. The rename has to look at the
    // disk, and must neither overwrite the file nor lose the one it was moving.
    writeFile("theirs.txt", "other", 1000);
    CloudFile renamed = record("", "theirs.txt", fileAttr(5, 1000), 61, 62);
    TraceCapture trace;
    EXPECT_EQ(run({renamed}), RS_SYNC_OK);
    EXPECT_TRUE(exists("mine.txt"));
    std::ifstream in(folderRoot + "/theirs.txt");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "other");
    EXPECT_TRUE(exceptionOf(renamed, ExceptionsTypes::VersionConflict));
    EXPECT_NE(trace.captured().find("File with new name already exists (rename)"), std::string::npos);
}

TEST_F(CloudSyncDownloadTaskTest, TheRenameStrategyMovesAStubAsideOnlyWhileTheEnginesPortalAlwaysWins) {
    ASSERT_EQ(FSUtils::createStubFile((folderRoot + "/stub.txt").c_str(), 4096), 0);
    recordLocal("", "stub.txt", fileAttr(4096, 1000), 71);
    CloudFile file = record("", "stub.txt", fileAttr(4096, 1000), 71, 71);
    SyncKnowledge knowledge;
    RenameFileConflictHandler* rename = task->getConflictHandler()->getRenameHandler();
    // The first call runs with the setting off and must leave the stub under its name. The second
    // call, with the same arguments, differs only in the setting.
    rename->createConflictedFile(file, folder.get(), "", &knowledge);
    EXPECT_TRUE(exists("stub.txt"));

    // The flag is static and shared by the tests of this process. Clearing it in a destructor
    // keeps it from leaking into later tests, however this one is left.
    struct PortalAlwaysWins {
        PortalAlwaysWins() { CloudSync::mShouldPortalAlwaysWin = true; }
        ~PortalAlwaysWins() { CloudSync::mShouldPortalAlwaysWin = false; }
    } setting;
    rename->createConflictedFile(file, folder.get(), "", &knowledge);
    EXPECT_FALSE(exists("stub.txt"));
    std::vector<std::string> copies;
    // The name of the copy is chosen by the handler, so the folder is searched for names it
    // recognises. Exactly one is expected: the stub was moved once.
    for (const auto& entry : std::filesystem::directory_iterator(folderRoot))
        if (CloudSyncConflictHandler::isConflictCopyName(entry.path().filename().string()))
            copies.push_back(entry.path().filename().string());
    EXPECT_EQ(copies.size(), 1u);
}

TEST_F(CloudSyncDownloadTaskTest, UnsafeNamesAndPathsAreRefusedBeforeAnyDiskStep) {
    // A folder beside the synced one that a ".." record would reach.
    const std::string outside = root + "/victim";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    std::ofstream(outside + "/x") << "keep";
    // The synced folder is root/A, so the path ".." with the name "victim" means root/victim, and
    // "a/../../victim" ends there as well. Those records are deletes, where following the path
    // would cost data outside the folder. An empty name is the odd one out: it is refused with a
    // permanent error instead of an invalid name.
    struct Case {
        const char* path;
        const char* name;
        bool deleted;
        ExceptionsTypes::ExceptionType type;
    } cases[] = {
        {"", "a/b", false, ExceptionsTypes::InvalidFileName},
        {"", "..", false, ExceptionsTypes::InvalidFileName},
        {"", ".", false, ExceptionsTypes::InvalidFileName},
        {"..", "victim", true, ExceptionsTypes::InvalidFileName},
        {"../victim", "x", true, ExceptionsTypes::InvalidFileName},
        {"a/../../victim", "x", true, ExceptionsTypes::InvalidFileName},
        {"a//b", "x", false, ExceptionsTypes::InvalidFileName},
        {"", "", false, ExceptionsTypes::FilePermanentError},
    };
    // Each case has its own version, 100 to 107. As handled is shared by the runs, a repeated
    // version would find the exception of an earlier case and pass without being tested.
    long long version = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " | " + c.name);
        CloudFile file = record(c.path, c.name, dirAttr(1000), version, version, c.deleted);
        ++version;
        EXPECT_EQ(run({file}), RS_SYNC_OK);
        EXPECT_TRUE(exceptionOf(file, c.type));
    }
    EXPECT_EQ(::access((outside + "/x").c_str(), F_OK), 0);
    EXPECT_EQ(::access((root + "/b").c_str(), F_OK), -1);
}

TEST_F(CloudSyncDownloadTaskTest, ANameWithANulByteIsRefused) {
    // The length is given because a plain literal would end at the NUL byte and leave just "a",
    // which is a good name.
    CloudFile file = record("", std::string("a\0b", 3), dirAttr(1000), 120, 120);
    EXPECT_FALSE(CloudSyncDownloadTask::isSafeRecordPath(file.mPath, file.mName, false));
    EXPECT_FALSE(CloudSyncDownloadTask::isSafeRecordPath(std::string("p\0q", 3), "n", false));
    EXPECT_TRUE(CloudSyncDownloadTask::isSafeRecordPath("a/b", "c", false));
    // With the last argument true an empty name is accepted and the path alone is judged.
    EXPECT_TRUE(CloudSyncDownloadTask::isSafeRecordPath("a", "", true));
}

TEST_F(CloudSyncDownloadTaskTest, AFolderLinkPlantedInTheTreeIsNotFollowed) {
    const std::string outside = root + "/elsewhere";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folderRoot + "/link").c_str()), 0);
    CloudFile dir = record("link", "made", dirAttr(1000), 130, 130);
    // The cache lists the link as an ordinary folder, so nothing in the tables speaks against
    // creating "made" below it. The refusal has to come from the disk step, which must not pass
    // through the link into the other folder.
    writer->insertToFilesTable(1, FileGuid(kPortalDevice, 131), FileGuid(kPortalDevice, 131),
                               {"", "link", SyncFolderOps::uniqueId(folderRoot, "link"), dirAttr(1000), false, 100},
                               FILE_SYNC_IN_SYNC, false);
    EXPECT_EQ(run({dir}), RS_SYNC_OK);
    EXPECT_EQ(::access((outside + "/made").c_str(), F_OK), -1);
    // Only the presence of an exception is checked; its type is left open.
    EXPECT_TRUE(handled.isExists(kPortalDevice, 130));
}

TEST_F(CloudSyncDownloadTaskTest, ThisDevicesOwnChangeComingBackChangesNothing) {
    const std::string own = engine->getDeviceUuid();
    ASSERT_FALSE(own.empty());
    ASSERT_TRUE(folder->getSyncKnowledge(files->getReader()));
    writeFile("own.txt", "12345", 1000);
    recordLocal("", "own.txt", fileAttr(5, 1000), 71, own);
    SyncKnowledge none;
    // Puts version 72 of this device into the folder's knowledge, as an upload that succeeded
    // would. The record below is then one the folder already has.
    engine->updateCloudSyncKnowledgeSuccess(1, {own, 72}, none);
    // Size and time differ from the disk on purpose. If the echo were handled as a change, it
    // would leave a queue row or move the files row from 71 to 72, and the checks below would see
    // it.
    CloudFile echo = record("", "own.txt", fileAttr(9, 3000), 71, 72, false, own);
    EXPECT_EQ(run({echo}), RS_SYNC_OK);
    EXPECT_TRUE(exists("own.txt"));
    EXPECT_FALSE(handled.isExists(own, 72));
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue;"), 0);
    EXPECT_EQ(number("SELECT gvsn_version FROM files WHERE name = 'own.txt';"), 71);
}

TEST_F(CloudSyncDownloadTaskTest, AnExcludedRecordGetsAnExcludeRowAndCountsAsSynced) {
    folder->setExcludeFoldersList(texts({"Private"}));
    CloudFile file = record("Private", "notes.txt", fileAttr(4, 1000), 81, 82);
    EXPECT_EQ(run({file}), RS_SYNC_OK);
    // The exclude row is the one trace of the record: nothing on disk, nothing queued and no
    // exception, so the portal has no reason to offer version 82 again.
    EXPECT_EQ(number("SELECT COUNT(*) FROM excludeFiles WHERE name = 'notes.txt' AND gvsn_version = 82;"), 1);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 82));
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue;"), 0);
    EXPECT_FALSE(exists("Private"));
}

TEST_F(CloudSyncDownloadTaskTest, ABatchOfExactlyTheLimitReadsAnotherAndEnds) {
    // The task from SetUp is replaced after the new limit is stored, so that the task under test
    // is made with it.
    engine->StopDownloadTask("replace");
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/downloadMetaDataNumFilesPerIteration",
                                                DataSet(2)));
    task = engine->createDownloadTask();
    // Three records against a limit of 2: the first read is full, which does not tell whether more
    // rows wait, so another has to follow and finds the third. Stopping after a full read would
    // leave d3 staged.
    CloudFile a = record("", "d1", dirAttr(1000), 91, 91);
    CloudFile b = record("", "d2", dirAttr(1000), 92, 92);
    CloudFile c = record("", "d3", dirAttr(1000), 93, 93);
    EXPECT_EQ(run({a, b, c}), RS_SYNC_OK);
    EXPECT_TRUE(exists("d1"));
    EXPECT_TRUE(exists("d2"));
    EXPECT_TRUE(exists("d3"));
    EXPECT_EQ(staged(), 0);
}

// Folder 500 is renamed to a name that folder 600 holds, and both have a subfolder Sub. The move
// goes entry by entry through the recorded items: files from both sides end in New/Sub, and where
// two folders meet, the row keeps the guid of the one that was moved, 501 for Sub and 500 for New.
TEST_F(CloudSyncDownloadTaskTest, ARenameOntoAnExistingFolderMergesAndLeavesUnrecordedEntries) {
    for (const char* dir : {"Old", "Old/Sub", "New", "New/Sub"})
        ASSERT_EQ(::mkdir((folderRoot + "/" + dir).c_str(), 0755), 0);
    writeFile("Old/Sub/a.txt", "aaa", 1000);
    writeFile("New/Sub/b.txt", "bbb", 1000);
    // This file gets no row below. The merge may not carry along or delete what it has no record
    // of, so the file stays and keeps Old on the disk, while the emptied Old/Sub goes.
    writeFile("Old/loose.txt", "unrecorded", 1000);
    recordLocal("", "Old", dirAttr(1000), 500);
    recordLocal("Old", "Sub", dirAttr(1000), 501);
    recordLocal("Old/Sub", "a.txt", fileAttr(3, 1000), 502);
    recordLocal("", "New", dirAttr(1000), 600);
    recordLocal("New", "Sub", dirAttr(1000), 601);
    recordLocal("New/Sub", "b.txt", fileAttr(3, 1000), 602);
    CloudFile renamed = record("", "New", dirAttr(1000), 500, 510);
    EXPECT_EQ(run({renamed}), RS_SYNC_OK);
    EXPECT_TRUE(exists("New/Sub/a.txt"));
    EXPECT_TRUE(exists("New/Sub/b.txt"));
    EXPECT_FALSE(exists("Old/Sub"));
    EXPECT_TRUE(exists("Old/loose.txt"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE path = 'New/Sub' AND name = 'a.txt' AND guid_version = 502;"),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE path = 'New' AND name = 'Sub' AND guid_version = 501;"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE path = '' AND name = 'New' AND guid_version = 500 AND "
                     "deleted = 'false';"),
              1);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 510));
}

// ---- Failure recording

TEST_F(CloudSyncDownloadTaskTest, TheSixthVersionConflictOfOneVersionBecomesTemporary) {
    CloudFile file = record("", "x.txt", fileAttr(1, 1), 140, 141);
    TraceCapture trace;
    // Each round uses a new map, so the type read is the one this call recorded. The count of
    // conflicts has to live in the task, tied to version 141: five calls keep the conflict type
    // and the sixth turns it into Temporary.
    for (int i = 0; i < 5; ++i) {
        ExceptionsRangeMap map;
        task->handleDownloadFileFailure(
            1, &file, &map, false, CloudSyncDownloadTask::DownloadFailure{ExceptionsTypes::VersionConflict, "conflict"},
            false);
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
        ASSERT_TRUE(map.isExists(kPortalDevice, 141, type));
        EXPECT_EQ(type, ExceptionsTypes::VersionConflict);
    }
    ExceptionsRangeMap sixth;
    task->handleDownloadFileFailure(
        1, &file, &sixth, false, CloudSyncDownloadTask::DownloadFailure{ExceptionsTypes::VersionConflict, "conflict"},
        false);
    // Starts at the type of the first five rounds, so a Temporary found after the call can only
    // have been written by the lookup.
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::VersionConflict;
    ASSERT_TRUE(sixth.isExists(kPortalDevice, 141, type));
    EXPECT_EQ(type, ExceptionsTypes::Temporary);
    EXPECT_NE(trace.captured().find("Maximum version conflict retries reached"), std::string::npos);
}

TEST_F(CloudSyncDownloadTaskTest, FileExceptionCodesMapToTheirTypes) {
    // The same code can mean two things: 1008 locks a file or a folder, depending on the record's
    // type. The last code, 1234, has no entry of its own and falls back to Temporary.
    struct Case {
        int code;
        int fileType;
        ExceptionsTypes::ExceptionType type;
    } cases[] = {
        {1006, FSUtils::FILE_TYPE, ExceptionsTypes::FileIncomplete},
        {1007, FSUtils::FILE_TYPE, ExceptionsTypes::NoDiskSpaceAvailable},
        {1008, FSUtils::FILE_TYPE, ExceptionsTypes::FileLocked},
        {1008, FSUtils::DIR_TYPE, ExceptionsTypes::FolderLocked},
        {1009, FSUtils::FILE_TYPE, ExceptionsTypes::InvalidFileName},
        {1010, FSUtils::FILE_TYPE, ExceptionsTypes::VersionConflict},
        {1234, FSUtils::FILE_TYPE, ExceptionsTypes::Temporary},
    };
    long long version = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        CloudFile file = record("", "f", fileAttr(500, 1), version, version);
        // The size matters for code 1007 alone, where it becomes the new disk space limit that is
        // checked after the loop.
        file.mSize = 500;
        file.mFileInfo.type = static_cast<FSUtils::fileType>(c.fileType);
        ++version;
        MsgException exception(c.code, "text");
        FileSyncStatistics statistics;
        ExceptionsRangeMap map;
        task->handleFileException(folder.get(), exception, &file, &map, statistics, tDateTime(0), true, false);
        // Starts at a type that no case expects, so a lookup that left it untouched could not
        // pass.
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Range;
        ASSERT_TRUE(map.isExists(kPortalDevice, file.mGvsn.version, type));
        EXPECT_EQ(type, c.type);
    }
    // No disk space: the limit drops to the refused file's size and the
    // folder shows the status flag.
    EXPECT_EQ(task->getDiskSpaceLimit(), 500);
    EXPECT_NE(folder->getStatus().getBits() & 4u, 0u);
}

TEST_F(CloudSyncDownloadTaskTest, TheDiskSpaceLimitLetsAnEqualSizeThroughAndRefusesOneByteMore) {
    task->setDiskSpaceLimit(1000);
    CloudFile file = record("", "big", fileAttr(1000, 1), 300, 300);
    // The limit itself is allowed: 1000 against 1000 passes and 1001 is refused. The refusal
    // carries code 1007, the one that handleFileException turns into the exception for missing
    // disk space.
    file.mSize = 1000;
    EXPECT_NO_THROW(task->verifyFileDownloadCriteria(&file));
    file.mSize = 1001;
    try {
        task->verifyFileDownloadCriteria(&file);
        FAIL() << "no refusal";
    } catch (const MsgException& e) {
        EXPECT_EQ(e.getCode(), 1007);
        EXPECT_EQ(e.getMessage(), "No available Disk Space");
    }
}

// ---- Metadata

TEST_F(CloudSyncDownloadTaskTest, MetadataComesFromTheRecordWithoutSetIdBitsAndWithTheRootsOwner) {
    writeFile("m.txt", "data", 1000);
    // The owner is changed to one that is neither the record's nor the test's. Giving a folder
    // away needs privilege on Linux, so without it the test ends here.
    ASSERT_EQ(::chown(folderRoot.c_str(), 1234, 4321), 0);
    folder->setExtendedAttributesEnabled(true);
    // The mode is the regular-file type 0100000, the two set-id bits 06000 and 0755. Only the last
    // part may reach the file, and the record's Uid and Gid of 0 must give way to the owner of the
    // sync root. Otherwise a record from the portal could make a set-user-id program owned by
    // root.
    CloudFile meta = record("", "m.txt", "Uid=0\nGid=0\nStMode=36333\nSize=4\nWriteTime=5000\nType=File\n", 1, 1);
    FSUtils::FileInfo info;
    // The record is handed over directly rather than staged, so its attribute text is parsed here
    // into the struct that travels with it.
    CloudUtils::toStruct(meta.mAttributes, info);
    meta.mFileInfo = info;
    task->setLocalFileMetaData(folder.get(), "m.txt", &meta);
    struct stat st;
    ASSERT_EQ(::lstat((folderRoot + "/m.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // 36333 is 0106755
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mtime, 5000);
}

TEST_F(CloudSyncDownloadTaskTest, OnlyUserAttributesOfTheBlobAreApplied) {
    writeFile("x.txt", "data", 1000);
    const int fd = ::open((folderRoot + "/x.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string blob;
    // The blob is a 32-bit count, then for each attribute its name with a closing NUL, a 32-bit
    // length and the value bytes. The integers are in the machine's own byte order, as they are
    // copied straight from memory.
    auto add32 = [&](int32_t n) { blob.append(reinterpret_cast<const char*>(&n), 4); };
    auto addAttr = [&](const std::string& name, const std::string& value) {
        blob += name;
        blob += '\0';
        add32(static_cast<int32_t>(value.size()));
        blob += value;
    };
    // The count has to match the attributes added below. Of the three, only the one in the user
    // namespace may be set; the stub mark among them would make the file claim to be a stub, but
    // the call still answers 0, so skipping is not a failure.
    add32(3);
    addAttr("user.color", "red");
    addAttr("trusted.secret", "x");
    addAttr(XattrNames::stubMark(), "y");
    EXPECT_EQ(SyncFolderOps::applyAttributes(fd, "/proc/self/fd/" + std::to_string(fd), blob), 0);
    char value[16] = {};
    EXPECT_EQ(::fgetxattr(fd, "user.color", value, sizeof value), 3);
    EXPECT_LT(::fgetxattr(fd, "trusted.secret", value, sizeof value), 0);
    EXPECT_LT(::fgetxattr(fd, XattrNames::stubMark().c_str(), value, sizeof value), 0);
    // A blob that claims more than it holds changes nothing more.
    std::string bad;
    int32_t count = 1;
    bad.append(reinterpret_cast<const char*>(&count), 4);
    bad += "user.long";
    bad += '\0';
    // The length claims 1000 bytes and the blob ends right after it. Reading on would take bytes
    // from outside the string, so the call has to answer with an error and set nothing.
    int32_t length = 1000;
    bad.append(reinterpret_cast<const char*>(&length), 4);
    EXPECT_NE(SyncFolderOps::applyAttributes(fd, "/proc/self/fd/" + std::to_string(fd), bad), 0);
    EXPECT_LT(::fgetxattr(fd, "user.long", value, sizeof value), 0);
    ::close(fd);
}

TEST_F(CloudSyncDownloadTaskTest, AMarkedFileWithDataIsNoStub) {
    writeFile("real.txt", "content that has blocks", 1000);
    const std::string full = folderRoot + "/real.txt";
    const int fd = ::open(full.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // ext4 may put off giving a file its blocks until it is written back. The sync settles that
    // first, so the result does not hang on timing.
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    // The mark alone must not make a stub: a file with data that was treated as one could have its
    // content thrown away for a download.
    ASSERT_EQ(FSUtils::setStub(full.c_str(), true), 0);
    EXPECT_FALSE(FSUtils::isStub(full.c_str()));
    const std::string stub = folderRoot + "/stub.txt";
    ASSERT_EQ(FSUtils::createStubFile(stub.c_str(), 4096), 0);
    struct stat st;
    ASSERT_EQ(::lstat(stub.c_str(), &st), 0);
    // A true stub shows its full size while holding no blocks, the pair that tells it from a file
    // with data.
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_TRUE(FSUtils::isStub(stub.c_str()));
}

// ---- Transactions

TEST_F(CloudSyncDownloadTaskTest, AnExtraCommitLeavesTheCounterBelowZeroAndIsLogged) {
    engine->enableDisableStubs(true);
    // Only the registered thread opens transactions, so without this line the calls below would
    // leave the counter at 0.
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    task->beginTransaction(files, folder.get());
    task->commitTransaction(files, folder.get());
    TraceCapture trace;
    // The counter goes 1, 0, -1. It is left below zero and not corrected, so that the next begin,
    // which brings it to 0, is matched with the surplus commit.
    task->commitTransaction(files, folder.get());
    EXPECT_EQ(task->getBeginTransactionCounter(), -1);
    EXPECT_NE(trace.captured().find("commitTransaction called too many times: mBeginTransactionCounter = -1"),
              std::string::npos);
    // The next begin takes no lock and brings the counter back.
    task->beginTransaction(files, folder.get());
    EXPECT_EQ(task->getBeginTransactionCounter(), 0);
    std::atomic<bool> locked{false};
    // Tried from another thread because the mutex is recursive: this thread could take it again
    // even while holding it, and the check would prove nothing.
    std::thread other([&] {
        std::unique_lock<std::recursive_mutex> lock(folder->getFolderLock(), std::try_to_lock);
        locked = lock.owns_lock();
    });
    other.join();
    EXPECT_TRUE(locked);
}

// A stop interrupts the database under an open batch: SQLite ends the
// transaction itself and the batch's commit (or its rollback) then fails.
// The feed thread leaves after that, so the level ends anyway and no lock
// it took outlives it.
TEST_F(CloudSyncDownloadTaskTest, ABatchWhoseCommitFailsLeavesNoLockBehind) {
    engine->enableDisableStubs(true);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    task->beginTransaction(files, folder.get());
    // Ends SQLite's transaction behind the back of the counters, which still stand at one open
    // level. The commit then has no transaction to end and throws, as after an interrupt.
    files->getWriter()->execCommand("ROLLBACK;");
    EXPECT_THROW(task->commitTransaction(files, folder.get()), Exception);
    EXPECT_EQ(task->getBeginTransactionCounter(), 0);
    // Asked from another thread, as the stop and the download threads ask.
    struct Case {
        const char* lock;
        std::recursive_mutex& mutex;
    } cases[] = {
        {"the folder's lock", folder->getFolderLock()},
        {"the download queue's lock", CloudSyncDownloadTaskTestAccess::queueMutex(*task)},
        {"the cache's writer lock", SyncCacheWriterBase::sWriterMutex},
    };
    // The three locks are asked for one at a time, each by a new thread, as a recursive lock left
    // with this thread would look free from here.
    for (const Case& c : cases) {
        std::atomic<bool> free{false};
        std::thread other([&] {
            std::unique_lock<std::recursive_mutex> lock(c.mutex, std::try_to_lock);
            free = lock.owns_lock();
        });
        other.join();
        EXPECT_TRUE(free) << c.lock;
    }
    // The cache counts its depth on two objects, the writer and the download files. Both have to
    // be back at 0, or a later begin would take itself for a nested one and open nothing.
    EXPECT_EQ(files->getWriter()->getTransactionDepth(), 0);
    EXPECT_EQ(files->getTransactionDepth(), 0);
}

TEST_F(CloudSyncDownloadTaskTest, TheFilesEitherSideOfACommitInsideABatchAreBothQueued) {
    // The batch commits every hundred or so records, so the downloads of
    // the rows queued so far need not wait for the whole batch.
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    // Enough to pass two of the commits and go on into a third stretch. The versions run from 500
    // to 704, which are the bounds in the query below.
    constexpr int kRecords = 205;
    for (int i = 0; i < kRecords; ++i)
        files->addChangedFile(record("", "f" + std::to_string(i), fileAttr(7, 1000), 500 + i, 500 + i), 1);
    EXPECT_EQ(task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files), RS_SYNC_OK);
    EXPECT_EQ(task->getBeginTransactionCounter(), 0);
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(number("SELECT COUNT(DISTINCT guid_version) FROM downloadQueue WHERE guid_version BETWEEN 500 AND 704;"),
              kRecords);
    // The first and last record and the ones around the first commit are asked for by name. A
    // commit that lost the row being handled, or handled it twice, would show there as 0 or 2.
    for (int boundary : {0, 100, 101, 102, 204}) {
        const std::string name = "f" + std::to_string(boundary);
        EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE name = '" + name + "';"), 1) << name;
        EXPECT_TRUE(exceptionOf(record("", name, fileAttr(7, 1000), 500 + boundary, 500 + boundary),
                                ExceptionsTypes::DownloadQueueException))
            << name;
    }
}

// Several files of one folder in one batch, with the batch's transactions
// open as on the feed's thread: each meets the conflict rules as a file
// alone would.
TEST_F(CloudSyncDownloadTaskTest, TheFilesOfAFolderInOneBatchMeetTheConflictRulesEach) {
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    // The name is spelled with a plain i followed by a combining diaeresis, U+0308. The name
    // stored with the folder below has the single letter U+00EF instead: the same to a reader, but
    // other bytes. In both literals the letter after the escape is no hex digit, so the escape
    // ends where it should.
    const std::string naive = "nai\xcc\x88ve";
    ASSERT_EQ(::mkdir((folderRoot + "/Same").c_str(), 0755), 0);
    recordLocal("", "Same", dirAttr(100), 10);
    writeFile("Same/kept.txt", "kept", 100);
    recordLocal("Same", "kept.txt", fileAttr(4, 100), 13);
    ASSERT_EQ(::mkdir((folderRoot + "/Photos").c_str(), 0755), 0);
    recordLocal("", "Photos", dirAttr(100), 11);
    ASSERT_EQ(::mkdir((folderRoot + "/" + naive).c_str(), 0755), 0);
    ASSERT_EQ(FSUtils::setMacCloudName(folderRoot + "/" + naive, "na\xc3\xafve"), 0);
    // Deleted here: its row a tombstone and the folder gone from the disk.
    recordLocal("", "Gone", dirAttr(100), 12);
    // The row is made first and then turned into a pending deletion. With no such folder on the
    // disk, this is a delete made here that the portal has yet to hear of.
    writer->setFileDeleted(1, "", "Gone", FILE_SYNC_PENDING);
    // The failure type counts only where queued is false; a queued file is expected to carry the
    // queue exception. The cases switch between Photos and photos, and go back to Photos at the
    // end, so an answer kept from one file's parent and used for a different parent would give a
    // wrong result.
    struct Case {
        std::string path;
        std::string name;
        bool queued;
        ExceptionsTypes::ExceptionType failure;
    } cases[] = {
        {"Same", "in.txt", true, ExceptionsTypes::Temporary},
        {"", "Same", false, ExceptionsTypes::Temporary},  // a file where a folder of its name holds a file
        {"Same", "in2.txt", true, ExceptionsTypes::Temporary},
        {"Photos", "a.txt", true, ExceptionsTypes::Temporary},
        {"photos", "b.txt", false, ExceptionsTypes::CaseConflict},  // the folder's name differs in case only
        {"Photos", "c.txt", true, ExceptionsTypes::Temporary},
        {"photos", "d.txt", false, ExceptionsTypes::CaseConflict},
        {naive, "e.txt", false, ExceptionsTypes::CaseConflict},  // the folder clashes with its stored name
        {naive, "f.txt", false, ExceptionsTypes::CaseConflict},
        {"Gone", "g.txt", false, ExceptionsTypes::Temporary},  // the folder was deleted here
        {"Gone", "h.txt", false, ExceptionsTypes::Temporary},
        {"Photos", "i.txt", true, ExceptionsTypes::Temporary},
    };
    long long guid = 300;
    // Keeps the records in the order of the cases, so that the same index finds both in the check
    // loop. The guids run from 300 and are the versions too.
    std::vector<CloudFile> sent;
    for (const Case& c : cases) {
        sent.push_back(record(c.path, c.name, fileAttr(7, 1000), guid, guid));
        files->addChangedFile(sent.back(), 1);
        ++guid;
    }
    EXPECT_EQ(task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files), RS_SYNC_OK);
    for (size_t i = 0; i < sent.size(); ++i) {
        const Case& c = cases[i];
        const std::string where = c.path + "/" + c.name;
        EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE guid_version = " +
                         std::to_string(sent[i].mGuid.version) + ";"),
                  c.queued ? 1 : 0)
            << where;
        EXPECT_TRUE(exceptionOf(sent[i], c.queued ? ExceptionsTypes::DownloadQueueException : c.failure)) << where;
    }
    EXPECT_TRUE(exists("Same/kept.txt"));
}

// A folder renamed here between two batches: the second batch's file of the
// old name meets the folder as it is now.
TEST_F(CloudSyncDownloadTaskTest, TheNextBatchMeetsAParentFolderRenamedHereMeanwhile) {
    // The batch may remember what it found out about a parent folder. This checks that such
    // knowledge ends with the batch: the same path that was fine for the first two files has to
    // clash for the third.
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    ASSERT_EQ(::mkdir((folderRoot + "/Photos").c_str(), 0755), 0);
    recordLocal("", "Photos", dirAttr(100), 11);
    const CloudFile first = record("Photos", "a.txt", fileAttr(7, 1000), 400, 400);
    const CloudFile second = record("Photos", "b.txt", fileAttr(7, 1000), 401, 401);
    EXPECT_EQ(run({first, second}), RS_SYNC_OK);
    EXPECT_TRUE(exceptionOf(second, ExceptionsTypes::DownloadQueueException));

    ASSERT_EQ(::rename((folderRoot + "/Photos").c_str(), (folderRoot + "/PHOTOS").c_str()), 0);
    // The row follows the rename on disk: the old name is removed and the new one recorded under
    // the same guid 11. Now "Photos" differs from the folder in case only.
    writer->deleteFileFromFilesByName(1, "", "Photos");
    recordLocal("", "PHOTOS", dirAttr(100), 11);
    const CloudFile third = record("Photos", "c.txt", fileAttr(7, 1000), 402, 402);
    EXPECT_EQ(run({third}), RS_SYNC_OK);
    EXPECT_TRUE(exceptionOf(third, ExceptionsTypes::CaseConflict));
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE guid_version = 402;"), 0);
}

// ---- A crash inside a feed batch

// The portal's news of the crash test: new files at the folder's root, of
// versions from first on.
std::vector<CloudFile> crashNews(long long first) {
    // Names carry the version, so the rounds of the crash test do not meet on disk or in the
    // queue: the first round uses n2000 to n2349, the next starts at n3000.
    std::vector<CloudFile> news;
    for (int i = 0; i < kCrashNews; ++i) {
        CloudFile file;
        file.mName = "n" + std::to_string(first + i);
        file.mAttributes = fileAttr(7, 1000);
        file.mGuid = FileGuid(kPortalDevice, first + i);
        file.mGvsn = FileGuid(kPortalDevice, first + i);
        file.mModifiedDate = 100;
        news.push_back(file);
    }
    return news;
}

// Stops the process in the commit of the given number, once the batch's
// rows and knowledge are written and none is committed, for the parent to
// kill it there.
int stopInCommit(void* data) {
    // Counts the commits of this process, so it begins anew in each child. SQLite calls the hook
    // before a commit takes effect.
    static int commits = 0;
    if (++commits == *static_cast<int*>(data)) {
        std::printf("%s\n", kAtTheCommit);
        // The process goes no further than the loop below, so a line left in the buffer would
        // never reach the parent, which would wait for it in vain.
        std::fflush(stdout);
        // A loop, because pause() returns after a handled signal; returning 0 from the hook would
        // let the commit go through.
        for (;;) pause();
    }
    return 0;
}

// A feed process killed inside a commit of its batch, after the batch's
// knowledge was saved in the transaction: started again, the portal sends
// what that knowledge lacks, and every file of the news ends queued once.
TEST_F(CloudSyncDownloadTaskTest, AFeedKilledInsideABatchCommitQueuesEveryFileOnceWhenStartedAgain) {
    // Starts this same test program again with a filter for the child's test, and hands over
    // directory, commit and first version by environment. SIGKILL is the stop signal so that the
    // child dies as in a crash, with no cleanup of its own.
    auto launch = [&](int commit, long long first) {
        ChildProcess::Launch launch;
        launch.argv = {"/proc/self/exe", "--gtest_filter=CloudSyncDownloadTaskTest.FeedBatchInAChild"};
        launch.setEnv = {{kFeedCrashDir, temp.path()},
                         {kFeedCrashCommit, std::to_string(commit)},
                         {kFeedCrashFirst, std::to_string(first)}};
        launch.endWithParent = true;
        launch.stopSignal = SIGKILL;
        return std::make_unique<ChildProcess>(launch);
    };
    // Counts the round's queue rows, 350 versions from first on. Counting "*" sees doubled rows
    // and counting distinct versions sees lost ones, so the test needs both at 350.
    auto queued = [&](long long first, const char* what) {
        return number(std::string("SELECT COUNT(") + what + ") FROM downloadQueue WHERE guid_version BETWEEN " +
                      std::to_string(first) + " AND " + std::to_string(first + kCrashNews - 1) + ";");
    };
    for (int commit : {1, 2, 3}) {
        SCOPED_TRACE("killed in commit " + std::to_string(commit));
        const long long first = 1000LL * (commit + 1);
        {
            std::unique_ptr<ChildProcess> feed = launch(commit, first);
            std::string line;
            // The test framework prints lines of its own before the marker, so these are skipped.
            // An empty line ends the reading, and the assertion then reports that the commit was
            // not reached.
            do {
                line = feed->readLine(300);
            } while (!line.empty() && line.find(kAtTheCommit) == std::string::npos);
            ASSERT_NE(line.find(kAtTheCommit), std::string::npos) << "the child never reached the commit";
            feed->signal(SIGKILL);
            feed->waitExit(60000);
        }
        // Some rows must be absent after the kill; if all 350 were there, the second start would
        // have nothing to prove.
        EXPECT_LT(queued(first, "*"), kCrashNews);
        std::unique_ptr<ChildProcess> again = launch(0, first);
        std::string output, line;
        while (!(line = again->readLine(300)).empty()) output += line + "\n";
        EXPECT_EQ(again->waitExit(60000), 0) << output;
        EXPECT_EQ(queued(first, "*"), kCrashNews);
        EXPECT_EQ(queued(first, "DISTINCT guid_version"), kCrashNews);
    }
}

// The feed's side of the crash test, on the parent's folder and cache:
// killed in a commit, or (commit 0) started again.
TEST_F(CloudSyncDownloadTaskTest, FeedBatchInAChild) {
    // In an ordinary run of the whole program the variable is not set, and the test has no parent
    // to work for.
    if (!std::getenv(kFeedCrashDir))
        GTEST_SKIP() << "run by AFeedKilledInsideABatchCommitQueuesEveryFileOnceWhenStartedAgain";
    // Static because its address goes to the commit hook, which may read it as long as the
    // connection has the hook.
    static int commit = std::atoi(std::getenv(kFeedCrashCommit));
    const long long first = std::atoll(std::getenv(kFeedCrashFirst));
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    // Begins without staged rows, whatever a killed child may have left, so that the batch holds
    // this start's records and no others.
    files->clearPortalChangedFilesTable();
    if (commit == 0) {
        // Plays the portal's part: records that the saved knowledge covers are not sent again. If
        // a killed batch had saved its knowledge without the queue rows, those files would be
        // skipped here and the parent's count would fall short.
        SyncKnowledge* known = folder->getSyncKnowledge(files->getReader());
        ASSERT_TRUE(known);
        for (const CloudFile& file : crashNews(first))
            if (!known->isInKnowledge(file.mGvsn)) files->addChangedFile(file, 1);
        EXPECT_EQ(task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files), RS_SYNC_OK);
        return;
    }
    for (const CloudFile& file : crashNews(first)) files->addChangedFile(file, 1);
    // Installed on the writer's connection and only after the records are staged, so the count
    // starts with the commits of handleFiles().
    sqlite3_commit_hook(writer->db(), stopInCommit, &commit);
    task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files);
    ADD_FAILURE() << "the batch never reached commit " << commit;
}

TEST_F(CloudSyncDownloadTaskTest, OnlyTheRegisteredThreadOpensTransactions) {
    engine->enableDisableStubs(true);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    // A begin from a thread that is not registered has to be a silent no-op: the counter stays 0
    // and no commit is needed to match it.
    std::thread other([&] { task->beginTransaction(files, folder.get()); });
    other.join();
    EXPECT_EQ(task->getBeginTransactionCounter(), 0);
}

TEST_F(CloudSyncDownloadTaskTest, WithoutStubsTheFeedStillCommitsItsRowsTogether) {
    engine->enableDisableStubs(false);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    // Switching stubs off must not keep the thread from being registered, since the grouping of
    // rows into one commit depends on it.
    EXPECT_EQ(CloudSyncDownloadTaskTestAccess::transactionThread(*task), boost::this_thread::get_id());
    task->beginTransaction(files, folder.get());
    EXPECT_EQ(task->getBeginTransactionCounter(), 1);
    EXPECT_EQ(files->getWriter()->getTransactionDepth(), 1);
    task->commitTransaction(files, folder.get());
    EXPECT_EQ(files->getWriter()->getTransactionDepth(), 0);
}

TEST_F(CloudSyncDownloadTaskTest, DisabledTransactionsNeverRegisterAThread) {
    // The setting is stored between the stop of the old task and the making of the new one. Stubs
    // are on, so it is this setting that makes the registration leave the invalid thread id in
    // place.
    engine->StopDownloadTask("replace");
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/disableDownloadMetaDataInTransactions",
                                                DataSet(true)));
    task = engine->createDownloadTask();
    engine->enableDisableStubs(true);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    EXPECT_EQ(CloudSyncDownloadTaskTestAccess::transactionThread(*task), CloudSyncDownloadTask::INVALID_THREAD);
}

// Waiting for a populated path with the transaction open could deadlock, as the populating thread
// may need the locks the batch holds. The task therefore has to close its levels, wait, and open
// them again. Two threads act this out: one holds the path, and the other lets it go only after it
// got the folder lock.
TEST_F(CloudSyncDownloadTaskTest, APathBeingPopulatedIsWaitedForOutsideTheTransaction) {
    engine->enableDisableStubs(true);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<bool> sawQueueFree{false};
    std::thread populator([&] {
        LockPopulatePath lock("sub", true);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // Two levels, so that giving up one of them would not be enough: the folder lock is recursive
    // and comes free at the last release.
    task->beginTransaction(files, folder.get());
    task->beginTransaction(files, folder.get());
    std::thread waker([&] {
        // The task's thread gives its transaction up before it waits: the
        // folder lock becomes free while the path is still held.
        for (;;) {
            std::unique_lock<std::recursive_mutex> lock(folder->getFolderLock(), std::try_to_lock);
            if (lock.owns_lock()) {
                sawQueueFree = true;
                break;
            }
            std::this_thread::yield();
        }
        release = true;
    });
    // Blocks until the waker has set the release. If the task kept its transaction while waiting,
    // the waker would never get the folder lock and the test would hang.
    task->addToHandleFilesPathVector(files, folder.get(), "sub");
    waker.join();
    populator.join();
    EXPECT_TRUE(sawQueueFree);
    // Both levels must be back after the wait, since the caller still owes two commits. After
    // these the task's own hold on the path has to be gone as well.
    EXPECT_EQ(task->getBeginTransactionCounter(), 2);
    task->commitTransaction(files, folder.get());
    task->commitTransaction(files, folder.get());
    EXPECT_EQ(LockPopulatePath::holders("sub"), 0);
}

TEST_F(CloudSyncDownloadTaskTest, ARolledBackBatchIsHandledAgainWithoutTransactions) {
    engine->enableDisableStubs(true);
    writeFile("same.txt", "12345", 1000);
    recordLocal("", "same.txt", fileAttr(5, 1000), 400);
    files->addChangedFile(record("", "same.txt", fileAttr(5, 1000), 400, 400), 1);
    task->registerThreadIdForTransactions(boost::this_thread::get_id());
    CloudSyncCounters* counters = engine->getCloudSyncCounters();
    // Handling a batch raises these counts. They are compared with their values from before, so
    // what an abandoned batch added has to be taken back.
    const int metadataBefore = counters->getMetadataCounter();
    const long long sizeBefore = counters->getMetadataSize();
    // The batch finds its transaction rolled back, as after a failed commit.
    CloudSyncDownloadTaskTestAccess::rolledBack(*task, true);
    int sinceSave = 0;
    eRSSyncStatus status = RS_SYNC_OK;
    // The overload for one batch, called directly: it returns to the test right after the
    // rollback, before anything repeats the work.
    task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, sinceSave, status, files);
    // Removing the registered thread is what makes the second attempt run without transactions, as
    // begin does nothing on other threads. The row is still staged, so that attempt has its input.
    EXPECT_EQ(CloudSyncDownloadTaskTestAccess::transactionThread(*task), CloudSyncDownloadTask::INVALID_THREAD);
    EXPECT_EQ(task->getBeginTransactionCounter(), 0);
    EXPECT_EQ(counters->getMetadataCounter(), metadataBefore);
    EXPECT_EQ(counters->getMetadataSize(), sizeBefore);
    EXPECT_EQ(staged(), 1);
    // The folder lock is free again: every level was released.
    std::atomic<bool> locked{false};
    std::thread other([&] {
        std::unique_lock<std::recursive_mutex> lock(folder->getFolderLock(), std::try_to_lock);
        locked = lock.owns_lock();
    });
    other.join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(task->handleFiles(1, nullptr, nullptr, nullptr, portalKnowledge, &handled, files), RS_SYNC_OK);
    EXPECT_EQ(staged(), 0);
    EXPECT_FALSE(handled.isExists(kPortalDevice, 400));
}

// ---- Knowledge cache, requests, stop

TEST_F(CloudSyncDownloadTaskTest, PruningKeepsNineOfTwelveUnreferencedHolders) {
    SyncCacheReader* reader = files->getReader();
    // Each holder comes back with a reference for the caller, which is dropped at once, leaving it
    // free to be pruned. The first ten fill the cache; 11 pushes out 1 and 12 pushes out 2, so ten
    // remain, and the clearing below takes it to nine.
    for (unsigned long long id = 1; id <= 12; ++id) task->getPortalSyncKnowledge(id, reader)->decreaseRefCount();
    // Each insertion at 10 entries pruned the lowest unreferenced one.
    EXPECT_EQ(task->getPortalKnowledgeCacheSize(), 10u);
    task->clearPortalSyncKnowledge(false);
    EXPECT_EQ(task->getPortalKnowledgeCacheSize(), 9u);
    // Holders that were pruned go to a second list first and are freed by this pass.
    task->clearDeletedPortalSyncKnowledgeVector();
    EXPECT_EQ(task->getDeletedPortalKnowledgeSize(), 0u);
}

TEST_F(CloudSyncDownloadTaskTest, AReferencedHolderOutlivesCleanupPasses) {
    SyncCacheReader* reader = files->getReader();
    PortalSyncKnowledgeData* holder = task->getPortalSyncKnowledge(7, reader);
    // Takes the holder out of the cache while the test still has its reference. It moves to the
    // list of deleted ones, and two cleanup passes must leave it there with its knowledge
    // readable.
    task->deletePortalSyncKnowledge(7);
    task->clearDeletedPortalSyncKnowledgeVector();
    task->clearDeletedPortalSyncKnowledgeVector();
    EXPECT_EQ(task->getDeletedPortalKnowledgeSize(), 1u);
    EXPECT_NE(holder->getPortalSyncKnowledge(), nullptr);
    // After this the next pass may free the holder, so the pointer is not used again.
    holder->decreaseRefCount();
    task->clearDeletedPortalSyncKnowledgeVector();
    EXPECT_EQ(task->getDeletedPortalKnowledgeSize(), 0u);
}

TEST_F(CloudSyncDownloadTaskTest, RemovingAnUnknownRequestAnswersNullWithALine) {
    SyncRequests requests;
    auto* data = new RequestData;
    data->sequence = 5;
    requests.insert(5, data);
    // The key is taken already, so the size stays at 1: a second request under one sequence number
    // does not add an entry.
    requests.insert(5, new RequestData);
    EXPECT_EQ(requests.size(), 1u);
    TraceCapture trace;
    EXPECT_EQ(requests.remove(6), nullptr);
    EXPECT_NE(trace.captured().find("Trying to remove non-existing key (6) from SyncRequests"), std::string::npos);
    // The removed request belongs to the caller, hence the owning pointer. An unknown key gives
    // null instead, so a caller has to check before using it.
    std::unique_ptr<RequestData> taken(requests.remove(5));
    ASSERT_TRUE(taken);
    EXPECT_EQ(requests.size(), 0u);
}

TEST_F(CloudSyncDownloadTaskTest, StopWaitsForPopulationsAndJoinsTheCleanupThread) {
    // Gives the stop a running cleanup thread to join; without it that part of the stop would have
    // nothing to do.
    task->startKnowledgeCleanupThread();
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread populator([&] {
        LockPopulatePath lock("busy", true);
        held = true;
        while (!done) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    std::atomic<bool> stopped{false};
    agenttest::BlockedThread blocked;
    // The thread marks itself before it calls the stop, so that the test can watch for it to fall
    // asleep. This replaces a fixed delay: once it sleeps it has reached its wait, and stopped is
    // checked while the path is still held.
    std::thread stopper([&] {
        blocked.mark();
        engine->StopDownloadTask("stop");
        stopped = true;
    });
    // The stop cannot end while the population holds its path.
    ASSERT_TRUE(agenttest::eventually([&] { return blocked.sleeping() || stopped; }));
    EXPECT_FALSE(stopped);
    // The path has to be let go before the stopper is joined, or both would wait for ever.
    done = true;
    populator.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    // The task is still there after the stop; the engine's stop ends its work but leaves the
    // object to be asked.
    EXPECT_TRUE(task->isStopping());
}

TEST_F(CloudSyncDownloadTaskTest, TheQueueThreadsStartNoMoreOnceAStopTookThem) {
    // The change feed starts them while the engine's thread stops the task.
    std::atomic<bool> go{false};
    // Both threads spin on the same flag so that the start and the stop run as close together as
    // possible. Either may win: a start that came first must have its threads taken by the stop,
    // and one that came later must start none.
    std::thread feed([&] {
        while (!go) std::this_thread::yield();
        task->startQueueThreads(files);
    });
    std::thread stopper([&] {
        while (!go) std::this_thread::yield();
        engine->StopDownloadTask("stop");
    });
    go = true;
    feed.join();
    stopper.join();
    EXPECT_FALSE(CloudSyncDownloadTaskTestAccess::holdsQueueThread(*task));

    // A feed that reaches the start after the stop ended starts none: they
    // would outlive the stop's join.
    task->startQueueThreads(files);
    EXPECT_FALSE(CloudSyncDownloadTaskTestAccess::holdsQueueThread(*task));
}

}  // namespace

// ---- Results of finished downloads

namespace {

// A download as the results thread receives it.
class FinishedDownload : public DownloadFileTask_IF {
public:
    FinishedDownload(FolderData* folder, CloudFile file, int result) : mFolder(folder), mFile(file), mResult(result) {}
    FolderData_IF* getFolderData() override { return mFolder; }
    CloudFile* getCloudFile() override { return &mFile; }
    CloudFile* getLocalFile() override { return nullptr; }
    bool isShouldUpdateKnowledge() override { return true; }
    FileSyncStatistics& getStatistics() override { return mStatistics; }
    tDateTime getStartTime() override { return tDateTime(); }
    SyncProgCallback* getSyncProgCallback() override { return nullptr; }
    bool isConflictDropped() override { return false; }
    std::string getConflictDetails() override { return std::string(); }
    DownloadTaskException* getException() override { return mFailure.get(); }
    int getResult() override { return mResult; }
    void reInit() override {}
    // Null unless a test has filled the placed item, so most tests here record a download without
    // knowing which file it put in place.
    const PlacedItem* getPlacedItem() override { return mPlaced.known() ? &mPlaced : nullptr; }

    std::unique_ptr<DownloadTaskException> mFailure;
    FileSyncStatistics mStatistics;
    PlacedItem mPlaced;

private:
    FolderData* mFolder;
    CloudFile mFile;
    int mResult;
};

}  // namespace

TEST_F(CloudSyncDownloadTaskTest, EachDownloadResultIsRecordedByItsKind) {
    using Kind = DownloadTaskException::DownloadExceptionType;
    const Kind none = Kind(0);
    // With no exception the result decides: 0 and 6 record nothing, 4 records a failure but leaves
    // the status, and the others become the status. With an exception its kind decides instead,
    // though the result is 3 in those rows: a dropped link sets the status to 1, and the rest
    // leave it. Only a refusal takes its type from its code.
    const struct {
        const char* name;
        int result;
        Kind failure;
        bool recorded;
        int status;  // 0: the download status stays as it was
        ExceptionsTypes::ExceptionType type;
    } cases[] = {
        {"done", 0, none, false, 0, ExceptionsTypes::Temporary},
        {"nothing to do", 6, none, false, 0, ExceptionsTypes::Temporary},
        {"local failure", 4, none, true, 0, ExceptionsTypes::Temporary},
        {"cancelled", 1, none, true, 1, ExceptionsTypes::Temporary},
        {"paused", 2, none, true, 2, ExceptionsTypes::Temporary},
        {"timed out", 5, none, true, 5, ExceptionsTypes::Temporary},
        {"failed", 3, none, true, 3, ExceptionsTypes::Temporary},
        {"beyond the known results", 9, none, true, 9, ExceptionsTypes::Temporary},
        {"a dropped link", 3, DownloadTaskException::IO_EXCEPTION, true, 1, ExceptionsTypes::Temporary},
        {"a refusal by its code", 3, DownloadTaskException::MSG_EXCEPTION, true, 0, ExceptionsTypes::InvalidFileName},
        {"a cancel", 3, DownloadTaskException::CANCEL_EXCEPTION, true, 0, ExceptionsTypes::Temporary},
        {"a general failure", 3, DownloadTaskException::GENERAL_EXCEPTION, true, 0, ExceptionsTypes::Temporary},
        {"a lock failure", 3, DownloadTaskException::LOCK_ERROR, true, 0, ExceptionsTypes::Temporary},
        {"an unknown failure", 3, DownloadTaskException::UNKNOWN_EXCEPTION, true, 0, ExceptionsTypes::Temporary},
    };
    // The status outlasts a result, so the expected value is carried on from case to case: 9 after
    // the unknown result, then 1 after the dropped link, and 1 to the end.
    int expected = task->getDownloadStatus();
    long long version = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++version;
        FinishedDownload download(folder.get(), record("", std::string(c.name) + ".txt", fileAttr(1, 100), version,
                                                       version),
                                  c.result);
        download.mStatistics.setErrMsg("why it failed");
        // A refusal is built from an exception with a message code, as its type is found through
        // that code. The other kinds need just the kind and a text.
        if (c.failure == DownloadTaskException::MSG_EXCEPTION)
            download.mFailure = std::make_unique<DownloadTaskException>(
                MsgException(codeValue(MsgCode::InvalidFileName), "the name is refused"));
        else if (c.failure != none)
            download.mFailure = std::make_unique<DownloadTaskException>(c.failure, "the link broke", "");
        task->handleDownloadResult(&download);
        if (c.status != 0) expected = c.status;
        EXPECT_EQ(task->getDownloadStatus(), expected);
        // No case expects this type, so it shows when the lookup wrote nothing. The knowledge is
        // the folder's own, because results are recorded there and not in the fixture's map.
        ExceptionsTypes::ExceptionType type = ExceptionsTypes::Portal;
        EXPECT_EQ(folder->getSyncKnowledge(files->getReader())->getExceptions().isExists(kPortalDevice, version, type),
                  c.recorded);
        if (c.recorded) {
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST_F(CloudSyncDownloadTaskTest, ASuccessfulDownloadIsMarkedSyncedAndRecordedLocally) {
    writeFile("got.txt", "content", 100);
    recordLocal("", "got.txt", fileAttr(7, 100), 800);
    // recordLocal() marks its row as in sync, so the row is set back to pending first; otherwise
    // the check at the end would hold without any work done.
    writer->updateFileSynced(1, FileGuid(kPortalDevice, 800), FILE_SYNC_PENDING, "");
    FinishedDownload download(folder.get(), record("", "got.txt", fileAttr(7, 100), 800, 801), 0);
    task->updateFileDownloaded(true, &download, writer, nullptr);
    int synced = -1;
    files->getReader()->getFileSyncedValueByName(1, "", "got.txt", synced);
    EXPECT_EQ(synced, 1);
}

// The results thread records finished downloads in batches: their rows in
// one commit, then their queue rows' removal with the knowledge that holds
// their versions in the next. Until the batch is handled every version is
// offered again and queued, so that a stop before it finds the files again;
// after it each file has its synced row and its waiters were told.
TEST_F(CloudSyncDownloadTaskTest, ABatchOfResultsRemovesQueueRowsWithTheSavedKnowledge) {
    const char* const names[] = {"one.txt", "two.txt", "three.txt"};
    std::vector<CloudFile> records;
    for (long long i = 0; i < 3; ++i) records.push_back(record("", names[i], fileAttr(5, 1000), 31 + i, 31 + i));
    EXPECT_EQ(run({records[0], records[1], records[2]}), RS_SYNC_OK);
    ASSERT_EQ(number("SELECT COUNT(*) FROM downloadQueue;"), 3);
    // Loaded, as a reply of the feed has it.
    ASSERT_TRUE(folder->getSyncKnowledge(files->getReader()));
    // What a restart reads: the portal offers again what it does not hold.
    auto inSavedKnowledge = [&](const CloudFile& file) {
        SyncKnowledge saved(1, files->getReader());
        return saved.isInKnowledge(file.mGvsn);
    };
    std::vector<std::unique_ptr<DownloadRequest>> batch;
    for (const CloudFile& file : records) {
        // The five bytes and the time match the record, so the file on disk looks like the
        // finished download.
        writeFile(file.mName, "hello", 1000);
        batch.push_back(std::make_unique<DownloadRequest>(new FinishedDownload(folder.get(), file, 0)));
    }
    // Stopped here: every version offered again and queued.
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue;"), 3);
    for (const CloudFile& file : records) EXPECT_FALSE(inSavedKnowledge(file)) << file.mName;

    task->handleDownloadResults(batch, files);
    // Queue row and knowledge have to change together. With the row gone and the knowledge not
    // saved the file would be fetched again; the other way round, a stop could leave a version
    // counted as received with its work still queued.
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue;"), 0);
    for (const CloudFile& file : records) EXPECT_TRUE(inSavedKnowledge(file)) << file.mName;
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE folder_id = 1 AND synced = 1 AND name LIKE '%.txt';"), 3);
    EXPECT_EQ(task->getInFlightCount(), 0u);
}

// A caller waiting for a background download is told by the batch that
// records it: true only once the file's row is committed as synced, false
// for a download that failed, and nobody is left registered.
TEST_F(CloudSyncDownloadTaskTest, TheWaitersOfABatchAreToldOnceTheirRowsAreCommitted) {
    // Reads the row's synced value at the moment it is told, because afterwards the order could no
    // longer be seen. The count of calls finds a waiter told twice or not at all.
    struct Waiter : DownloadCompletionCallback {
        std::function<int()> syncedNow;
        int calls = 0;
        bool ok = false;
        int syncedWhenTold = -1;
        void downloadCompleted(bool result) override {
            ++calls;
            ok = result;
            syncedWhenTold = syncedNow();
        }
    };
    const CloudFile good = record("", "good.txt", fileAttr(5, 1000), 41, 41);
    const CloudFile bad = record("", "bad.txt", fileAttr(5, 1000), 42, 42);
    EXPECT_EQ(run({good, bad}), RS_SYNC_OK);
    ASSERT_TRUE(folder->getSyncKnowledge(files->getReader()));
    writeFile("good.txt", "hello", 1000);
    Waiter waiters[2];
    const CloudFile* recordsOf[2] = {&good, &bad};
    std::vector<std::unique_ptr<DownloadRequest>> batch;
    for (int i = 0; i < 2; ++i) {
        const std::string name = recordsOf[i]->mName;
        // The name is captured by value, as the local variable ends with this pass of the loop
        // while the function is called later, from the batch.
        waiters[i].syncedNow = [this, name] {
            int synced = -1;
            files->getReader()->getFileSyncedValueByName(1, "", name, synced);
            return synced;
        };
        CloudSyncDownloadTaskTestAccess::waitFor(*task, recordsOf[i]->mGuid, &waiters[i]);
        // The first download ends with result 0 and the second with 3, so one batch holds a
        // success and a failure, and each waiter must hear about its own file.
        batch.push_back(std::make_unique<DownloadRequest>(new FinishedDownload(folder.get(), *recordsOf[i], i == 0 ? 0 : 3)));
    }
    task->handleDownloadResults(batch, files);
    EXPECT_EQ(waiters[0].calls, 1);
    EXPECT_TRUE(waiters[0].ok);
    EXPECT_EQ(waiters[0].syncedWhenTold, 1);
    EXPECT_EQ(waiters[1].calls, 1);
    EXPECT_FALSE(waiters[1].ok);
    EXPECT_FALSE(CloudSyncDownloadTaskTestAccess::anyDownloadRegistered(*task));
}

// The download's file takes its name, and the user moves it away or writes
// into it before the download is recorded. The record is of the file the
// download put there: with its identity the scan follows the user's move as
// a rename, and against its size and time it finds the user's write; taken
// from what is at the name by then, the move would leave a record without
// a file behind, and the write would count as the portal's version.
TEST_F(CloudSyncDownloadTaskTest, ADownloadIsRecordedAsTheFileItPutInPlace) {
    const struct {
        const char* name;
        const char* now;  // where the downloaded file is when recorded
        // Runs between the download taking its name and its recording, the gap this test is about.
        // The first user moves the file away; the second writes 27 bytes into the same file, whose
        // identity stays but whose size and time change.
        std::function<void(const std::string&)> user;
    } cases[] = {
        {"got-moved.txt", "mine.txt",
         [&](const std::string& at) {
             ASSERT_EQ(::rename((folderRoot + "/" + at).c_str(), (folderRoot + "/mine.txt").c_str()), 0);
         }},
        {"got-written.txt", "got-written.txt",
         [&](const std::string& at) { writeFile(at, "the user's own longer words", 2000); }},
    };
    long long version = 900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++version;
        const CloudFile theirs = record("", c.name, fileAttr(12, 1000), version, version);
        FinishedDownload download(folder.get(), theirs, 0);
        writeFile(".zovra.tmp-download", "portal words", 1000);
        // Size, time and identity are read from the temporary file before it is renamed. A rename
        // keeps the identity, so this describes the file in place without looking at the name
        // again.
        ASSERT_TRUE(download.mPlaced.readFrom(TargetFolder(folderRoot, "", false), ".zovra.tmp-download"));
        ASSERT_EQ(::rename((folderRoot + "/.zovra.tmp-download").c_str(), (folderRoot + "/" + c.name).c_str()), 0);
        c.user(c.name);
        task->updateFileDownloaded(true, &download, writer, nullptr);

        CloudFile row;
        ASSERT_TRUE(files->getReader()->getLocalFile(1, "", c.name, row));
        // Compares the row with the file wherever it is by now. In the first case nothing is left
        // at the old name, yet its row must point at the file now called mine.txt.
        EXPECT_TRUE(row.mUniqueId == SyncFolderOps::uniqueId(folderRoot, c.now));
        FSUtils::FileInfo recorded;
        CloudUtils::toStruct(row.mAttributes, recorded);
        // The 12 bytes of "portal words" and time 1000, not the user's 27 bytes and 2000. The
        // difference from the disk is what lets a scan see the user's write.
        EXPECT_EQ(recorded.size, 12u);
        EXPECT_EQ(recorded.writeTime, 1000);
    }
}

// This device's edit loses to the portal's edit of the same file, and the
// download finds every chunk locally: the bytes are the same, so the
// conflict is dropped and the portal's version takes the name. The file
// stays, so at no step may a deletion of it be listed for the portal: the
// other device would delete its copy.
TEST_F(CloudSyncDownloadTaskTest, ADroppedConflictListsNoDeletionOfTheFileThatStays) {
    const std::string self = engine->getDeviceUuid();
    SyncKnowledge* own = folder->getSyncKnowledge(files->getReader());
    ASSERT_TRUE(own);
    // The edit gets a number from the cache's own counter and is added to the folder's knowledge,
    // so that the listing below would take a deletion under this version as one to send.
    const long long edit = writer->getAndSetNextMaxVersionNumber();
    own->updateCloudSyncKnowledgeSuccess(FileVersion(self, edit));
    writeFile("shared.txt", "same words", 1000);
    writer->insertToFilesTable(
        1, FileGuid(kPortalDevice, 91), FileGuid(self, edit),
        {"", "shared.txt", SyncFolderOps::uniqueId(folderRoot, "shared.txt"), fileAttr(10, 1000), false, 100},
        FILE_SYNC_PENDING, false);
    CloudFile theirs = record("", "shared.txt", fileAttr(10, 1000), 91, 92);
    theirs.mModifiedDate = 200;  // the later edit wins
    // This knowledge covers the portal device alone. The local edit is unknown to the portal,
    // which is what makes the two versions a conflict.
    PortalSyncKnowledge known(1, files->getReader());
    known.updateVersion({kPortalDevice, 100000});
    // What the upload side would send: this device's rows the portal has not
    // seen, up to the folder's own knowledge.
    auto listedDeletions = [&] {
        std::string listed;
        std::unique_ptr<FilesIterator> rows = files->getReader()->getChangedFilesForUpload(1, self, 0, -1);
        while (rows->nextImpl()) {
            const CloudFile* row = rows->getCloudFile();
            // A row counts when it is deleted and its version is within the folder's knowledge.
            // Names are gathered instead of counted, so that a failure shows which file would be
            // deleted elsewhere.
            if (row->mDeleted && own->isInKnowledge(FileVersion(self, row->mGvsn.version)))
                listed += row->getRelativeName() + " ";
        }
        return listed;
    };

    PendingFileConflictHandler last(task->getConflictHandler()->getCheckHandler(), nullptr, nullptr, &known,
                                    folder.get(), true);
    File local("shared.txt", folder->getLocalFS());
    ASSERT_EQ(last.handleConflicts(1, &theirs, nullptr, &local, OVERWRITE_ALWAYS, false), 0);
    EXPECT_TRUE(last.isConflictDropped());
    // Asked between the conflict step and the recording as well, since an upload could run in that
    // gap and send a deletion that a later step takes back.
    EXPECT_EQ(listedDeletions(), "") << "before the download is put in place";

    // The download's temporary file takes the name; the download is recorded.
    writeFile("shared.txt.part", "same words", 1000);
    ASSERT_EQ(::rename((folderRoot + "/shared.txt.part").c_str(), (folderRoot + "/shared.txt").c_str()), 0);
    FinishedDownload download(folder.get(), theirs, 0);
    task->updateFileDownloaded(true, &download, writer, nullptr);
    EXPECT_TRUE(exists("shared.txt"));
    EXPECT_EQ(listedDeletions(), "");
    // The row ends with the portal's version 92 in place of this device's edit, so there is
    // nothing left to upload for this file.
    EXPECT_EQ(number("SELECT COUNT(*) FROM files WHERE name = 'shared.txt' AND guid_version = 91 AND gvsn_version = 92 "
                     "AND deleted = 'false';"),
              1);
}

// ---- Streamed reads

TEST_F(CloudSyncDownloadTaskTest, AStreamNeedsTheFilesRecordAndAnAttachedFolder) {
    writeFile("movie.mp4", "x", 1000);
    recordLocal("", "movie.mp4", fileAttr(1, 1000), 31);
    TraceCapture trace;
    // Two refusals with the same answer: the first name has no row in the cache, while the second
    // has one but no attached folder data.
    EXPECT_EQ(nullptr, engine->openStreamingFile(1, "missing.mp4"));
    EXPECT_EQ(nullptr, engine->openStreamingFile(1, "movie.mp4"));
    EXPECT_NE(std::string::npos, trace.captured().find("cannot streamfile - no folder data"));
    // A refused stream must not turn into an ordinary download on the side.
    EXPECT_EQ(number("SELECT COUNT(*) FROM downloadQueue WHERE name = 'movie.mp4';"), 0);
}
