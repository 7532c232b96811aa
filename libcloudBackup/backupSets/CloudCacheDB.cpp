/*
 * Keeps an SQLite cache with two file tables: localfiles, which starts empty at every open, and
 * cloudfiles, which outlives the object unless the cache is temporary or found corrupted. Outer
 * joins of the two on path and filename yield the rows to upload, restore or delete, with md5
 * deciding whether a file changed. A caller fills localfiles, walks the differences through an
 * iterator or getNextDeletedFile, and brings cloudfiles up to date as work completes. The
 * statements are prepared once per connection and shared, so a use ends by resetting its
 * statement. Trouble met on the way is noted in mCorrupted and mInvalidIndex, which the destructor
 * acts on.
 */
#include "libcloudBackup/backupSets/CloudCacheDB.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/PrivateFile.h"
#include "common/SqliteStatement.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/backupSets/PathCompare.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kDirectoryType = "Directory";
// The two sum queries in kStatements compare filetype with the literal 'file', so this text and
// that SQL must change together.
const char* const kFileType = "file";
const int kDirectoryFileType = 2;
const char* const kDeviceConfiguration = "Device Configuration";

// SQLite hands over length before text, while pathCompare takes text before length, hence the
// swap. The texts need not end in a zero byte, so the lengths have to be passed on.
int collatePathCompare(void*, int leftLength, const void* left, int rightLength, const void* right) {
    return pathCompare(left, leftLength, right, rightLength);
}

// lstat looks at the entry itself, so a symbolic link counts as existing even if its target is
// gone.
bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The upper end of the byte range of every text that starts with folder + "/":
// "/" is 0x2F, so folder + "0" is the first text past them.
std::string prefixEnd(const std::string& folder) { return folder + "0"; }

// Top-level entries have an empty path and must not gain a leading "/": ("", "photos") gives
// "photos", ("photos", "2020") gives "photos/2020". This is the form the path column holds for the
// children of that folder.
std::string fullName(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

// Dropping the table also drops its indexes, so createIndexes has to run again before localfiles
// has a unique key.
const char* const kLocalFilesTable =
    "DROP TABLE IF EXISTS localfiles; CREATE TABLE IF NOT EXISTS localfiles (path TEXT, filename TEXT, "
    "filetype TEXT, fileattr TEXT, md5 TEXT, filesize INTEGER);";

}  // namespace

// The pointer to member ties an SQL text to the field that holds its prepared statement.
// InitStatements and TermStatements both walk kStatements, so a new statement needs just its field
// and one entry there.
struct CloudCacheDB::StatementDef {
    std::unique_ptr<SqliteStatement> CloudCacheDB::*member;
    const char* name;
    const char* sql;
};

