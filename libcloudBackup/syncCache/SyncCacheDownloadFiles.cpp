#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"

#include "common/Exception.h"
#include "fileSync/CloudFile.h"

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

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
    execute(db(),
            "CREATE TEMP TABLE IF NOT EXISTS portalChangedFiles (folder_id INTEGER, guid_device TEXT, guid_version "
            "INTEGER, gvsn_device TEXT, gvsn_version INTEGER, \t\t\t\t\t\t path TEXT, name TEXT , attr TEXT, deleted "
            "TEXT, modified_date INTEGER); DELETE FROM portalChangedFiles;",
            "Failed to create 'portalChangedFiles' table in cloud db");
    execute(db(), "CREATE INDEX IF NOT EXISTS portalChangedFilesIndexFolderId ON portalChangedFiles (folder_id);",
            "Failed to create portalChangedFilesIndexFolderId index (folder_id)");
    execute(db(),
            "CREATE INDEX IF NOT EXISTS portalChangedFilesIndexGvsn ON portalChangedFiles "
            "(gvsn_device,gvsn_version);",
            "Failed to create portalChangedFilesIndexGvsn index (gvsn_device,gvsn_version)");
}

void SyncCacheDownloadFiles::addChangedFile(const CloudFile& file, long long folderId) {
    Lock writer(sWriterMutex);
    Lock staging(mStagingMutex);
    std::unique_ptr<SqliteStatement> insert;
    try {
        insert = std::make_unique<SqliteStatement>(
            db(),
            "INSERT OR REPLACE INTO portalChangedFiles (folder_id, guid_device,guid_version,gvsn_device,gvsn_version,"
            "path,name,attr,deleted,modified_date) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10);");
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to create addChangedFile insertCmd command", e.code());
    }
    SqliteStatement& stmt = *insert;
    const std::string deleted = file.mDeleted ? "true" : "false";
    checked(stmt, "insertStmt stmt error: bind folder_id failed", [&] { stmt.bind(1, folderId); });
    checked(stmt, "insertStmt stmt error: bind guid_device failed", [&] { stmt.bind(2, file.mGuid.device); });
    checked(stmt, "insertStmt stmt error: bind guid_version failed", [&] { stmt.bind(3, file.mGuid.version); });
    checked(stmt, "insertStmt stmt error: bind gvsn_device failed", [&] { stmt.bind(4, file.mGvsn.device); });
    checked(stmt, "insertStmt stmt error: bind gvsn_version failed", [&] { stmt.bind(5, file.mGvsn.version); });
    checked(stmt, "insertStmt stmt error: bind path failed. path = " + file.mPath, [&] { stmt.bind(6, file.mPath); });
    checked(stmt, "insertStmt stmt error: bind name failed. name = " + file.mName, [&] { stmt.bind(7, file.mName); });
    checked(stmt, "insertStmt stmt error: bind attr failed. attr = " + file.mAttributes,
            [&] { stmt.bind(8, file.mAttributes); });
    checked(stmt, "insertStmt stmt error: bind deleted failed. deleted = " + deleted, [&] { stmt.bind(9, deleted); });
    checked(stmt, "insertStmt stmt error: bind modified_date failed", [&] { stmt.bind(10, file.mModifiedDate); });
    checked(stmt, "insertStmt stmt error: execute failed", [&] { stmt.run(); });
}

// The device text is bound, not spliced into the statement: it comes from
// portal records.
void SyncCacheDownloadFiles::deleteFromPortalChangedFiles(const FileVersion& gvsn) {
    Lock writer(sWriterMutex);
    Lock staging(mStagingMutex);
    try {
        SqliteStatement remove(db(), "DELETE FROM portalChangedFiles where gvsn_device=?1 and gvsn_version=?2;");
        remove.bind(1, gvsn.device).bind(2, gvsn.version).run();
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to delete Portal changed file", e.code());
    }
}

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
