#include "libcloudBackup/syncCache/FilesInUploadIterator.h"

FilesInUploadIterator::FilesInUploadIterator(long long folderId, SqliteStatement& statement,
                                             boost::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "FilesInUploadIterator") {}

bool FilesInUploadIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    setFolderId(row.columnInt64(0));
    CloudFile& file = *mFile;
    file.mGuidDevice = row.columnText(1);
    file.mGuidVersion = row.columnInt64(2);
    file.mGvsnDevice = row.columnText(3);
    file.mGvsnVersion = row.columnInt64(4);
    file.mPath = row.columnText(5);
    file.mName = row.columnText(6);
    return true;
}
