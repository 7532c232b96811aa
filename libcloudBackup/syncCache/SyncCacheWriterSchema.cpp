// The schema of CloudSync.db: created or repaired each time the writer
// opens; every step is idempotent, so reopening changes nothing but the
// connection's temporary triggers and functions.
// The counter triggers add a folder's missing row with INSERT ... WHERE NOT
// EXISTS, not INSERT OR IGNORE: the files and queue rows are written with
// INSERT OR REPLACE, whose policy SQLite hands down to the statements of
// the triggers it fires, so an OR IGNORE would replace the counted row.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "common/SqliteStatement.h"
#include "common/StringUtils.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/CountsOnCommit.h"

namespace {
// Fills the collation slots in the table texts. NOCASE folds the ASCII letters alone, so "Docs"
// equals "docs", but accented letters still differ by case.
const char* const kNoCase = "COLLATE NOCASE";

// The change of a counter row (new - old); false when called wrongly.
bool counterChange(sqlite3_context* context, int argc, sqlite3_value** argv, const char* name, int& change) {
    // The triggers call the function for its side effect, so its result stays NULL on both ways
    // out.
    sqlite3_result_null(context);
    if (argc != 2) {
        DlogFunc(DLOG_ERROR, "%s: number of arguments is wrong", name);
        return false;
    }
    // Old value first, new value second: (3, 5) gives 2, (0, 4) for a new row gives 4, and (4, 0)
    // for a deleted row gives -4.
    change = sqlite3_value_int(argv[1]) - sqlite3_value_int(argv[0]);
    return true;
}

// The user data must be the CountsOnCommit object handed over in registerCounterFunction; the cast
// cannot check it, so a function registered with another target must not end up here.
void countChange(CountsOnCommit::Counter counter, const char* name, sqlite3_context* context, int argc,
                 sqlite3_value** argv) {
    int change = 0;
    if (counterChange(context, argc, argv, name, change))
        static_cast<CountsOnCommit*>(sqlite3_user_data(context))->change(counter, change);
}

// SQLite takes a plain function pointer, so each counter has its own wrapper that fixes which
// count is changed.
void uploadCountersTriggerCallback(sqlite3_context* context, int argc, sqlite3_value** argv) {
    countChange(CountsOnCommit::Counter::Uploads, "uploadCountersTriggerCallback", context, argc, argv);
}

void downloadCountersTriggerCallback(sqlite3_context* context, int argc, sqlite3_value** argv) {
    countChange(CountsOnCommit::Counter::Downloads, "downloadCountersTriggerCallback", context, argc, argv);
}
}  // namespace

// The order matters: tables come before their indexes and triggers, since SQLite refuses both on a
// missing table. The mutex must be recursive, because dropTable, dropIndex and dropTrigger lock it
// again.
void SyncCacheWriter::createTables() {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    setPragmas();
    // These two tables are not created again below.
    dropTable("filesInUpload");
    dropTable("updatedFolders");
    createFilesTable();
    createDownloadQueueTable();
    createExcludeFilesTable();
    createLocalMaxVSNTable();
    createDeviceUUIDTable();
    createLastUsnJournalTable();
    createScanStatusTable();
    createSyncKnowledgeTable();
    createPortalKnowledgeTable();
    createFoldersToDeleteTable();
    createUploadCountersTable();
    createDownloadCountersTable();
    createPopulatePathsTable();
    createPinnedFoldersTable();
    createFolderRootsTable();
    createIndexes();
    // Attached before the counter triggers are made, so changes they report find mCounts already
    // tied to this connection.
    mCounts.attach(db());
    createFilesTableTriggers();
    createDownloadQueueTableTriggers();
}

