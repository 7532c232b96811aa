// The preparation pass before a run, on a real sync cache: a removed
// folder's rows go, the one-shot repairs run once asked, interrupted
// populations are cleaned up, pinned folders queue a scan and the workers
// start; a stop keeps the workers from starting. Also the ACL settings of
// the portal's folders table.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "tests/support/Eventually.h"
#include "tests/support/TraceCapture.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

using namespace cloudsynctest;

namespace {

class CloudSyncPrepareTest : public CloudSyncFixture {
protected:
    void SetUp() override {
        root = temp / "Sync";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        Paths::setOverride(PathId::SyncCacheRoot, temp / "cache");
        makeEngine();
        load();
        prepareCache(root);
        reopen();
        folder = root + "/A";
    }
    // A change of the sync settings while sync is off closes the cache and
    // drops the folders: open both again.
    void reopen() {
        engine->openCloudSyncDataBase();
        ASSERT_TRUE(engine->isCacheOpen());
        writer = engine->getSyncCacheWriter();
        DataSet list(DataSet::LIST, "id");
        list.add(entry({{"id", DataSet(1LL)}, {"name", DataSet("A")}, {"isEnabled", DataSet(true)},
                        {"localFolder", DataSet((root + "/A").c_str())}}));
        engine->createEnableFoldersMap(list);
    }
    void TearDown() override {
        engine->waitForThreads();
        CloudSyncFixture::TearDown();
    }
    // The workers share the writer's connection: read it under their lock.
    long long number(const std::string& sql) {
        std::lock_guard<std::recursive_mutex> held(SyncCacheWriterBase::sWriterMutex);
        SqliteStatement query(writer->db(), sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // A row of folder at path/name with this inode; answers its GVSN version.
    long long record(long long folderId, const std::string& path, const std::string& name, long long inode,
                     bool directory = false) {
        const char* attr = directory ? "Size=0\nWriteTime=100\nType=Directory\n" : "Size=10\nWriteTime=100\nType=File\n";
        EXPECT_TRUE(writer->insertFileToLocalSync(folderId, {path, name, FileUniqueId(inode), attr, false, 100},
                                                  FILE_SYNC_PENDING, false, false));
        return number("SELECT gvsn_version FROM files WHERE folder_id = " + std::to_string(folderId) +
                      " AND path = '" + path + "' AND name = '" + name + "';");
    }
    long long rowsOf(long long folderId, const std::string& where = "1") {
        return number("SELECT COUNT(*) FROM files WHERE folder_id = " + std::to_string(folderId) + " AND " + where + ";");
    }
    // Runs the pass on this thread; the workers it starts are stopped by
    // the caller (or TearDown).
    void runPass() { engine->threadFixDbBeforeSync(writer); }
    // The staged rows stand for files that are not on disk: the full scan
    // that the pass starts at its end would take the disk's word on them
    // while the test reads what the pass itself did. The scan passes over
    // a folder reported without a local path (a root reported missing
    // would be found back by the listener's first tick).
    void keepTheFirstScanAway() { engine->getFolderData(1)->getStatus().setStatus(FOLDER_NO_LOCAL_PATH); }
    void waitForScanEnd() {
        ASSERT_TRUE(agenttest::eventually([&] { return engine->getScanKind() == 0; }));
    }

    std::string root;
    std::string folder;
    SyncCacheWriter* writer = nullptr;
};

TEST_F(CloudSyncPrepareTest, ARemovedFoldersRowsGoAndTheCountersAreSummedAgain) {
    record(1, "", "kept.txt", 11);
    record(7, "", "gone.txt", 71);
    record(7, "", "gone2.txt", 72);
    // The cache knows a folder by its knowledge.
    SyncKnowledge knowledge(7, writer->getReader());
    knowledge.updateCloudSyncKnowledgeSuccess({engine->getDeviceUuid(), 1});
    knowledge.saveCloudSyncKnowledgeToDB(writer);
    writer->setUploadCounterForFolder(7, 2);
    TraceCapture trace;
    engine->startFixDbBeforeSyncThread();
    EXPECT_EQ(engine->getGlobalStatus(), 16);
    EXPECT_TRUE(agenttest::eventually(
        [&] { return trace.captured().find("thread completed successfully") != std::string::npos; }));
    waitForScanEnd();
    engine->waitForThreads();
    EXPECT_EQ(rowsOf(7), 0);
    EXPECT_EQ(rowsOf(1, "name = 'kept.txt'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM foldersToDelete;"), 0);
    EXPECT_EQ(engine->getSyncCacheInfo()->getFilesToUploadCounter(),
              writer->getReader()->getTotalUploadingFiles());
    EXPECT_NE(trace.captured().find("Start deleting folder 7 from DB"), std::string::npos);
    EXPECT_NE(trace.captured().find("Delete folders from DB completed"), std::string::npos);
    EXPECT_FALSE(engine->isRepairFlagsDone()) << "no repair was asked for";
}

TEST_F(CloudSyncPrepareTest, WithoutRepairsOrRemovalsTheCountersAreRecountedInTheBackground) {
    record(1, "", "a.txt", 21);
    writer->setUploadCounterForFolder(1, 9);
    keepTheFirstScanAway();
    runPass();
    engine->waitForThreads();
    EXPECT_FALSE(engine->isRepairFlagsDone());
    EXPECT_FALSE(engine->getForceGetUploadCounterFromDB());
    EXPECT_FALSE(engine->getForceGetDownloadCounterFromDB());
    EXPECT_EQ(number("SELECT counter FROM uploadCounters WHERE folder_id = 1;"), 9) << "no fill asked for";
}

TEST_F(CloudSyncPrepareTest, RepairsAskedForRunAndRaiseTheWriteBackFlag) {
    record(1, "", "a.txt", 21);
    record(1, "", "b.txt", 22);
    writer->setUploadCounterForFolder(1, 9);
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/shouldFillUploadCounters", DataSet(true)));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync/shouldFillDownloadCounters", DataSet(true)));
    reopen();
    keepTheFirstScanAway();
    TraceCapture trace;
    runPass();
    engine->waitForThreads();
    EXPECT_TRUE(engine->isRepairFlagsDone());
    EXPECT_EQ(number("SELECT counter FROM uploadCounters WHERE folder_id = 1;"), 2);
    EXPECT_EQ(engine->getSyncCacheInfo()->getFilesToUploadCounter(), 2);
    EXPECT_NE(trace.captured().find("Filling upload counters for folder 1"), std::string::npos);
    EXPECT_NE(trace.captured().find("Filling download counters for folder 1"), std::string::npos);
}

TEST_F(CloudSyncPrepareTest, InterruptedPopulationsAreCleanedUpByWhatIsOnDisk) {
    ASSERT_EQ(::mkdir((folder + "/here").c_str(), 0755), 0);
    ASSERT_EQ(0, FSUtils::createStubDir((folder + "/stub").c_str()));
    const std::string device = engine->getDeviceUuid();
    struct Case {
        long long folderId;
        const char* dir;
        long long inode;
        bool dirRowStays;
        bool populateRowStays;
        bool inodesCleared;
    } cases[] = {
        {1, "gone", 100, false, false, true},   // missing: row gone, a failure in the knowledge
        {1, "here", 200, true, false, false},   // a real directory: only the populate row goes
        {1, "stub", 300, true, false, true},    // still a placeholder: its files lose their identities
        {9, "other", 400, false, true, true},   // no such folder: cleaned, the populate row stays
    };
    long long goneVersion = 0;
    for (const Case& c : cases) {
        const long long version = record(c.folderId, "", c.dir, c.inode, true);
        record(c.folderId, c.dir, "f.txt", c.inode + 1);
        writer->insertToPopulatePaths(c.folderId, c.dir, FileGuid(device, version));
        if (std::string(c.dir) == "gone") goneVersion = version;
    }
    keepTheFirstScanAway();
    runPass();
    engine->waitForThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(rowsOf(c.folderId, "path = '' AND name = '" + std::string(c.dir) + "'"), c.dirRowStays ? 1 : 0);
        EXPECT_EQ(number("SELECT COUNT(*) FROM populatePaths WHERE path = '" + std::string(c.dir) + "';"),
                  c.populateRowStays ? 1 : 0);
        EXPECT_EQ(number("SELECT inode FROM files WHERE path = '" + std::string(c.dir) + "' AND name = 'f.txt';"),
                  c.inodesCleared ? 0 : c.inode + 1);
    }
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(engine->getSyncCacheInfo(), false);
    SyncKnowledge saved(1, reader.get());
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
    EXPECT_TRUE(saved.getExceptions().isExists(device, goneVersion, type));
    EXPECT_EQ(static_cast<int>(type), 10);
}

