// Removal of a folder that leaves sync, the per-folder counter rows and the
// upgrade connection.
#include "libcloudBackup/syncCache/SyncCacheUpgrade.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/FolderRootRecord.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace {

using namespace synccachetest;

// The rows each batch statement of the folder removal deleted, seen on the
// writer's own connection; onBatch runs after each one.
class BatchRecorder {
public:
    // The update hook counts deleted rows one by one, and the profile trace fires when a statement
    // has finished, at which point the count is that statement's total. SQLite keeps the raw
    // `this`, so the recorder must stay in place and go away before the connection closes. A
    // connection has one update hook and one trace callback; these replace those set before.
    explicit BatchRecorder(sqlite3* db) : mDb(db) {
        sqlite3_update_hook(mDb, &BatchRecorder::row, this);
        sqlite3_trace_v2(mDb, SQLITE_TRACE_PROFILE, &BatchRecorder::statement, this);
    }
    ~BatchRecorder() {
        sqlite3_update_hook(mDb, nullptr, nullptr);
        sqlite3_trace_v2(mDb, 0, nullptr, nullptr);
    }
    // One entry per finished batch statement, also when it deleted nothing, which is recorded as
    // 0.
    std::vector<int> batches;
    // Runs inside SQLite's trace callback while the removal is still under way, so it should do no
    // more than set a flag, as the closing test does.
    std::function<void()> onBatch;

private:
    static void row(void* self, int operation, const char*, const char* table, sqlite3_int64) {
        // The hook reports changes to other tables too, and the removal empties several of them;
        // just the rows of files belong to a batch.
        if (operation == SQLITE_DELETE && std::strcmp(table, "files") == 0) ++static_cast<BatchRecorder*>(self)->mRows;
    }
    static int statement(unsigned, void* context, void* stmt, void*) {
        auto* self = static_cast<BatchRecorder*>(context);
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        // 32 is the length of the whole literal, so this is a prefix match and whatever follows IN
        // may differ. Other statements pass through without touching the count.
        if (sql && std::strncmp(sql, "DELETE FROM files WHERE rowid IN", 32) == 0) {
            self->batches.push_back(self->mRows);
            self->mRows = 0;
            if (self->onBatch) self->onBatch();
        }
        return 0;
    }
    sqlite3* mDb;
    int mRows = 0;
};

