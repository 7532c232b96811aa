/*
 * Adds the deleted flag, the date and the optional sync status to the columns that readFileColumns
 * takes, so one class serves queries with and without a status.
 */
#include "libcloudBackup/syncCache/FilesIterator.h"

FilesIterator::FilesIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                             SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "FilesIterator") {}

FilesIterator::FilesIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                             std::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, std::move(statement), mutex, connection, "FilesIterator") {}

bool FilesIterator::nextImpl() {
    if (!step()) return false;
    readFileColumns();
    const SqliteStatement& row = statement();
    CloudFile& file = *mFile;
    // The flag is stored as text, and only the exact word "true" marks a deleted row.
    file.mDeleted = row.columnText(7) == "true";
    file.mModifiedDate = row.columnInt64(8);
    // Index 9 is the tenth column; a query that selects nine reports FILE_SYNC_PENDING.
    file.mSyncStatus = row.columnCount() > 9 ? static_cast<eFileSyncStatus>(row.columnInt(9)) : FILE_SYNC_PENDING;
    return true;
}