TEST_F(CloudSyncPrepareTest, AStoppedEngineRunsNoPassAndStartsNoWorker) {
    for (int i = 0; i < 50; ++i) record(1, "", "f" + std::to_string(i) + ".txt", 1000 + i);
    writer->insertToPinnedFolders(1, "docs", true);
    record(7, "", "removed.txt", 77);
    // A stop that keeps the folders, as one before a restart does.
    engine->handleCallTermSync("restart", 0);
    engine->termSync("stopping", true);
    TraceCapture trace;
    runPass();
    EXPECT_EQ(rowsOf(7), 1) << "the pass did not run";
    EXPECT_EQ(trace.captured().find("Start full scan"), std::string::npos);
    EXPECT_EQ(engine->getScanKind(), 0);
    EXPECT_FALSE(engine->isRepairFlagsDone());
}

TEST_F(CloudSyncPrepareTest, PinnedFoldersQueueAScanAndTheWorkersStart) {
    ASSERT_EQ(::mkdir((folder + "/docs").c_str(), 0755), 0);
    std::ofstream(folder + "/docs/p.txt") << "pinned";
    writer->insertToPinnedFolders(1, "docs", true);
    TraceCapture trace;
    runPass();
    // The scan-on-change worker takes the pinned folder's record and drops
    // the pin once scanned; the full scan records the file too.
    EXPECT_TRUE(agenttest::eventually([&] { return number("SELECT COUNT(*) FROM pinnedFolders;") == 0; }));
    waitForScanEnd();
    EXPECT_EQ(number("SELECT COUNT(*) FROM pinnedFolders;"), 0);
    EXPECT_EQ(rowsOf(1, "path = 'docs' AND name = 'p.txt' AND deleted = 'false'"), 1);
    EXPECT_NE(trace.captured().find("Start full scan on folder 1"), std::string::npos);
}