class SyncCacheFolderRemovalTest : public SyncCacheWriterRowsTest {
protected:
    void addRows(long long folder, int count) {
        // One transaction around the inserts spares a commit per row, which matters at 2500 rows.
        exec("BEGIN;");
        for (int i = 0; i < count; ++i) add(FileRow("docs", "f" + std::to_string(i)).folder(folder));
        exec("COMMIT;");
    }
    // One row of every side table of the folder.
    void addSideRows(long long folder) {
        // The folder id goes into the GUIDs and the root id, giving q1, x1 and 101 for folder 1
        // and q2, x2 and 102 for folder 2, so the rows of two folders cannot collide. The counter
        // tables are not written directly here; queuing a file moves the download counter by
        // itself.
        const std::string id = std::to_string(folder);
        writer->setSyncKnowledge(folder, "dev:1", "");
        writer->setPortalKnowledge(folder, "dev:1", "");
        writer->setLastUsnJournal(folder, 5);
        writer->insertToPinnedFolders(folder, "docs", true);
        writer->insertFileToDownloadQueue(folder, FileGuid("q" + id, 1), FileGuid("portal", 1), FileGuid("", 0), "q",
                                          kFileAttr, 1, false);
        writer->insertToPopulatePaths(folder, "docs", FileGuid("dev", 1));
        writer->insertToExcludeFilesTable(folder, FileGuid("x" + id, 1), FileGuid("dev", 1), "docs", "excluded");
        writer->insertToFoldersToDeleteTable(folder);
        exec("INSERT OR REPLACE INTO scanStatus (id, inscan) VALUES (" + id + ", 1);");
        FolderRootRecord::Root root;
        root.id = FileUniqueId(100 + folder, nullptr, 0);
        FolderRootRecord(writer.get(), folder).save(root);
    }
    long long rowsOf(const std::string& table, long long folder) {
        // These two tables hold the folder id in a column named id.
        const char* column = table == "lastUsnJournal" || table == "scanStatus" ? "id" : "folder_id";
        return number("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + std::to_string(folder) + ";");
    }
    // The tables that must hold nothing of a removed folder. excludeFiles is absent because its
    // rows outlive the removal, and the test checks it separately.
    static const std::vector<std::string>& sideTables() {
        static const std::vector<std::string> tables = {
            "files",          "syncKnowledge", "lastUsnJournal", "pinnedFolders", "downloadQueue", "uploadCounters",
            "downloadCounters", "scanStatus",  "portalKnowledge", "populatePaths", "foldersToDelete", "folderRoots"};
        return tables;
    }
};

TEST_F(SyncCacheFolderRemovalTest, RemovesTheFolderInBatchesThenItsSideRows) {
    // A batch takes up to 1000 rows, and one that comes back short ends the loop. Exactly 1000
    // rows need a second, empty batch, as a full one cannot tell that it was the last; an empty
    // folder still runs one batch that deletes 0.
    struct Case {
        int rows;
        std::vector<int> batches;
    } cases[] = {{2500, {1000, 1000, 500}}, {1000, {1000, 0}}, {0, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        addRows(1, c.rows);
        addSideRows(1);
        addRows(2, 3);
        addSideRows(2);
        BatchRecorder recorder(writer->db());
        writer->deleteFolderFromSync(1);
        EXPECT_EQ(c.batches, recorder.batches);
        for (const std::string& table : sideTables()) {
            EXPECT_EQ(0, rowsOf(table, 1)) << table;
            // The second folder is the control: a delete that lacked its folder condition would
            // empty these tables too.
            EXPECT_LT(0, rowsOf(table, 2)) << table;
        }
        EXPECT_EQ(1, rowsOf("excludeFiles", 1));
        std::set<long long> listed;
        reader->getAllDeletedFolderIdsFromDB(listed);
        // addSideRows listed both folders for deletion. The finished removal has taken folder 1
        // off the list, and folder 2 is still waiting.
        EXPECT_EQ(std::set<long long>{2}, listed);
        // The cases share one database, so the second folder and the exclusions left by both must
        // go before the next case adds the same rows again.
        writer->deleteFolderFromSync(2);
        exec("DELETE FROM excludeFiles;");
    }
}

TEST_F(SyncCacheFolderRemovalTest, ClosingBetweenBatchesEndsTheRemovalAndKeepsTheFolderListed) {
    addRows(1, 2500);
    addSideRows(1);
    BatchRecorder recorder(writer->db());
    // Closing is requested from within the first batch, so the removal meets the flag before it
    // starts a second one.
    recorder.onBatch = [&] { info.setShouldClose(true); };
    try {
        writer->deleteFolderFromSync(1);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Failed to delete folder from DB. Sync was terminated.", e.what());
    }
    info.setShouldClose(false);
    EXPECT_EQ(std::vector<int>{1000}, recorder.batches);
    // The finished batch stays deleted, 2500 - 1000 = 1500. The side rows go after the file rows,
    // so the knowledge is still there, and the entry in foldersToDelete still names the folder as
    // one to remove.
    EXPECT_EQ(1500, rowsOf("files", 1));
    EXPECT_EQ(1, rowsOf("foldersToDelete", 1));
    EXPECT_EQ(1, rowsOf("syncKnowledge", 1));
}

TEST_F(SyncCacheFolderRemovalTest, AFolderRecordedTwiceIsOneRow) {
    writer->insertToFoldersToDeleteTable(7);
    writer->insertToFoldersToDeleteTable(7);
    EXPECT_EQ(1, rowsOf("foldersToDelete", 7));
    writer->deleteFromFoldersToDeleteTable(7);
    EXPECT_EQ(0, rowsOf("foldersToDelete", 7));
}

TEST_F(SyncCacheFolderRemovalTest, CounterRowsMoveTheInMemoryTotalsByTheirDifference) {
    writer->setUploadCounterForFolder(1, 4);
    writer->setUploadCounterForFolder(2, 3);
    writer->setDownloadCounterForFolder(1, 2);
    // The totals are set to 100 after the rows exist, so they differ from the sums of the rows and
    // a recount would show. Raising folder 1 from 4 to 10 adds 6, giving 106; deleting folder 2's
    // row takes its 3, giving 103; deleting the download row takes 2, giving 98.
    info.setFilesToUploadCounter(100);
    info.setFilesToDownloadCounter(100);
    writer->setUploadCounterForFolder(1, 10);
    EXPECT_EQ(106, info.getFilesToUploadCounter());
    writer->deleteFromUploadCounters(2);
    EXPECT_EQ(103, info.getFilesToUploadCounter());
    writer->deleteFromDownloadCounters(1);
    EXPECT_EQ(98, info.getFilesToDownloadCounter());
    EXPECT_EQ(10, uploadCounter(1));
    EXPECT_EQ(0, rowsOf("uploadCounters", 2));
}

class SyncCacheUpgradeTest : public SyncCacheWriterRowsTest {
protected:
    // Indexes that SQLite creates itself for UNIQUE and PRIMARY KEY constraints have a null sql
    // and are left out. The list is read through a separate connection, so it shows the committed
    // schema.
    std::vector<std::string> indexes() {
        return SideConnection(dbPath()).rows(
            "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name;");
    }
};

TEST_F(SyncCacheUpgradeTest, DropsTheObsoleteIndexesAndKeepsTheCurrentOnes) {
    const std::vector<std::string> current = indexes();
    auto upgrade = SyncCacheUpgrade::createSyncCacheUpgrade(&info);
    upgrade->dropIndexOnUpgrade();
    EXPECT_EQ(current, indexes()) << "a current cache is untouched";

    exec("CREATE INDEX indexLocalFileSyncedNew ON files (folder_id, synced);");
    exec("CREATE UNIQUE INDEX filesInUploadUniqueGuid ON files (guid_device, guid_version, folder_id, deleted);");
    // Makes sure both indexes were really created; without it the last comparison would also hold
    // if nothing had been there to drop.
    ASSERT_NE(current, indexes());
    upgrade->dropIndexOnUpgrade();
    EXPECT_EQ(current, indexes());
}

TEST_F(SyncCacheUpgradeTest, TablesCanBeAskedForRenamedAndCopied) {
    auto upgrade = SyncCacheUpgrade::createSyncCacheUpgrade(&info);
    EXPECT_TRUE(upgrade->isTableExist("files"));
    EXPECT_FALSE(upgrade->isTableExist("nothing"));
    EXPECT_FALSE(upgrade->isTableExist("filesPathNameIndexNew"));
    exec("CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1), (2);");
    upgrade->renameTable("a", "b");
    EXPECT_FALSE(upgrade->isTableExist("a"));
    // The target is created before the copy, with the same column as the source.
    exec("CREATE TABLE c (x INTEGER);");
    upgrade->copyTable("b", "c");
    EXPECT_EQ(2, number("SELECT COUNT(*) FROM c;"));
    try {
        upgrade->renameTable("missing", "d");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // Only the start of the message is compared, so text after the result code may vary. The 1
        // is SQLITE_ERROR, SQLite's general error, here for a table that does not exist.
        EXPECT_EQ(0u, std::string(e.what()).find("Failed to rename 'missing' table to 'd', rc=1")) << e.what();
    }
}

}  // namespace