// Recursive listing and deletion take the rows below a folder by a byte range
// on folder + "/", so names holding "_", "%" or another letter case stay out.
const CloudCacheDB::StatementDef CloudCacheDB::kStatements[] = {
    {&CloudCacheDB::mInsertCacheDB, "mInsertCacheDB",
     "INSERT OR REPLACE INTO localfiles (path,filename,filetype,fileattr,md5,filesize) VALUES (?1,?2,?3,?4,?5,?6);"},
    {&CloudCacheDB::mInsertCloudFilesDB, "mInsertCloudFilesDB",
     "INSERT OR REPLACE INTO cloudfiles (path,filename,filetype,fileattr,md5,filesize) VALUES (?1,?2,?3,?4,?5,?6);"},
    {&CloudCacheDB::mUpdateCloudCacheDB, "mUpdateCloudCacheDB",
     "INSERT OR REPLACE INTO cloudfiles SELECT * FROM localfiles where path=?1 AND filename=?2;"},
    {&CloudCacheDB::mInsertLastSnapshotID, "mInsertLastSnapshotID",
     "INSERT INTO snapshotid (id, snapshotid) VALUES (0,?1);"},
    {&CloudCacheDB::mQueryFilesToDelete, "mQueryFilesToDelete",
     "SELECT cloudfiles.path, cloudfiles.filename, cloudfiles.filesize, cloudfiles.rowid FROM cloudfiles LEFT JOIN "
     "localfiles ON (cloudfiles.path = localFiles.path AND cloudfiles.filename = localFiles.filename) WHERE "
     "localFiles.path is NULL AND cloudfiles.rowid > ?1 ORDER BY cloudfiles.rowid LIMIT  1000;"},
    {&CloudCacheDB::mQueryLastSnapshotID, "mQueryLastSnapshotID", "SELECT snapshotid FROM snapshotid;"},
    {&CloudCacheDB::mDeleteLocalFile, "mDeleteLocalFile", "DELETE FROM localfiles;"},
    {&CloudCacheDB::mDeleteFileByFullPath, "mDeleteFileByFullPath",
     "DELETE FROM cloudfiles WHERE path collate pathCompare = ?1 AND filename = ?2;"},
    {&CloudCacheDB::mDeleteRecursiveFileByFullPath, "mDeleteRecursiveFileByFullPath",
     "DELETE FROM cloudfiles WHERE ((path collate pathCompare = ?1 AND filename = ?2) or (path collate "
     "pathCompare = ?3) or (path >= ?4 AND path < ?5));"},
    {&CloudCacheDB::mDeleteFileFromLocalFiles, "mDeleteFileFromLocalFiles",
     "DELETE FROM localfiles WHERE path = ?1 AND filename = ?2;"},
    {&CloudCacheDB::mDeleteLastSnapshotID, "mDeleteLastSnapshotID", "DELETE FROM snapshotid;"},
    {&CloudCacheDB::mCommit, "mCommit", "COMMIT;"},
    {&CloudCacheDB::mQueryAllFilesInFolderRecursive, "mQueryAllFilesInFolderRecursive",
     "SELECT path,filename,fileattr,md5,filesize FROM cloudfiles WHERE path = ?1 or (path >= ?2 AND path < ?3) "
     "order by path collate pathCompare, filename;"},
    {&CloudCacheDB::mQueryAllFilesInFolder, "mQueryAllFilesInFolder",
     "SELECT path,filename,fileattr,md5,filesize FROM cloudfiles WHERE path=?1;"},
    {&CloudCacheDB::mQueryAllShares, "mQueryAllShares",
     "SELECT path,filename,fileattr,md5,filesize FROM cloudfiles WHERE path='' order by path collate "
     "pathCompare, filename;"},
    {&CloudCacheDB::mQueryAllFiles, "mQueryAllFiles",
     "SELECT path,filename,fileattr,md5,filesize FROM cloudfiles order by path collate pathCompare,filename;"},
    {&CloudCacheDB::mQueryUpdatedFiles, "mQueryUpdatedFiles",
     "SELECT localfiles.path,localfiles.filename,localfiles.fileattr,localfiles.md5,localfiles.filesize,"
     "cloudfiles.path FROM localfiles LEFT JOIN cloudfiles ON (localfiles.path = cloudfiles.path AND "
     "localfiles.filename = cloudfiles.filename) WHERE cloudfiles.md5 is NULL or localfiles.md5 !=  cloudfiles.md5 "
     "order by localfiles.path,localfiles.filename LIMIT 1000;"},
    {&CloudCacheDB::mQueryRestoreFiles, "mQueryRestoreFiles",
     "SELECT cloudfiles.path,cloudfiles.filename,cloudfiles.fileattr,cloudfiles.md5,cloudfiles.filesize,"
     "localfiles.path FROM cloudfiles LEFT JOIN localfiles ON (localfiles.path = cloudfiles.path AND "
     "localfiles.filename = cloudfiles.filename) WHERE localfiles.md5 is NULL or localfiles.md5 !=  cloudfiles.md5 "
     "order by cloudfiles.path,cloudfiles.filename;"},
    {&CloudCacheDB::mQuerySumUpdatedFiles, "mQuerySumUpdatedFiles",
     "SELECT sum(localfiles.filesize), count(*) FROM localfiles LEFT JOIN cloudfiles ON (localfiles.path = "
     "cloudfiles.path AND localfiles.filename = cloudfiles.filename) WHERE (cloudfiles.md5 is NULL or "
     "localfiles.md5 !=  cloudfiles.md5) AND localfiles.filetype='file';"},
    {&CloudCacheDB::mQuerySumRestoredFiles, "mQuerySumRestoredFiles",
     "SELECT sum(cloudfiles.filesize), count(*) FROM cloudfiles LEFT JOIN localfiles ON (localfiles.path = "
     "cloudfiles.path AND localfiles.filename = cloudfiles.filename) WHERE (localfiles.md5 is NULL or "
     "localfiles.md5 !=  cloudfiles.md5) AND cloudfiles.filetype='file';"},
};

// Opening is tried twice. If the first attempt fails and the WAL file is still there, the database
// files are deleted and the second attempt starts an empty cache; if the WAL file is gone, the
// second attempt opens the data that is there. An exception from the second attempt goes to the
// creator.
CloudCacheDB::CloudCacheDB(const std::string& folder, const std::string& fileName, bool temporary)
    : mFolder(folder), mDbPath(folder + "/" + fileName), mTemporary(temporary) {
    try {
        openDatabase();
    } catch (const Exception& e) {
        // The retry below hides this failure from the creator.
        DlogFunc(DLOG_ERROR, "Opening %s failed: %s\n", mDbPath.c_str(), e.what());
        if (pathExists(getTmpDbFileName())) {
            DlogFunc(DLOG_ERROR, "Found an unrecovered WAL file - clear the cloudCache.db file\n");
            deleteDbFiles();
        }
        openDatabase();
    }
}

// A placeholder has no connection and no statements. clear and deleteFileRecursive do nothing on
// it, while methods that go through statement() throw.
CloudCacheDB::CloudCacheDB(const std::string& folder) : mFolder(folder), mPlaceholder(true) {}

// The order matters: statements go before the connection they belong to, dropping indexes still
// needs that connection, and the files are unlinked after it is closed. Cloud indexes marked
// invalid are dropped here so that a later createIndexes, which uses IF NOT EXISTS, builds them
// anew. For files about to be deleted that work is skipped.
CloudCacheDB::~CloudCacheDB() {
    if (mPlaceholder) return;
    TermStatements();
    if (mDb && mInvalidIndex && !mTemporary && !mCorrupted) dropIndexes();
    closeConnection();
    if (mTemporary || mCorrupted) deleteDbFiles();
}

