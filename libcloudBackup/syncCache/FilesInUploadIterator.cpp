/*
 * Turns each row of the query into the current CloudFile, taking the folder id from the row itself
 * because one walk crosses folders.
 */
#include "libcloudBackup/syncCache/FilesInUploadIterator.h"

FilesInUploadIterator::FilesInUploadIterator(long long folderId, SqliteStatement& statement,
                                             std::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "FilesInUploadIterator") {}

bool FilesInUploadIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    setFolderId(row.columnInt64(0));
    CloudFile& file = *mFile;
    // A GUID and a GVSN fill two columns each, hence the starts at 1 and 3.
    file.mGuid = FileGuid::readColumns(row, 1);
    file.mGvsn = FileGuid::readColumns(row, 3);
    file.mPath = row.columnText(5);
    file.mName = row.columnText(6);
    return true;
}