// Settings for this connection. The counters depend on recursive_triggers: with it on, a row
// removed by INSERT OR REPLACE fires the delete trigger too. Writing a queued download again then
// counts -1 and +1, a net of 0; with it off the counter would grow by one at each rewrite.
void SyncCacheWriter::setPragmas() {
    // The folder is quoted by SQLite itself: a name may hold quotes.
    char* tempStore = sqlite3_mprintf("PRAGMA temp_store_directory = %Q ;", getSyncCacheInfo()->getPath().c_str());
    // sqlite3_mprintf returns null when memory runs out. The empty string carries that case to the
    // loop below, which reports it as SQLITE_NOMEM.
    const std::string tempStoreSql = tempStore ? tempStore : "";
    // Text from sqlite3_mprintf has to be released with sqlite3_free, which accepts null; the copy
    // above is made first.
    sqlite3_free(tempStore);
    const struct {
        std::string sql;
        const char* failure;
    } pragmas[] = {
        {"PRAGMA journal_mode = WAL;", "Failed to set PRAGMA journal_mode"},
        {"PRAGMA temp_store = MEMORY;", "Failed to set PRAGMA temp_store"},
        {tempStoreSql, "Failed to set PRAGMA temp_store_directory"},
        {"PRAGMA journal_size_limit=0;", "Failed to set PRAGMA journal_size_limit"},
        {"PRAGMA recursive_triggers='ON'", "Failed to set PRAGMA recursive_triggers"},
    };
    for (const auto& pragma : pragmas) {
        if (pragma.sql.empty()) throw SyncCacheException(pragma.failure, SQLITE_NOMEM);
        try {
            SqliteStatement::execute(db(), pragma.sql);
        } catch (const SqliteException& e) {
            throw SyncCacheException(pragma.failure, e.code());
        }
    }
}

// A table name cannot be bound as a parameter, so it is joined into the SQL as it is; pass fixed
// names, as createTables does. A missing table is no error.
void SyncCacheWriter::dropTable(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    try {
        SqliteStatement::execute(db(), "DROP TABLE IF EXISTS " + name + ";");
    } catch (const SqliteException& e) {
        throw SyncCacheException(
            StringUtils::formatString(0, "Failed to drop '%s' table in cloud db, rc=%d", name.c_str(), e.code()),
            e.code());
    }
}

// sql is a format whose first slot is the table name. collationSlots selects a form and is not a
// count: 1 fills two collations after the name, 2 fills one, and other values fill none. The
// choice must fit the %s slots in the text, so "files" with three slots passes 1 and
// "downloadQueue" with two passes 2.
void SyncCacheWriter::createTable(const char* sql, const std::string& tableName, int collationSlots) {
    std::string text;
    switch (collationSlots) {
        case 1: text = StringUtils::formatString(0, sql, tableName.c_str(), kNoCase, kNoCase); break;
        case 2: text = StringUtils::formatString(0, sql, tableName.c_str(), kNoCase); break;
        default: text = StringUtils::formatString(0, sql, tableName.c_str()); break;
    }
    try {
        // Some texts hold two statements, such as a DROP or a seeding INSERT beside the CREATE, so
        // this has to be a call that runs them all.
        SqliteStatement::execute(db(), text);
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to create '" + tableName + "' table in cloud db", e.code());
    }
}

bool SyncCacheWriter::hasColumn(const char* table, const char* column) {
    SqliteStatement probe(db(), "SELECT 1 FROM pragma_table_info(?) WHERE name = ?;");
    probe.bind(1, std::string(table)).bind(2, std::string(column));
    return probe.step();
}

// Probes for the newest column first. With fs_id present nothing is done; with just inode the
// column is added, the rows are kept and their fs_id is NULL; in a new database both probes fail
// and the table is created.
void SyncCacheWriter::createFilesTable() {
    if (hasColumn("files", "fs_id")) return;
    if (hasColumn("files", "inode")) {
        SqliteStatement::execute(db(), "ALTER TABLE files ADD COLUMN fs_id BLOB;");
        return;
    }
    // deleted holds the text 'true' or 'false' while synced is a number. The upload triggers
    // compare with exactly these forms, so a row written with another spelling of deleted would
    // not be counted.
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER, guid_device TEXT, guid_version INTEGER, "
                "gvsn_device TEXT, gvsn_version INTEGER, inode INTEGER, fs_id BLOB, path TEXT %s, name TEXT %s, "
                "attr TEXT, deleted TEXT, modified_date INTEGER, synced INTEGER, md5 TEXT);",
                "files", 1);
}

// Follows the same pattern as the files table, but drops a form that lacks both columns. Dropping
// a table also drops its indexes and triggers, which createTables makes again afterwards. The
// UNIQUE clause keeps one row per GUID and lets a later one replace it.
void SyncCacheWriter::createDownloadQueueTable() {
    if (hasColumn("downloadQueue", "force_download")) return;
    if (hasColumn("downloadQueue", "parent_guid_device")) {
        // The default of 0 makes entries that were queued before the column existed count as not
        // forced.
        SqliteStatement::execute(db(), "ALTER TABLE downloadQueue ADD COLUMN force_download INTEGER DEFAULT 0;");
        return;
    }
    // A queue of an older form is discarded.
    createTable("DROP TABLE IF EXISTS downloadQueue; CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY, "
                "folder_id INTEGER, guid_device TEXT, guid_version INTEGER, gvsn_device TEXT, gvsn_version INTEGER, "
                "parent_guid_device TEXT, parent_guid_version INTEGER, name TEXT %s, attr TEXT, modified_date INTEGER, "
                "force_download INTEGER, UNIQUE(guid_device, guid_version) ON CONFLICT REPLACE);",
                "downloadQueue", 2);
}