// Whichever step throws, the connection is closed and mDb is null again, so the constructor can
// delete the files or simply call this a second time.
void CloudCacheDB::openDatabase() {
    // This has to be read before the connection opens, because switching to WAL mode can create
    // that very file and a leftover could no longer be told from a new one.
    const bool walExisted = pathExists(getTmpDbFileName());
    makePrivateFile(mDbPath);
    // FULLMUTEX lets several threads share the connection, but it serializes single SQLite calls
    // only. A bind, step and reset sequence on a shared statement is not one unit.
    const int rc = sqlite3_open_v2(mDbPath.c_str(), &mDb,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually returns a handle even when opening fails, and that handle must be closed too.
    if (rc != SQLITE_OK) {
        closeConnection();
        char text[4096];
        snprintf(text, sizeof(text), "Error opening cloud cache db in path %s", mDbPath.c_str());
        throw Exception(text, text);
    }
    const auto step = [this](const char* sql, const char* failure) {
        try {
            SqliteStatement::execute(mDb, sql);
        } catch (const SqliteException&) {
            closeConnection();
            throw Exception(failure, failure);
        }
    };
    step("PRAGMA journal_mode = WAL;", "Failed to set PRAGMA journal_mode");
    // In WAL mode NORMAL syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but leaves the database consistent. The temp_store value 1 below puts
    // temporary tables and sort data in files, which is where setTempStoreDirectory takes effect.
    step("PRAGMA synchronous = NORMAL;", "Failed to set PRAGMA synchronous");
    step("PRAGMA temp_store = 1;", "Failed to set PRAGMA temp_store");
    // A WAL file found at the start means the last user did not close cleanly. Closing the last
    // connection normally makes SQLite copy the WAL into the database and remove it, so the
    // constructor's second attempt finds none and keeps the data. If the file survives the close,
    // the constructor deletes the cache.
    if (walExisted) {
        closeConnection();
        throw Exception("cloudCache.db needs recovery", "cloudCache.db needs recovery");
    }
    step("DROP TABLE IF EXISTS files;", "Failed to drop 'files' table");
    // The collation belongs to the connection and must be registered before InitStatements, since
    // preparing a statement that names an unknown collation fails.
    if (sqlite3_create_collation(mDb, "pathCompare", SQLITE_UTF8, nullptr, collatePathCompare) != SQLITE_OK) {
        closeConnection();
        throw Exception("Failed to create path collation", "Failed to create path collation");
    }
    try {
        // Tables come first because preparing a statement resolves its table and column names.
        CreateTables();
        InitStatements();
    } catch (const Exception&) {
        // InitStatements may have stopped halfway, and the statements it did prepare have to be
        // released before the connection closes.
        TermStatements();
        closeConnection();
        throw;
    }
}

// A temporary cache also drops cloudfiles and snapshotid and so starts from nothing, while a
// lasting one keeps both. The column order of localfiles and cloudfiles must stay the same,
// because mUpdateCloudCacheDB copies rows with SELECT *.
void CloudCacheDB::CreateTables() {
    const std::string drop = mTemporary ? "DROP TABLE IF EXISTS cloudfiles; " : " ";
    const std::string dropSnapshot = mTemporary ? "DROP TABLE IF EXISTS snapshotid; " : " ";
    const std::pair<std::string, const char*> batches[] = {
        {kLocalFilesTable, "Failed to create 'localfiles' table in cloud db"},
        {drop + "CREATE TABLE IF NOT EXISTS cloudfiles (path TEXT, filename TEXT , filetype TEXT, fileattr TEXT, md5 "
                "TEXT, filesize INTEGER);",
         "Failed to create 'cloudfiles' table in cloud db"},
        {dropSnapshot + "CREATE TABLE IF NOT EXISTS snapshotid (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                        "snapshotid TEXT);",
         "Failed to create 'snapshotid' table in cloud db"},
    };
    for (const auto& batch : batches) {
        try {
            SqliteStatement::execute(mDb, batch.first);
        } catch (const SqliteException&) {
            throw Exception(batch.second, batch.second);
        }
    }
}

void CloudCacheDB::InitStatements() {
    for (const StatementDef& def : kStatements) {
        try {
            this->*def.member = std::make_unique<SqliteStatement>(mDb, def.sql);
        } catch (const SqliteException&) {
            const std::string text = std::string("Failed to create ") + def.name + " command";
            throw Exception(text, text);
        }
    }
}

// From here until InitStatements runs again, statement() throws. Iterators must be gone by now,
// because they hold a plain pointer to their statement and reset it when destroyed.
void CloudCacheDB::TermStatements() {
    for (const StatementDef& def : kStatements) (this->*def.member).reset();
}

// Clearing mDb makes a second call harmless and lets the null checks in the other methods
// recognise a closed cache.
void CloudCacheDB::closeConnection() {
    if (mDb) sqlite3_close_v2(mDb);
    mDb = nullptr;
}

// The -wal and -shm files must go along with the database, or SQLite could take a stale WAL as
// belonging to the new file. Unlink results are ignored, since any of the three may not exist. The
// connection has to be closed beforehand.
void CloudCacheDB::deleteDbFiles() {
    for (const std::string& path : {mDbPath, mDbPath + "-wal", mDbPath + "-shm"}) ::unlink(path.c_str());
}