TEST_F(CloudSyncPrepareTest, TheFoldersTableSetsWhichFoldersSyncTheirAcls) {
    auto table = [](std::initializer_list<std::pair<long long, bool>> folders, bool inner = true) {
        DataSet list(DataSet::LIST);
        for (const auto& f : folders)
            list.add(entry({{"folderId", DataSet(f.first)}, {"acl", DataSet(f.second)}, {"name", DataSet("x")}}), -1,
                     true);
        DataSet outer(DataSet::OBJ);
        if (inner) outer.setAttribute("foldersTable", list);
        DataSet reply(DataSet::OBJ);
        reply.setAttribute("foldersTable", outer);
        return reply;
    };
    engine->locateACLChangesInFoldersTable(table({{1, true}, {5, true}}));
    EXPECT_TRUE(engine->isXattrEnabled(1));
    EXPECT_TRUE(engine->isXattrEnabled(5));
    engine->locateACLChangesInFoldersTable(table({{5, false}}));
    EXPECT_FALSE(engine->isXattrEnabled(5));
    EXPECT_TRUE(engine->isXattrEnabled(1));
    engine->locateACLChangesInFoldersTable(table({{1, false}}, false));
    EXPECT_TRUE(engine->isXattrEnabled(1)) << "no inner table: nothing changes";
    EXPECT_EQ(engine->getNumCloudFolders(), 0) << "only the stored list counts";
}

}  // namespace