// Has the same identity and name columns as files but no state columns, and no counter trigger is
// set on it.
void SyncCacheWriter::createExcludeFilesTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER, guid_device TEXT, guid_version INTEGER, "
                "gvsn_device TEXT, gvsn_version INTEGER, path TEXT %s, name TEXT %s);",
                "excludeFiles", 1);
}

// The second statement seeds row 0. On reopening, the id already exists and the insert is ignored,
// so a seq of 57 stays 57 instead of going back to 0.
void SyncCacheWriter::createLocalMaxVSNTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY ON CONFLICT IGNORE, seq INTEGER); "
                "INSERT OR IGNORE INTO maxfileseq (id, seq) VALUES (0,0);",
                "maxfileseq", 0);
}

void SyncCacheWriter::createDeviceUUIDTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, device_uuid TEXT);",
                "deviceUUID", 0);
}

// The id column holds the folder id: deleteFolderFromSync binds the folder to remove the row. A
// plain insert for a known id replaces its usn.
void SyncCacheWriter::createLastUsnJournalTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, usn INTEGER);",
                "lastUsnJournal", 0);
}

void SyncCacheWriter::createScanStatusTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, inscan INTEGER);",
                "scanStatus", 0);
}

namespace {
// Shared by the sync and portal knowledge tables, so a change here affects both. Each has one row
// per folder, and a plain insert for a known folder replaces both vectors together.
const char* const kKnowledgeTable =
    "CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER PRIMARY KEY ON CONFLICT REPLACE, versionsVector BLOB, "
    "exceptionsVector BLOB);";
// Without a conflict clause, unlike the other tables keyed by folder: the triggers avoid a
// duplicate themselves by updating first and inserting when no row exists.
const char* const kCounterTable = "CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER PRIMARY KEY, counter INTEGER);";
}  // namespace

void SyncCacheWriter::createSyncKnowledgeTable() { createTable(kKnowledgeTable, "syncKnowledge", 0); }

void SyncCacheWriter::createPortalKnowledgeTable() { createTable(kKnowledgeTable, "portalKnowledge", 0); }

// The conflict clause lets a plain insert mark a folder that is already marked, leaving its one
// row as it was.
void SyncCacheWriter::createFoldersToDeleteTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER PRIMARY KEY ON CONFLICT IGNORE);", "foldersToDelete",
                0);
}

void SyncCacheWriter::createUploadCountersTable() { createTable(kCounterTable, "uploadCounters", 0); }

void SyncCacheWriter::createDownloadCountersTable() { createTable(kCounterTable, "downloadCounters", 0); }

// The path column ignores ASCII case, and the unique index made in createIndexes takes that over:
// "Docs" and "docs" in one folder are the same path there.
void SyncCacheWriter::createPopulatePathsTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER, path TEXT %s, gvsn_device TEXT, "
                "gvsn_version INTEGER);",
                "populatePaths", 2);
}

// Here path has no collation, so two pins whose paths differ by case are separate rows. A plain
// insert for the same folder and path replaces the pin value.
void SyncCacheWriter::createPinnedFoldersTable() {
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER, path TEXT, pin INTEGER, "
                "PRIMARY KEY (folder_id, path) ON CONFLICT REPLACE);",
                "pinnedFolders", 0);
    createTable("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, pinning_version INTEGER);",
                "pinningVersion", 0);
}

// The identity a sync root had when it was last seen (FolderRootRecord).
void SyncCacheWriter::createFolderRootsTable() {
    // inode and born are required, while fs_id may be NULL. A plain insert for a known folder
    // replaces the whole record.
    createTable("CREATE TABLE IF NOT EXISTS %s (folder_id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                "inode INTEGER NOT NULL, fs_id BLOB, born INTEGER NOT NULL);",
                "folderRoots", 0);
}