// Called from the destructor, so an SQLite failure is logged and ends the loop instead of being
// thrown. The localfiles indexes need no entry, as the next open drops their table.
void CloudCacheDB::dropIndexes() {
    const std::pair<const char*, const char*> drops[] = {
        {"DROP INDEX IF EXISTS cloudfileunique;", "Failed to drop cloudfiles unique index"},
        {"DROP INDEX IF EXISTS cloudfileuniqueCollate;", "Failed to drop cloudfiles Collate unique index, error: %s"},
        {"DROP INDEX IF EXISTS cloudfilebymd5;", "Failed to drop cloudfiles md5 index, error: %s"},
    };
    for (const auto& drop : drops) {
        try {
            SqliteStatement::execute(mDb, drop.first);
        } catch (const SqliteException& e) {
            char text[1024];
            // The first text has no %s; printf-style functions ignore the surplus argument.
            snprintf(text, sizeof(text), drop.second, e.reason().c_str());
            DlogFunc(DLOG_ERROR, "Failed to drop indexes on CloudCache (error=%s)\n", text);
            return;
        }
    }
}

SqliteStatement& CloudCacheDB::statement(const std::unique_ptr<SqliteStatement>& member) {
    if (!member) throw Exception("The cloud cache database is closed");
    return *member;
}

// Does not return: both branches throw, so callers need no code after it. The reset comes first
// because a failed statement would otherwise stay active and could not be bound again. The three
// corruption codes set mCorrupted, which makes the destructor delete the files so that the next
// open begins with an empty cache.
void CloudCacheDB::handleError(SqliteStatement& statement, const std::string& text, int code) {
    statement.reset();
    DlogFunc(DLOG_ERROR, "handleError: failed with rc %d\n", code);
    if (code == SQLITE_CORRUPT || code == SQLITE_FORMAT || code == SQLITE_NOTADB) {
        mCorrupted = true;
        throw MsgException(4, "Corrupted cloud backup database file");
    }
    throw Exception(text, text);
}

// Serves both insert statements, so their parameters ?1 to ?6 must keep the same order. OR REPLACE
// overwrites an earlier row of the same path and filename only where a unique index exists; before
// createIndexes a repeated insert adds a second row.
void CloudCacheDB::insertFile(SqliteStatement& st, const std::string& path, const std::string& name,
                              const std::string& filetype, const std::string& attributes, const std::string& md5,
                              long long size) {
    // Two rows a file go through here: the failure's text is made only when
    // there is one.
    int step = 0;
    try {
        st.bind(1, path);
        ++step;
        st.bind(2, name);
        ++step;
        st.bind(3, filetype);
        ++step;
        st.bind(4, attributes);
        ++step;
        st.bind(5, md5);
        ++step;
        st.bind(6, size);
        ++step;
        st.run();
    } catch (const SqliteException& e) {
        // The counter holds the number of calls that succeeded. If binding md5 throws, four binds
        // came before it, so step is 4 and picks the md5 text; the texts must therefore follow the
        // order of the calls.
        const std::string failures[] = {"stmt error: bind path failed. path = " + path,
                                        "stmt error: bind fileName failed. fileName = " + name,
                                        "stmt error: bind filetype failed. filetype = " + filetype,
                                        "stmt error: bind fileattr failed. fileattr = " + attributes,
                                        "mInsertCacheDB error: bind md5 failed. md5 = " + md5,
                                        "stmt error: bind filesize failed",
                                        "stmt error: execute failed"};
        handleError(st, failures[step], e.code());
    }
    st.reset();
}

// A statement on a folder and a name whose texts differ only by prefix.
void CloudCacheDB::runPair(SqliteStatement& st, const std::string& path, const std::string& name,
                           const std::string& prefix) {
    // Set ahead of each call, so that the handler reports the step that was under way.
    std::string failure;
    try {
        st.reset();
        failure = prefix + " error: bind path failed. path = " + path;
        st.bind(1, path);
        failure = prefix + " error: bind fileName failed. fileName = " + name;
        st.bind(2, name);
        failure = prefix + " error: execute failed" + (prefix == "mUpdateCloudCacheDB" ? "" : ".");
        st.run();
    } catch (const SqliteException& e) {
        handleError(st, failure, e.code());
    }
    st.reset();
}

// The unique indexes give the OR REPLACE inserts their key. Building one fails, and this throws,
// if the table already holds duplicates. A lasting cache keys cloudfiles by pathCompare, so paths
// that compare equal share one row per filename; a temporary one compares bytes.
void CloudCacheDB::createIndexes(bool cloudOnly) {
    struct Index {
        bool wanted;
        const char* sql;
        const char* failure;
    };
    // The first column selects the steps: a temporary cache with cloudOnly runs the second and
    // fifth, a lasting one without cloudOnly all but the second. The third also removes the
    // byte-wise index, so that a lasting cache has one uniqueness rule for cloudfiles.
    const Index indexes[] = {
        {!cloudOnly, "CREATE UNIQUE INDEX IF NOT EXISTS localfileunique ON localfiles (path, filename);",
         "Failed to create localfiles unique index"},
        {mTemporary, "CREATE UNIQUE INDEX IF NOT EXISTS cloudfileunique ON cloudfiles (path, filename);",
         "Failed to create cloudfiles unique index"},
        {!mTemporary,
         "DROP INDEX IF EXISTS cloudfileunique; CREATE UNIQUE INDEX IF NOT EXISTS cloudfileuniqueCollate ON "
         "cloudfiles (path collate pathCompare, filename);",
         "Failed to create cloudfiles unique index"},
        {!cloudOnly, "CREATE INDEX IF NOT EXISTS localfilebymd5 ON localfiles (md5);", "Failed to create local md index"},
        {true, "CREATE INDEX IF NOT EXISTS cloudfilebymd5 ON cloudfiles (md5);", "Failed to create cloud md index"},
    };
    if (!mDb) throw Exception("The cloud cache database is closed");
    for (const Index& index : indexes) {
        if (!index.wanted) continue;
        try {
            SqliteStatement::execute(mDb, index.sql);
        } catch (const SqliteException&) {
            throw Exception(index.failure, index.failure);
        }
    }
}

