/*
 * Checks the database that opening a cache writer creates, upgrades or replaces, and the triggers
 * that keep the per-folder counters in step with the rows. Changes are mostly made on the writer's
 * own connection, and a second connection to the same file then shows what really reached the
 * database. The upgrade tests run the other way round: a side connection lays down an old layout
 * and closes before the writer opens. Counters are kept twice, in a table per folder and as a
 * shared total in SyncCacheInfo, so the counter tests compare both.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

using synccachetest::SideConnection;
using synccachetest::SyncCacheTest;
using Rows = std::vector<std::string>;

// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so a failing command shows up through the text that is
// missing from the result.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

// Reads the file in binary mode, so two results can be compared byte for byte. A file that cannot
// be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SyncCacheSchemaTest : public SyncCacheTest {
protected:
    // Includes the SQL text of each object, so a changed definition under an unchanged name is
    // noticed too. The fixed order makes two readings comparable.
    Rows schema(SideConnection& side) {
        return side.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
    }
    // Adds a row whose GUID and GVSN are the same pair, since ?2 fills both versions, and whose
    // name comes from the version: version 3 gives 'd', 3 and "n3". The deleted flag is stored as
    // the text 'true' or 'false'. Passing "INSERT OR REPLACE" as the verb makes a second row with
    // the same folder and version displace the first one.
    void insertFile(sqlite3* db, long long folder, long long version, const char* deleted, int synced,
                    const std::string& verb = "INSERT") {
        SqliteStatement insert(db, verb + " INTO files (folder_id, guid_device, guid_version, gvsn_device, "
                                          "gvsn_version, path, name, deleted, synced) VALUES (?1, 'd', ?2, 'd', ?2, "
                                          "'', ?3, ?4, ?5);");
        insert.bind(1, folder).bind(2, version).bind(3, "n" + std::to_string(version)).bind(4, std::string(deleted));
        insert.bind(5, synced).run();
    }
    // Gives -1 when the folder has no counter row, so a missing row is told apart from a counter
    // that stands at 0.
    long long counter(sqlite3* db, const char* table, long long folder) {
        SqliteStatement query(db, std::string("SELECT counter FROM ") + table + " WHERE folder_id = ?1;");
        query.bind(1, folder);
        return query.step() ? query.columnInt64(0) : -1;
    }
};

TEST_F(SyncCacheSchemaTest, ANewCacheHasTheWholeSchemaInWalMode) {
    auto writer = openWriter();
    EXPECT_TRUE(SyncCacheInfo::mFirstRun);
    // WAL mode is recorded in the database file itself, so a separate process that opens it
    // read-only must see it as well.
    EXPECT_EQ("wal\n", runCommand("sqlite3 -readonly '" + dbPath() + "' 'PRAGMA journal_mode'"));
    SideConnection side(dbPath(), SQLITE_OPEN_READONLY);
    EXPECT_EQ((Rows{"deviceUUID", "downloadCounters", "downloadQueue", "excludeFiles", "files", "folderRoots",
                    "foldersToDelete", "lastUsnJournal", "maxfileseq", "pinnedFolders", "pinningVersion",
                    "populatePaths", "portalKnowledge", "scanStatus", "syncKnowledge", "uploadCounters"}),
              side.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
    // Indexes that SQLite makes by itself for keys have no SQL text; the IS NOT NULL condition
    // keeps them out of the list.
    EXPECT_EQ((Rows{"allFoldersfilesSyncedIndexWithDeleted|files", "downloadQueueFolderID|downloadQueue",
                    "excludeFilesUniqueGuid|excludeFiles", "excludeFilesUniqueGvsn|excludeFiles",
                    "filesInodeIndexNew|files", "filesPathNameIndexNew|files",
                    "indexLocalFileSyncedWithoutPath|files", "localsyncuniqueGuidNew|files",
                    "localsyncuniqueGvsnNew|files", "populatePathsUniquePath|populatePaths"}),
              side.rows("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                        "ORDER BY name;"));
    EXPECT_EQ((Rows{"delete_downloadQueue_decrease_download_counter", "delete_files_decrease_upload_counter",
                    "insert_downloadQueue_increase_download_counter", "insert_files_increase_upload_counter",
                    "update_files_decrease_upload_counter_new", "update_files_increase_upload_counter"}),
              side.rows("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name;"));
    EXPECT_EQ("0|0", side.rows("SELECT id, seq FROM maxfileseq;").at(0));
    // The counter forwarding lives on the writer's connection only.
    EXPECT_EQ(0, side.number("SELECT count(*) FROM sqlite_temp_master;"));
    // Temporary triggers belong to one connection, so they have to be counted through the writer's
    // handle. The side connection has just reported none.
    SqliteStatement temporary(writer->db(), "SELECT count(*) FROM sqlite_temp_master WHERE type='trigger';");
    ASSERT_TRUE(temporary.step());
    EXPECT_EQ(6, temporary.columnInt64(0));
    // SQL functions are registered per connection. The side connection does not know this one, so
    // preparing the statement fails there, while the same function works on the writer's handle
    // below.
    EXPECT_THROW(side.exec("SELECT uploadCountersTriggerCallback(0, 1);"), SqliteException);
    SqliteStatement::execute(writer->db(), "SELECT uploadCountersTriggerCallback(0, 2);");
    EXPECT_EQ(2, info.getFilesToUploadCounter());
}

// The first writer is closed at the end of the inner scope, so the second one meets a finished
// database file. Schema and rows are read before and after, and must be equal.
TEST_F(SyncCacheSchemaTest, ReopeningKeepsSchemaAndRows) {
    Rows before, rowsBefore;
    {
        auto writer = openWriter();
        insertFile(writer->db(), 1, 1, "false", 0);
        writer->setSyncKnowledge(1, "d:1", "");
        SideConnection side(dbPath());
        before = schema(side);
        rowsBefore = side.rows("SELECT * FROM files;");
    }
    // The flag is static and outlives the first writer. It is cleared here so that a second
    // opening wrongly treated as a first run would turn it true again and be noticed.
    SyncCacheInfo::mFirstRun = false;
    auto writer = openWriter();
    EXPECT_FALSE(SyncCacheInfo::mFirstRun);
    SideConnection side(dbPath());
    EXPECT_EQ(before, schema(side));
    EXPECT_EQ(rowsBefore, side.rows("SELECT * FROM files;"));
    // One pending row was inserted, so its folder counts 1. Counting the stored rows a second time
    // on reopening would give 2.
    EXPECT_EQ("1|1", side.rows("SELECT folder_id, counter FROM uploadCounters;").at(0));
}

TEST_F(SyncCacheSchemaTest, OlderFormsAreUpgraded) {
    {
        // Lays down the older layout: files without fs_id, downloadQueue without force_download,
        // two tables and three triggers that are no longer used. The scope closes this connection
        // before the writer starts upgrading.
        SideConnection old(dbPath(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        old.exec("CREATE TABLE files (folder_id INTEGER, guid_device TEXT, guid_version INTEGER, gvsn_device TEXT, "
                 "gvsn_version INTEGER, inode INTEGER, path TEXT COLLATE NOCASE, name TEXT COLLATE NOCASE, attr TEXT, "
                 "deleted TEXT, modified_date INTEGER, synced INTEGER, md5 TEXT);"
                 "INSERT INTO files (folder_id, guid_device, guid_version, path, name, deleted, synced) "
                 "VALUES (3, 'd', 1, 'p', 'n', 'false', 1);"
                 "CREATE TABLE downloadQueue (id INTEGER PRIMARY KEY, folder_id INTEGER, guid_device TEXT, "
                 "guid_version INTEGER, gvsn_device TEXT, gvsn_version INTEGER, parent_guid_device TEXT, "
                 "parent_guid_version INTEGER, name TEXT, attr TEXT, modified_date INTEGER);"
                 "INSERT INTO downloadQueue (id, folder_id, guid_device, guid_version) VALUES (4, 3, 'g', 2);"
                 "CREATE TABLE filesInUpload (x); CREATE TABLE updatedFolders (y);"
                 "CREATE TABLE uploadCounters (folder_id INTEGER PRIMARY KEY, counter INTEGER);"
                 "CREATE TRIGGER insert_increase_upload_counter AFTER INSERT ON files BEGIN SELECT 1; END;"
                 "CREATE TRIGGER update_files_decrease_upload_counter AFTER UPDATE ON files BEGIN SELECT 1; END;"
                 "CREATE TRIGGER insert_upload_counters_table AFTER INSERT ON uploadCounters BEGIN SELECT 1; END;");
    }
    auto writer = openWriter();
    // The kept queue row has id 4, and the writer must pick it up as the last id, so that
    // numbering goes on from there instead of from 0.
    EXPECT_EQ(4, writer->getLastDownloadQueueId());
    SideConnection side(dbPath());
    // The old row survives with its values. The column added by the upgrade holds NULL for it,
    // which typeof reports as the text "null".
    EXPECT_EQ((Rows{"3|d|1|p|n|null"}),
              side.rows("SELECT folder_id, guid_device, guid_version, path, name, typeof(fs_id) FROM files;"));
    // Unlike fs_id, the added force_download has a value for old rows: 0.
    EXPECT_EQ((Rows{"4|0"}), side.rows("SELECT id, force_download FROM downloadQueue;"));
    EXPECT_EQ(0, side.number("SELECT count(*) FROM sqlite_master WHERE name IN ('filesInUpload', 'updatedFolders', "
                             "'insert_increase_upload_counter', 'update_files_decrease_upload_counter', "
                             "'insert_upload_counters_table');"));
}

// This queue has a GUID device but no GUID version, so its rows cannot name a file version. The
// table is replaced, row 9 is lost and the last id starts again at 0.
TEST_F(SyncCacheSchemaTest, AQueueOfTheOldestFormIsDiscarded) {
    {
        SideConnection old(dbPath(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        old.exec("CREATE TABLE downloadQueue (id INTEGER PRIMARY KEY, folder_id INTEGER, guid_device TEXT);"
                 "INSERT INTO downloadQueue VALUES (9, 1, 'g');");
    }
    auto writer = openWriter();
    EXPECT_EQ(0, writer->getLastDownloadQueueId());
    SideConnection side(dbPath());
    EXPECT_EQ(0, side.number("SELECT count(*) FROM downloadQueue;"));
    // Naming the two columns is the real check: on an empty table both counts are 0, but the
    // statement could not be prepared if either column were missing.
    EXPECT_EQ(0, side.number("SELECT count(force_download) + count(parent_guid_device) FROM downloadQueue;"));
}

// A row counts while it is not deleted and its synced value is 0. Each step changes one of these
// two conditions and compares the folder's counter with the number of such rows.
TEST_F(SyncCacheSchemaTest, UploadCounterFollowsLivePendingRows) {
    auto writer = openWriter();
    sqlite3* db = writer->db();
    insertFile(db, 5, 1, "false", 0);
    EXPECT_EQ(1, counter(db, "uploadCounters", 5));
    EXPECT_EQ(1, info.getFilesToUploadCounter());
    SqliteStatement::execute(db, "UPDATE files SET synced = 1 WHERE folder_id = 5;");
    EXPECT_EQ(0, counter(db, "uploadCounters", 5));
    EXPECT_EQ(0, info.getFilesToUploadCounter());
    // The row left the count when it became synced, so removing it must not subtract again. A
    // second subtraction would give -1.
    SqliteStatement::execute(db, "DELETE FROM files WHERE folder_id = 5;");
    EXPECT_EQ(0, counter(db, "uploadCounters", 5));
    // A pending row replaced by a pending one counts once, beside others.
    insertFile(db, 6, 1, "false", 0);
    insertFile(db, 6, 2, "false", 0);
    // No row with version 3 exists yet, so this REPLACE is a plain insert and raises the count
    // from 2 to 3.
    insertFile(db, 6, 3, "false", 0, "INSERT OR REPLACE");
    // Version 1 exists and is pending: its removal takes the count to 2 and the new row brings it
    // back to 3. SQLite runs delete triggers for replaced rows only when recursive_triggers is on;
    // if the removal went uncounted the result would be 4.
    insertFile(db, 6, 1, "false", 0, "INSERT OR REPLACE");
    EXPECT_EQ(3, counter(db, "uploadCounters", 6));
    // Here a pending row gives way to a synced one, so the count drops from 3 to 2.
    insertFile(db, 6, 2, "false", 1, "INSERT OR REPLACE");
    EXPECT_EQ(2, counter(db, "uploadCounters", 6));
    // Two of the three rows were pending and leave the count. The synced one was not in it, so the
    // result is 0 and not -1.
    SqliteStatement::execute(db, "UPDATE files SET deleted = 'true' WHERE folder_id = 6;");
    EXPECT_EQ(0, counter(db, "uploadCounters", 6));
    // All three rows become live and pending in one statement, including the one that was synced,
    // so the count goes from 0 to 3.
    SqliteStatement::execute(db, "UPDATE files SET deleted = 'false', synced = 0 WHERE folder_id = 6;");
    EXPECT_EQ(3, counter(db, "uploadCounters", 6));
    EXPECT_EQ(3, info.getFilesToUploadCounter());
}

// Writes the counter table directly, without touching files, to test the forwarding alone. The
// insert adds 5, the update passes on the difference of 3 - 5 = -2, and the delete takes away the
// remaining 3.
TEST_F(SyncCacheSchemaTest, CounterRowChangesReachTheSharedCounters) {
    auto writer = openWriter();
    sqlite3* db = writer->db();
    SqliteStatement::execute(db, "INSERT INTO uploadCounters VALUES (1, 5);");
    EXPECT_EQ(5, info.getFilesToUploadCounter());
    SqliteStatement::execute(db, "UPDATE uploadCounters SET counter = 3 WHERE folder_id = 1;");
    EXPECT_EQ(3, info.getFilesToUploadCounter());
    SqliteStatement::execute(db, "DELETE FROM uploadCounters;");
    EXPECT_EQ(0, info.getFilesToUploadCounter());
}

TEST_F(SyncCacheSchemaTest, OneGuidQueuedTwiceIsOneDownload) {
    auto writer = openWriter();
    sqlite3* db = writer->db();
    // Ids 2 and 3 carry the same GUID, g:1, while id 1 has g:5. The third insert therefore
    // displaces row 2, and the counters end at 3 - 1 = 2.
    const struct {
        int id;
        int version;
    } queued[] = {{1, 5}, {2, 1}, {3, 1}};
    for (const auto& q : queued)
        SqliteStatement(db, "INSERT OR REPLACE INTO downloadQueue (id, folder_id, guid_device, guid_version, name) "
                            "VALUES (" + std::to_string(q.id) + ", 7, 'g', " + std::to_string(q.version) + ", 'n');")
            .run();
    EXPECT_EQ((Rows{"1", "3"}), SideConnection(dbPath()).rows("SELECT id FROM downloadQueue ORDER BY id;"));
    EXPECT_EQ(2, counter(db, "downloadCounters", 7));
    EXPECT_EQ(2, info.getFilesToDownloadCounter());
}

TEST_F(SyncCacheSchemaTest, AFileThatIsNoDatabaseIsRecreatedByTheWriterOnly) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string garbage(8192, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    temp.writeFile(SyncCacheInfo::DB_FILE_NAME, garbage);
    // The reader goes first, since the file is a valid database once the writer has replaced it.
    // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                SyncCacheReader::createSyncCacheReader(&info, false);
            } catch (const Exception& e) {
                EXPECT_STREQ("Failed creating DB connection", e.what());
                throw;
            }
        },
        Exception);
    auto writer = openWriter();
    EXPECT_TRUE(SyncCacheInfo::mFirstRun);
    EXPECT_EQ(0, SideConnection(dbPath()).number("SELECT seq FROM maxfileseq;"));
}

// Being locked must not be taken for being damaged: the writer replaces a file that is no
// database, but here it has to fail with SQLITE_BUSY and leave every byte as it was.
TEST_F(SyncCacheSchemaTest, ACacheHeldByAnotherProcessIsKept) {
    { openWriter(); }
    SideConnection(dbPath()).exec("INSERT INTO files (folder_id, name) VALUES (1, 'keep');");
    // The child writes one byte into this pipe after its SQL has run, and the parent's read blocks
    // until then. Without it the parent could open the cache before the lock is taken.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses plain SQLite calls and stays in this block. It waits in pause with its
    // transaction open until it is killed; _exit would end it without running the test program's
    // own cleanup.
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE maxfileseq SET seq = 1;", nullptr,
                     nullptr, nullptr);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    // Taken once the child holds the lock, so a later difference can only come from the failed
    // opening.
    const std::string before = fileBytes(dbPath());
    try {
        openWriter();
        ADD_FAILURE() << "opened a cache another process holds";
    } catch (const SyncCacheException& e) {
        EXPECT_STREQ("Failed creating DB connection", e.what());
        EXPECT_EQ(SQLITE_BUSY, e.rc());
    }
    EXPECT_EQ(before, fileBytes(dbPath()));
    // Killing the child drops its file locks and its uncommitted change to maxfileseq. waitpid
    // makes sure the process is gone before the database is opened again.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ("keep", SideConnection(dbPath()).text("SELECT name FROM files;"));
}

// The quote would end a path pasted into an SQL string, and the percent sign could be read as the
// start of an escape. The handler is declared before info, and info before the writer, so each
// outlives what points to it.
TEST(SyncCacheFolderTest, AFolderNameWithQuotesAndPercentOpens) {
    TempDir temp;
    const std::string folder = temp / "a'b%c";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info(folder, &handler);
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    EXPECT_FALSE(info.getDeviceUuid().empty());
}

}  // namespace