// IF NOT EXISTS looks at the name and not at the definition. An index whose columns change needs a
// new name or a drop first, or existing databases keep the old one.
void SyncCacheWriter::createIndex(const char* sql, const char* failure) {
    try {
        SqliteStatement::execute(db(), sql);
    } catch (const SqliteException& e) {
        throw SyncCacheException(failure, e.code());
    }
}

void SyncCacheWriter::createFilesTableIndexes() {
    // One row per GUID within a folder; the same GUID may appear in another folder. An INSERT OR
    // REPLACE that meets this index or the next one removes the row it clashes with.
    createIndex("CREATE UNIQUE INDEX IF NOT EXISTS localsyncuniqueGuidNew ON files (folder_id, guid_device, "
                "guid_version);",
                "Failed to create localsyncuniqueGuidNew unique index (folder_id, guid_device, guid_version)");
    // Two rows of one folder cannot share a version, so a change that stamps a row, such as
    // renameAndUpdateGVSN, needs a fresh number for it.
    createIndex("CREATE UNIQUE INDEX IF NOT EXISTS localsyncuniqueGvsnNew ON files (folder_id, gvsn_device, "
                "gvsn_version);",
                "Failed to create localsyncuniqueGvsnNew unique index (folder_id, gvsn_device, gvsn_version)");
    createIndex("CREATE INDEX IF NOT EXISTS indexLocalFileSyncedWithoutPath ON files (folder_id, deleted, synced);",
                "Failed to create indexLocalFileSyncedWithoutPath index (folder_id, deleted, synced)");
    // The index has to be dropped first, because the create below would leave an existing one as
    // it is. The flag is cleared after the drop, so a drop that throws leaves the rebuild still
    // due.
    if (mRebuildPathIndex) {
        dropIndex("filesPathNameIndexNew");
        mRebuildPathIndex = false;
    }
    // Takes the NOCASE collation from the path and name columns, so lookups that ignore case can
    // use it.
    createIndex("CREATE INDEX IF NOT EXISTS filesPathNameIndexNew ON files (folder_id, path, name);",
                "Failed to create filesPathNameIndexNew (folder_id, path,name)");
    // Not unique: several rows of a folder may have the same inode or none.
    createIndex("CREATE INDEX IF NOT EXISTS filesInodeIndexNew ON files (folder_id, inode);",
                "Failed to create filesInodeIndexNew (folder_id, inode)");
    // Leads with synced and not with folder_id, so it can serve a search over the files of all
    // folders at once.
    createIndex("CREATE INDEX IF NOT EXISTS allFoldersfilesSyncedIndexWithDeleted ON files (synced, deleted);",
                "Failed to create allFoldersfilesSyncedIndexWithDeleted (synced, deleted)");
}

// Runs after the tables exist. It also restores the queue index when createDownloadQueueTable has
// just dropped and remade the queue.
void SyncCacheWriter::createIndexes() {
    createFilesTableIndexes();
    createIndex("CREATE UNIQUE INDEX IF NOT EXISTS excludeFilesUniqueGuid ON excludeFiles (folder_id, guid_device, "
                "guid_version);",
                "Failed to create excludeFilesUniqueGuid unique index (folder_id, guid_device, guid_version)");
    createIndex("CREATE UNIQUE INDEX IF NOT EXISTS excludeFilesUniqueGvsn ON excludeFiles (folder_id, gvsn_device, "
                "gvsn_version);",
                "Failed to create excludeFilesUniqueGvsn unique index (folder_id, gvsn_device, gvsn_version)");
    createIndex("CREATE INDEX IF NOT EXISTS downloadQueueFolderID ON downloadQueue (folder_id);",
                "Failed to create downloadQueueFolderID index (folder_id)");
    createIndex("CREATE UNIQUE INDEX IF NOT EXISTS populatePathsUniquePath ON populatePaths (folder_id, path);",
                "Failed to create indexPopulatePathsUniquePath unique index (folder_id, path)");
}

namespace {
// Runs one DROP ... IF EXISTS; "done" counts as success.
void dropObject(sqlite3* db, const std::string& sql, const std::string& failure) {
    try {
        SqliteStatement(db, sql).run();
    } catch (const SqliteException& e) {
        throw SyncCacheException(failure, e.code());
    }
}
}  // namespace

// Like a table name, the index name becomes part of the SQL text, so it has to be a fixed
// identifier.
void SyncCacheWriter::dropIndex(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    dropObject(db(), "DROP INDEX IF EXISTS " + name + ";", "Failed to drop index " + name);
}