std::string CloudCacheDB::getCloudCachePath() { return mFolder; }

// The row is written with id 0 and the table replaces on conflict, so one row remains: storing "a"
// and then "b" leaves just "b". Storing a nonempty id is also what makes isEmpty return false.
void CloudCacheDB::setLastStartedSnapshot(const std::string& snapshotId) {
    SqliteStatement& st = statement(mInsertLastSnapshotID);
    std::string failure = "mInsertLastSnapshotID error: bind snapshot failed - cloudSnapshotID = " + snapshotId;
    try {
        st.reset();
        st.bind(1, snapshotId);
        failure = "mInsertLastSnapshotID error: execute failed";
        st.run();
    } catch (const SqliteException& e) {
        handleError(st, failure, e.code());
    }
    st.reset();
}

void CloudCacheDB::commit() {
    SqliteStatement& st = statement(mCommit);
    try {
        st.run();
    } catch (const SqliteException& e) {
        // Nothing may be open to commit; the caller does not care.
        DlogFunc(DLOG_DEBUG, "CloudCacheDB: commit: %s\n", e.what());
    }
    st.reset();
}

// Removes the rows but keeps the table, its indexes and the prepared statements, unlike
// createLocalFilesTable.
void CloudCacheDB::clearLocalFilesTable() {
    SqliteStatement& st = statement(mDeleteLocalFile);
    try {
        st.run();
    } catch (const SqliteException& e) {
        handleError(st, "mDeleteLocalFile error: execute failed", e.code());
    }
    st.reset();
}

// Follows the destructor's order of statements, connection, files. Both flags describe the deleted
// files and are cleared before the new ones are opened. If reopening throws, the cache stays
// closed and its statement-based methods throw.
void CloudCacheDB::clear() {
    if (mPlaceholder) return;
    TermStatements();
    closeConnection();
    deleteDbFiles();
    mCorrupted = false;
    mInvalidIndex = false;
    openDatabase();
}

