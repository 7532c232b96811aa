/*
 * Parks portal changes in a temporary table between their arrival and their use. Rows are added
 * one at a time, handed out in batches ordered by version stamp, and stay until they are deleted
 * by that stamp, so rows not deleted come back in the next batch. Writing takes the writer lock
 * and then the staging lock; handing out takes the staging lock alone and passes it on to the
 * iterator.
 */
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"

#include "common/Exception.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/QueryStmt.h"
#include "fileSync/CloudFile.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// Turns SQLite's failure into a SyncCacheException with a readable message while keeping its code,
// which SyncCacheException::rcOf can still read further up.
void execute(sqlite3* db, const char* sql, const char* failure) {
    try {
        SqliteStatement::execute(db, sql);
    } catch (const SqliteException& e) {
        throw SyncCacheException(failure, e.code());
    }
}
}  // namespace

std::unique_ptr<SyncCacheDownloadFiles> SyncCacheDownloadFiles::createSyncCacheDownloadFiles(
    SyncCacheInfo* info, bool skipInitialisation, SyncCacheWriter* writer) {
    // With retry false a damaged file only raises an exception; CloudSync.db is not deleted and
    // recreated from here. The reader is opened second, and if that throws, the staging object is
    // destroyed on the way out.
    auto staging = init(std::make_unique<SyncCacheDownloadFiles>(info, skipInitialisation, writer),
                        ADDITIONAL_OPEN_FLAGS, false);
    staging->mReader = SyncCacheReader::createSyncCacheReader(info, skipInitialisation);
    return staging;
}

SyncCacheDownloadFiles::SyncCacheDownloadFiles(SyncCacheInfo* info, bool skipInitialisation, SyncCacheWriter* writer)
    : SyncCacheWriterBase(info, skipInitialisation), mWriter(writer) {}

SyncCacheDownloadFiles::~SyncCacheDownloadFiles() {
    interrupt();
    termStatementsImpl();
    mReader.reset();
}

void SyncCacheDownloadFiles::createTables() { createPortalChangedFilesTable(); }

void SyncCacheDownloadFiles::createPortalChangedFilesTable() {
    Lock writer(sWriterMutex);
    Lock staging(mStagingMutex);
    // A TEMP table belongs to this connection alone and disappears with it. The DELETE matters
    // when the table is already there, because IF NOT EXISTS then keeps its old rows.
    execute(db(),
            "CREATE TEMP TABLE IF NOT EXISTS portalChangedFiles (folder_id INTEGER, guid_device TEXT, guid_version "
            "INTEGER, gvsn_device TEXT, gvsn_version INTEGER, \t\t\t\t\t\t path TEXT, name TEXT , attr TEXT, deleted "
            "TEXT, modified_date INTEGER); DELETE FROM portalChangedFiles;",
            "Failed to create 'portalChangedFiles' table in cloud db");
    execute(db(), "CREATE INDEX IF NOT EXISTS portalChangedFilesIndexFolderId ON portalChangedFiles (folder_id);",
            "Failed to create portalChangedFilesIndexFolderId index (folder_id)");
    // Serves both statements that work by stamp: the delete finds its rows by equality, and the
    // batch query can walk the index in order and stop at its limit instead of sorting the table.
    execute(db(),
            "CREATE INDEX IF NOT EXISTS portalChangedFilesIndexGvsn ON portalChangedFiles "
            "(gvsn_device,gvsn_version);",
            "Failed to create portalChangedFilesIndexGvsn index (gvsn_device,gvsn_version)");
}