void SyncCacheWriter::dropTrigger(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    dropObject(db(), "DROP TRIGGER IF EXISTS " + name + ";", "Failed to drop trigger " + name);
}

// name goes into the error text alone; the trigger's real name is the one inside sql. As with the
// indexes, an existing trigger of that name is kept even if its body differs.
void SyncCacheWriter::createTrigger(const char* sql, const char* name) {
    try {
        SqliteStatement::execute(db(), sql);
    } catch (const SqliteException& e) {
        throw SyncCacheException(std::string("Failed to create ") + name + " trigger", e.code());
    }
}

// target comes back to the callback through sqlite3_user_data, so it must live as long as the
// connection can fire the triggers. The function is not flagged deterministic, unlike the path
// function, because it has a side effect and has to run for each changed row.
void SyncCacheWriter::registerCounterFunction(const char* name,
                                              void (*function)(sqlite3_context*, int, sqlite3_value**),
                                              void* target) {
    // Its result is not checked: without it the temporary triggers fail to
    // create, which is reported there.
    sqlite3_create_function_v2(db(), name, 2, SQLITE_UTF8, target, function, nullptr, nullptr, nullptr);
}

// Keeps uploadCounters equal to the number of files rows with deleted 'false' and synced 0, in two
// stages. Triggers stored in the database turn changes of files into changes of the counter row;
// temporary triggers then report the counter's change to mCounts.
void SyncCacheWriter::createFilesTableTriggers() {
    // Triggers under these names may still be stored in an existing database, where they would run
    // beside the ones below.
    for (const char* obsolete : {"insert_increase_upload_counter", "delete_decrease_upload_counter",
                                 "update_increase_upload_counter", "update_decrease_upload_counter",
                                 "update_files_decrease_upload_counter"})
        dropTrigger(obsolete);
    // The update comes first. Without a row it changes nothing and the insert starts the counter
    // at 1; with a row at 4 it gives 5 and the insert finds the row and adds nothing. In the
    // reverse order a new row would be counted twice.
    createTrigger("CREATE TRIGGER IF NOT EXISTS insert_files_increase_upload_counter AFTER INSERT ON files "
                  "WHEN NEW.deleted = 'false' and NEW.synced = 0 BEGIN "
                  "UPDATE uploadCounters SET counter = counter + 1 WHERE folder_id = NEW.folder_id; "
                  "INSERT INTO uploadCounters SELECT NEW.folder_id, 1 WHERE NOT EXISTS "
                  "(SELECT 1 FROM uploadCounters WHERE folder_id = NEW.folder_id); END;",
                  "insert_files_increase_upload_counter");
    // A missing row is created at 0 and not at -1.
    createTrigger("CREATE TRIGGER IF NOT EXISTS delete_files_decrease_upload_counter AFTER DELETE ON files "
                  "WHEN OLD.deleted = 'false' and OLD.synced = 0 BEGIN "
                  "UPDATE uploadCounters SET counter = counter - 1 WHERE folder_id = OLD.folder_id; "
                  "INSERT INTO uploadCounters SELECT OLD.folder_id, 0 WHERE NOT EXISTS "
                  "(SELECT 1 FROM uploadCounters WHERE folder_id = OLD.folder_id); END;",
                  "delete_files_decrease_upload_counter");
    // Fires when a row enters the counted state: synced going from 1 to 0 adds one, while an
    // update that leaves synced at 0 and deleted at 'false' adds nothing.
    createTrigger("CREATE TRIGGER IF NOT EXISTS update_files_increase_upload_counter AFTER UPDATE ON files "
                  "WHEN NEW.deleted = 'false' and NEW.synced = 0 and (OLD.synced != 0 or OLD.deleted = 'true') BEGIN "
                  "UPDATE uploadCounters SET counter = counter + 1 WHERE folder_id = NEW.folder_id; "
                  "INSERT INTO uploadCounters SELECT NEW.folder_id, 1 WHERE NOT EXISTS "
                  "(SELECT 1 FROM uploadCounters WHERE folder_id = NEW.folder_id); END;",
                  "update_files_increase_upload_counter");
    // The opposite step, when a counted row is synced or marked deleted. Marking a row deleted
    // that was already synced changes nothing, because it was not counted before.
    createTrigger("CREATE TRIGGER IF NOT EXISTS update_files_decrease_upload_counter_new AFTER UPDATE ON files "
                  "WHEN ((NEW.deleted = 'true') or (NEW.deleted = 'false' and NEW.synced != 0)) and "
                  "(OLD.synced = 0 and OLD.deleted = 'false') BEGIN "
                  "UPDATE uploadCounters SET counter = counter - 1 WHERE folder_id = OLD.folder_id; "
                  "INSERT INTO uploadCounters SELECT OLD.folder_id, 0 WHERE NOT EXISTS "
                  "(SELECT 1 FROM uploadCounters WHERE folder_id = OLD.folder_id); END;",
                  "update_files_decrease_upload_counter");
    registerCounterFunction("uploadCountersTriggerCallback", &uploadCountersTriggerCallback, &mCounts);
    // These are names of stored triggers on the counter table. The callback exists just on
    // connections that register it, so the replacements are temporary triggers, which other
    // connections to the database do not see.
    for (const char* obsolete :
         {"update_upload_counters_table", "insert_upload_counters_table", "delete_upload_counters_table"})
        dropTrigger(obsolete);
    // A counter going from 4 to 5 reports +1.
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS update_upload_counters_table_temp AFTER UPDATE ON uploadCounters "
                  "BEGIN SELECT uploadCountersTriggerCallback(OLD.counter, NEW.counter); END;",
                  "update_upload_counters_table_temp");
    // A new row counts from 0, so its whole value is the change.
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS insert_upload_counters_table_temp AFTER INSERT ON uploadCounters "
                  "BEGIN SELECT uploadCountersTriggerCallback(0, NEW.counter); END;",
                  "insert_upload_counters_table_temp");
    // Removing a row takes its value off again. A counter row of 5 replaced by one of 7 fires this
    // and the insert trigger, giving -5 and +7, a net of 2.
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS delete_upload_counters_table_temp AFTER DELETE ON uploadCounters "
                  "BEGIN SELECT uploadCountersTriggerCallback(OLD.counter, 0); END;",
                  "delete_upload_counters_table_temp");
}