// A passive checkpoint copies what it can without waiting for readers or writers, so success does
// not mean that the WAL is empty.
void CloudCacheDB::walCheckpoint() {
    if (!mDb || sqlite3_wal_checkpoint_v2(mDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
        DlogFunc(DLOG_ERROR, "Failed in sqlite3_wal_checkpoint\n");
        throw Exception("Failed in sqlite3_wal_checkpoint");
    }
}

// The flag tells insertCommittedFiles whether a transaction is already open, so it changes under
// the same lock as the transaction itself. SQLite does not nest transactions: a second begin fails
// and throws here.
void CloudCacheDB::beginTransaction() {
    std::lock_guard<std::mutex> lock(mTransactionMutex);
    if (!mDb || sqlite3_exec(mDb, "begin transaction;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        DlogFunc(DLOG_ERROR, "Failed to begin transaction\n");
        throw Exception("Failed to begin transaction");
    }
    mTransactionOpen = true;
}

void CloudCacheDB::commitTransaction() {
    std::lock_guard<std::mutex> lock(mTransactionMutex);
    const int rc = mDb ? sqlite3_exec(mDb, "commit transaction;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    // A failed commit can leave the transaction open, so mTransactionOpen stays set and the caller
    // can still roll back.
    if (rc != SQLITE_OK) {
        DlogFunc(DLOG_ERROR, "Failed to commit transaction. rc=%d\n", rc);
        throw Exception("Failed to commit transaction");
    }
    mTransactionOpen = false;
}

void CloudCacheDB::rollbackTransaction() {
    std::lock_guard<std::mutex> lock(mTransactionMutex);
    // Cleared even if the statement below fails: after some errors SQLite has already rolled back
    // by itself, and an explicit rollback then reports that no transaction is active.
    mTransactionOpen = false;
    const int rc = mDb ? sqlite3_exec(mDb, "rollback transaction;", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        DlogFunc(DLOG_ERROR, "Failed to rollback transaction. rc=%d\n", rc);
        throw Exception("Failed to rollback transaction");
    }
}

void CloudCacheDB::insertFileCloudData(const std::string& path, const std::string& name, int type,
                                       const std::string& attributes, const std::string& md5, long long size) {
    // Type 2 is stored as "Directory" and any other value as "file". The path is taken as already
    // split, whereas insertFileLocalData splits a full path itself.
    insertFile(statement(mInsertCloudFilesDB), path, name, type == kDirectoryFileType ? kDirectoryType : kFileType,
               attributes, md5, size);
}

// Holds the lock for the whole batch, so beginTransaction on another thread cannot fall between
// the flag check and the last row. The mutex is not recursive, which is why the transaction is
// driven by direct SQL here and not through beginTransaction and commitTransaction.
void CloudCacheDB::insertCommittedFiles(const std::vector<UploadedFile>& files) {
    std::lock_guard<std::mutex> lock(mTransactionMutex);
    const auto insertAll = [&] {
        for (const UploadedFile& file : files)
            insertFileCloudData(file.path, file.name, file.type, file.attributes, file.md5, file.size);
    };
    // One transaction per row costs several WAL writes per file. Inside an
    // open transaction the rows share its fate, as a single row always did.
    if (mTransactionOpen) {
        // An exception here leaves the transaction open, because rolling it back is up to whoever
        // began it.
        insertAll();
        return;
    }
    // A failed rollback is only logged, so that the error which caused it is the one the caller
    // receives.
    const auto rollback = [this] {
        if (sqlite3_exec(mDb, "rollback transaction;", nullptr, nullptr, nullptr) != SQLITE_OK)
            DlogFunc(DLOG_ERROR, "Failed to roll back the rows of committed files\n");
    };
    if (!mDb || sqlite3_exec(mDb, "begin transaction;", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw Exception("Failed to begin a transaction for committed files");
    try {
        insertAll();
    } catch (...) {
        rollback();
        throw;
    }
    // Without the rollback a failed commit could leave the transaction open, and the next begin on
    // this connection would fail.
    if (sqlite3_exec(mDb, "commit transaction;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        rollback();
        throw Exception("Failed to commit the rows of committed files");
    }
}

void CloudCacheDB::insertFileLocalData(const std::string& fullPath, int type, const std::string& attributes,
                                       const std::string& md5, long long size) {
    std::string folder;
    std::string name;
    // Local rows need the same folder and name split as cloud rows, because the joins compare both
    // columns.
    splitFileFullPath(fullPath, folder, name);
    insertFile(statement(mInsertCacheDB), folder, name, type == kDirectoryFileType ? kDirectoryType : kFileType,
               attributes, md5, size);
}

// Copies the localfiles row over the cloud one, after which the md5 values match and
// listUpdatedFile no longer returns the file. With no local row for the pair, nothing changes.
void CloudCacheDB::updateFileCloudData(const std::string& path, const std::string& name) {
    runPair(statement(mUpdateCloudCacheDB), path, name, "mUpdateCloudCacheDB");
}

// The folder is matched by pathCompare but the name byte by byte. Rows below a deleted folder
// stay; deleteFileRecursive takes those.
void CloudCacheDB::deleteFile(const std::string& path, const std::string& name) {
    runPair(statement(mDeleteFileByFullPath), path, name, "mDeleteFileByFullPath");
}

void CloudCacheDB::deleteFileFromLocalFiles(const std::string& path, const std::string& name) {
    runPair(statement(mDeleteFileFromLocalFiles), path, name, "mDeleteFileFromLocalFiles");
}

// Removes the entry, its direct children and everything deeper. For ("docs", "a") these are the
// row itself, rows whose path equals "docs/a" under pathCompare, and rows whose path lies from
// "docs/a/" up to but not including "docs/a0". So "docs/a/b" goes, while "docs/ab" stays because
// "b" sorts after "0".
void CloudCacheDB::deleteFileRecursive(const std::string& path, const std::string& name) {
    if (mPlaceholder) return;
    SqliteStatement& st = statement(mDeleteRecursiveFileByFullPath);
    const std::string full = fullName(path, name);
    std::string failure;
    try {
        st.reset();
        failure = "mDeleteRecursiveFileByFullPath error: bind path failed. path = " + path;
        st.bind(1, path);
        failure = "mDeleteRecursiveFileByFullPath error: bind fileName failed. fileName = " + name;
        st.bind(2, name);
        failure = "mDeleteRecursiveFileByFullPath stmt error: bind fullName failed";
        st.bind(3, full);
        failure = "mDeleteRecursiveFileByFullPath stmt error: bind condPath failed";
        st.bind(4, full + "/");
        st.bind(5, prefixEnd(full));
        failure = "mDeleteRecursiveFileByFullPath error: execute failed.";
        st.run();
    } catch (const SqliteException& e) {
        handleError(st, failure, e.code());
    }
    st.reset();
}

// Deletes nothing: it arms the query that getNextDeletedFile then reads, continuing after the last
// row handed out.
void CloudCacheDB::deleteRemovedFiles() { startDeletionPass(mLastDeletedRowId); }

void CloudCacheDB::resetDeleteRemovedFiles() {
    mLastDeletedRowId = 0;
    mDeletionPassOpen = false;
    statement(mQueryFilesToDelete).reset();
}

// The query takes rows with a rowid above afterRowId, in rowid order and at most 1000 of them,
// which is what allows a later pass to resume from a single number.
void CloudCacheDB::startDeletionPass(long long afterRowId) {
    SqliteStatement& st = statement(mQueryFilesToDelete);
    st.reset();
    st.bind(1, afterRowId);
    mDeletionPassStart = afterRowId;
    mDeletionPassYielded = false;
    mDeletionPassOpen = true;
}

// False ends a pass, not the whole job; the work is done when a pass ends without yielding a row.
// With 2500 rows that the caller deletes as it goes, the passes yield 1000, 1000 and 500, and a
// fourth finds nothing, looks again from rowid 0 and returns false. Rows the caller left in place
// come back in that second look.
bool CloudCacheDB::getNextDeletedFile(std::string& path, std::string& name, long long& size) {
    SqliteStatement& st = statement(mQueryFilesToDelete);
    try {
        if (!mDeletionPassOpen) startDeletionPass(mLastDeletedRowId);
        for (;;) {
            if (st.step()) {
                path = st.columnText(0);
                name = st.columnText(1);
                size = st.columnInt64(2);
                mLastDeletedRowId = st.columnInt64(3);
                mDeletionPassYielded = true;
                BACKUP_TRACE("%s: Delete file %s/%s \n", "getNextDeletedFile", path.c_str(), name.c_str());
                return true;
            }
            // Passes resume after the last row yielded, so that each costs
            // the same on a large cache; a resumed pass that finds nothing
            // looks once more from the start for rows left undeleted.
            if (mDeletionPassYielded || mDeletionPassStart == 0) break;
            startDeletionPass(0);
        }
    } catch (const SqliteException& e) {
        // A failed step ends the pass like its last row.
        DlogFunc(DLOG_ERROR, "CloudCacheDB: deletion pass ended by a failed step: %s\n", e.what());
    }
    // Nothing was left after the resume point, or the step failed before any row, so the next pass
    // begins at the start of the table.
    if (!mDeletionPassYielded) mLastDeletedRowId = 0;
    mDeletionPassOpen = false;
    st.reset();
    return false;
}

// A read error returns an empty text just like a missing id, so isEmpty then reports the cache as
// empty.
std::string CloudCacheDB::getLastStartedSnapshot() {
    SqliteStatement& st = statement(mQueryLastSnapshotID);
    std::string id;
    try {
        st.reset();
        if (st.step()) {
            if (st.columnIsNull(0)) DlogFunc(DLOG_ERROR, "Failed to read last snapshot id from database\n");
            id = st.columnText(0);
        }
    } catch (const SqliteException&) {
        id.clear();
    }
    st.reset();
    return id;
}

// One leading "/" is dropped, as stored paths have none. An empty folder lists the whole cache
// when recursive, otherwise just the rows with an empty path. Each kind of listing has a single
// statement, so starting another of the same kind resets the one an earlier iterator is still
// reading.
std::unique_ptr<CloudCacheIterator> CloudCacheDB::list(const std::string& requested, bool recursive) {
    std::string folder = requested;
    if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
    if (folder.empty()) {
        SqliteStatement& st = statement(recursive ? mQueryAllFiles : mQueryAllShares);
        st.reset();
        return iterate(st, folder, false);
    }
    SqliteStatement& st = statement(recursive ? mQueryAllFilesInFolderRecursive : mQueryAllFilesInFolder);
    try {
        st.reset();
        st.bind(1, folder);
        if (recursive) {
            // For "docs" the range runs from "docs/" up to but not including "docs0", which covers
            // "docs/2020" but not "docs-old" or "docs2". Rows directly in "docs" come from the
            // equality on the first parameter.
            st.bind(2, folder + "/");
            st.bind(3, prefixEnd(folder));
        }
    } catch (const SqliteException& e) {
        handleError(st, "list stmt error: bind path failed. path = " + folder, e.code());
    }
    return iterate(st, folder, false);
}

// Returns at most 1000 rows that are missing from cloudfiles or differ in md5. To reach the rest,
// the caller has to bring the listed ones in step, for example with updateFileCloudData, and list
// again; otherwise the same rows return.
std::unique_ptr<CloudCacheIterator> CloudCacheDB::listUpdatedFile() {
    SqliteStatement& st = statement(mQueryUpdatedFiles);
    st.reset();
    return iterate(st, "", true);
}

// The mirror image of listUpdatedFile, without a row limit: cloud rows that are missing locally or
// differ in md5. Here mIsNew means that there is no local row.
std::unique_ptr<CloudCacheIterator> CloudCacheDB::listRestoreFiles() {
    SqliteStatement& st = statement(mQueryRestoreFiles);
    st.reset();
    return iterate(st, "", true);
}

std::unique_ptr<CloudCacheIterator> CloudCacheDB::iterate(SqliteStatement& st, const std::string& prefix,
                                                          bool withOtherSide) {
    return std::make_unique<FilesIterator>(this, &st, prefix, withOtherSide);
}

// Goes by the stored snapshot id, not by the number of rows in cloudfiles.
bool CloudCacheDB::isEmpty() { return getLastStartedSnapshot().empty(); }

// An aggregate without GROUP BY gives one row even when nothing matches, so a missing row counts
// as a failure. Both queries count entries of type 'file' only, so the totals can be lower than
// the number of rows the listings return, which include directories.
void CloudCacheDB::sums(SqliteStatement& st, const char* failure, long long& totalSize, int& count) {
    try {
        st.reset();
        if (!st.step()) {
            // The exception below bypasses handleError, so the statement has to be reset here.
            st.reset();
            throw Exception(failure, failure);
        }
        totalSize = st.columnInt64(0);
        count = st.columnInt(1);
    } catch (const SqliteException& e) {
        handleError(st, failure, e.code());
    }
    st.reset();
}

void CloudCacheDB::getChangedFilesDetails(long long& totalSize, int& count) {
    sums(statement(mQuerySumUpdatedFiles), "mQuerySumUpdatedFiles error: execute failed", totalSize, count);
}

void CloudCacheDB::getRestoredFilesDetails(long long& totalSize, int& count) {
    sums(statement(mQuerySumRestoredFiles), "mQuerySumRestoredFiles error: execute failed", totalSize, count);
}

// SQLite refuses to drop a table while a statement is still reading, so all statements are
// released first and prepared again afterwards. The new table has no indexes until createIndexes
// runs, and no iterator may be alive across this call.
void CloudCacheDB::createLocalFilesTable() {
    if (!mDb) throw Exception("The cloud cache database is closed");
    TermStatements();
    try {
        SqliteStatement::execute(mDb, kLocalFilesTable);
    } catch (const SqliteException&) {
        // Restores the statements even on failure, so that the rest of the cache can still be
        // used.
        InitStatements();
        throw Exception("Failed to create 'localfiles' table in cloud db",
                        "Failed to create 'localfiles' table in cloud db");
    }
    InitStatements();
}

void CloudCacheDB::setTempStoreDirectory() {
    BACKUP_TRACE("Set database temp directory %s\n", mFolder.c_str());
    // The folder is quoted by SQLite itself: a path may hold a quote.
    char* sql = sqlite3_mprintf("PRAGMA temp_store_directory = %Q ;", mFolder.c_str());
    if (!sql) {
        DlogFunc(DLOG_ERROR, "Failed to set PRAGMA temp_store_directory to %s\n", mFolder.c_str());
        return;
    }
    if (!mDb || sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        DlogFunc(DLOG_ERROR, "Failed to set PRAGMA temp_store_directory to %s\n", sql);
    // Text from sqlite3_mprintf comes from SQLite's allocator and must be returned to it.
    sqlite3_free(sql);
}

// Empty pieces are skipped, so repeated, leading and trailing slashes vanish:
// "/photos//2020/a.jpg" gives "photos/2020" and "a.jpg", and "a.jpg" alone gives an empty folder.
// A text without any piece, such as "/", is logged and leaves both results empty.
void CloudCacheDB::splitFileFullPath(const std::string& fullPath, std::string& folder, std::string& name) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= fullPath.size()) {
        // Without a further slash, find returns npos and min turns it into the end of the text;
        // start then moves one past the size and the loop stops.
        const size_t end = std::min(fullPath.find('/', start), fullPath.size());
        if (end > start) pieces.push_back(fullPath.substr(start, end - start));
        start = end + 1;
    }
    folder.clear();
    name.clear();
    if (pieces.empty()) {
        DlogFunc(DLOG_ERROR, "splitFileFullPath: Failed to parse %s\n", fullPath.c_str());
        return;
    }
    name = pieces.back();
    for (size_t i = 0; i + 1 < pieces.size(); ++i) folder += (i ? "/" : "") + pieces[i];
}

CloudCacheDB::FilesIterator::FilesIterator(CloudCacheDB* cache, SqliteStatement* statement,
                                           const std::string& prefix, bool withOtherSide)
    : mCache(cache), mPrefix(prefix), mWithOtherSide(withOtherSide), mStatement(statement) {}

// Ends the read, since an active statement would hold its snapshot of the database. The statement
// is borrowed from the cache, so the iterator must be destroyed before the cache closes or
// prepares its statements anew.
CloudCacheDB::FilesIterator::~FilesIterator() { mStatement->reset(); }

bool CloudCacheDB::FilesIterator::nextImpl() {
    try {
        if (!mStatement->step()) return false;
    } catch (const SqliteException& e) {
        // Any failed step is put down to a bad index. The flag makes the destructor of a lasting
        // cache drop the cloud indexes, and the next createIndexes builds them again, hence the
        // advice in the exception.
        mCache->mInvalidIndex = true;
        DlogFunc(DLOG_ERROR, "CloudCache::FilesIterator::nextImpl: Failed with rc=%d, Error: %s\n", e.code(),
                 e.reason().c_str());
        throw Exception("Run backup again to rebuild invalid index");
    }
    CloudFile& file = *mFile;
    file.mPath = mStatement->columnText(0);
    file.mFullPath = file.mPath;
    // Any path beginning with this text is reduced to the text itself: "Device Configuration/x"
    // becomes "Device Configuration". Only mFullPath changes; mPath keeps the stored value.
    if (file.mFullPath.compare(0, strlen(kDeviceConfiguration), kDeviceConfiguration) == 0)
        file.mFullPath = kDeviceConfiguration;
    // Makes the path relative to the listed folder by removing the prefix and its slash: under
    // "docs", "docs/2020" becomes "2020". A file directly in "docs" gets an empty path, as min
    // limits the cut to the four characters present.
    if (!mPrefix.empty()) file.mPath.erase(0, std::min(mPrefix.size() + 1, file.mPath.size()));
    file.mName = mStatement->columnText(1);
    file.mAttributes = mStatement->columnText(2);
    file.mMd5 = mStatement->columnText(3);
    file.mSize = mStatement->columnInt64(4);
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    // Only the two join listings select a sixth column, the other table's path; it is NULL when
    // the join found no partner row.
    if (mWithOtherSide) file.mIsNew = mStatement->columnIsNull(5);
    return true;
}
