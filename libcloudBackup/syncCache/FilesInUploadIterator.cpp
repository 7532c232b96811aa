#include "libcloudBackup/syncCache/FilesInUploadIterator.h"

FilesInUploadIterator::FilesInUploadIterator(long long folderId, SqliteStatement& statement,
                                             boost::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "FilesInUploadIterator") {}

bool FilesInUploadIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    setFolderId(row.columnInt64(0));
    CloudFile& file = *mFile;
    file.mGuid.device = row.columnText(1);
    file.mGuid.version = row.columnInt64(2);
    file.mGvsn.device = row.columnText(3);
    file.mGvsn.version = row.columnInt64(4);
    file.mPath = row.columnText(5);
    file.mName = row.columnText(6);
    return true;
}