void SyncCacheDownloadFiles::initStatements() {
    // A repeated id replaces the earlier statement, so an id used both by the base and here would
    // end up with the one registered here.
    SyncCacheWriterBase::initStatements();
    registerStmt(AddChangedFile,
                 std::make_unique<QueryStmt>(db(), "AddChangedFile",
                                             "INSERT OR REPLACE INTO portalChangedFiles (folder_id, guid_device,"
                                             "guid_version,gvsn_device,gvsn_version,path,name,attr,deleted,"
                                             "modified_date) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10);"));
    registerStmt(DeleteFromPortalChangedFiles,
                 std::make_unique<QueryStmt>(db(), "DeleteFromPortalChangedFiles",
                                             "DELETE FROM portalChangedFiles where gvsn_device=?1 and "
                                             "gvsn_version=?2;"));
}

// The table has no unique key, so OR REPLACE finds nothing to replace: a change staged twice gives
// two rows, and deleteFromPortalChangedFiles removes both.
void SyncCacheDownloadFiles::addChangedFile(const CloudFile& file, long long folderId) {
    Lock writer(sWriterMutex);
    LockedQuery insert(*this, mStagingMutex, AddChangedFile);
    insert.bind(1, folderId, "insertStmt stmt error: bind folder_id failed");
    insert.bind(2, file.mGuid.device, "insertStmt stmt error: bind guid_device failed");
    insert.bind(3, file.mGuid.version, "insertStmt stmt error: bind guid_version failed");
    insert.bind(4, file.mGvsn.device, "insertStmt stmt error: bind gvsn_device failed");
    insert.bind(5, file.mGvsn.version, "insertStmt stmt error: bind gvsn_version failed");
    insert.bind(6, file.mPath, "insertStmt stmt error: bind path failed");
    insert.bind(7, file.mName, "insertStmt stmt error: bind name failed");
    insert.bind(8, file.mAttributes, "insertStmt stmt error: bind attr failed");
    insert.bind(9, std::string(file.mDeleted ? "true" : "false"), "insertStmt stmt error: bind deleted failed");
    insert.bind(10, file.mModifiedDate, "insertStmt stmt error: bind modified_date failed");
    insert.step("insertStmt stmt error: execute failed");
}

// The device text is bound, not spliced into the statement: it comes from
// portal records.
void SyncCacheDownloadFiles::deleteFromPortalChangedFiles(const FileVersion& gvsn) {
    Lock writer(sWriterMutex);
    LockedQuery remove(*this, mStagingMutex, DeleteFromPortalChangedFiles);
    remove.bind(1, gvsn.device, "Failed to delete Portal changed file: bind gvsn_device failed");
    remove.bind(2, gvsn.version, "Failed to delete Portal changed file: bind gvsn_version failed");
    remove.step("Failed to delete Portal changed file");
}

// There is no offset: the caller moves on by deleting the rows it has dealt with. With limit 2 and
// stamps (A,3), (A,10), (B,1) the first call gives the two A rows, since versions sort as numbers;
// once those are deleted, the next call gives (B,1). SQLite takes a negative limit as no limit.
std::unique_ptr<FilesIterator> SyncCacheDownloadFiles::getPortalChangedFiles(long long folderId, int limit) {
    mStagingMutex.lock();
    std::unique_ptr<SqliteStatement> query;
    try {
        query = std::make_unique<SqliteStatement>(
            db(),
            "SELECT guid_device,guid_version,gvsn_device,gvsn_version,path,name,attr,deleted,modified_date FROM "
            "portalChangedFiles order by gvsn_device,gvsn_version LIMIT " +
                std::to_string(limit) + ";");
    } catch (const SqliteException& e) {
        mStagingMutex.unlock();
        throw SyncCacheException("Failed to create get portal changed files list command", e.code());
    }
    try {
        // From here the iterator releases the lock, so it must be deleted on the thread that made
        // this call: a recursive_mutex may be unlocked only by its owner.
        return createFilesIteratorFinalizeCommand(folderId, std::move(query), &mStagingMutex);
    } catch (...) {
        mStagingMutex.unlock();
        throw;
    }
}

void SyncCacheDownloadFiles::clearPortalChangedFilesTable() {
    Lock writer(sWriterMutex);
    Lock staging(mStagingMutex);
    deleteFromTable("portalChangedFiles");
}