// The same two stages for downloads. Every queue row counts, so these triggers have no WHEN
// condition and an update of a queue row needs no trigger as long as it stays in its folder.
void SyncCacheWriter::createDownloadQueueTableTriggers() {
    createTrigger("CREATE TRIGGER IF NOT EXISTS insert_downloadQueue_increase_download_counter AFTER INSERT ON "
                  "downloadQueue BEGIN "
                  "UPDATE downloadCounters SET counter = counter + 1 WHERE folder_id = NEW.folder_id; "
                  "INSERT INTO downloadCounters SELECT NEW.folder_id, 1 WHERE NOT EXISTS "
                  "(SELECT 1 FROM downloadCounters WHERE folder_id = NEW.folder_id); END;",
                  "insert_downloadQueue_increase_download_counter");
    // When deleteFromDownloadQueue puts a newer version back, this takes one off and the insert
    // trigger adds it again, so the counter ends unchanged if the folder is the same.
    createTrigger("CREATE TRIGGER IF NOT EXISTS delete_downloadQueue_decrease_download_counter AFTER DELETE ON "
                  "downloadQueue BEGIN "
                  "UPDATE downloadCounters SET counter = counter - 1 WHERE folder_id = OLD.folder_id; "
                  "INSERT INTO downloadCounters SELECT OLD.folder_id, 0 WHERE NOT EXISTS "
                  "(SELECT 1 FROM downloadCounters WHERE folder_id = OLD.folder_id); END;",
                  "delete_downloadQueue_decrease_download_counter");
    // Registered before the triggers that call it. It shares mCounts with the upload function; the
    // wrapper chosen here decides that the change goes to the download count.
    registerCounterFunction("downloadCountersTriggerCallback", &downloadCountersTriggerCallback, &mCounts);
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS update_download_counters_table_temp AFTER UPDATE ON "
                  "downloadCounters BEGIN SELECT downloadCountersTriggerCallback(OLD.counter, NEW.counter); END;",
                  "update_download_counters_table_temp");
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS insert_download_counters_table_temp AFTER INSERT ON "
                  "downloadCounters BEGIN SELECT downloadCountersTriggerCallback(0, NEW.counter); END;",
                  "insert_download_counters_table_temp");
    // Fires for instance when deleteFromDownloadCounters removes a folder's row, so what that row
    // still held leaves the count kept in mCounts.
    createTrigger("CREATE TEMP TRIGGER IF NOT EXISTS delete_download_counters_table_temp AFTER DELETE ON "
                  "downloadCounters BEGIN SELECT downloadCountersTriggerCallback(OLD.counter, 0); END;",
                  "delete_download_counters_table_temp");
}
