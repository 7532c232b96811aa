#include "libcloudBackup/syncCache/FilesIterator.h"

#include "fileSync/CloudUtils.h"

FilesIterator::FilesIterator(long long folderId, SqliteStatement& statement, boost::recursive_mutex* mutex,
                             SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "FilesIterator") {}

FilesIterator::FilesIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                             boost::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, std::move(statement), mutex, connection, "FilesIterator") {}

bool FilesIterator::nextImpl() {
    if (!step()) return false;
    const SqliteStatement& row = statement();
    CloudFile& file = *mFile;
    file.mGuidDevice = row.columnText(0);
    file.mGuidVersion = row.columnInt64(1);
    file.mGvsnDevice = row.columnText(2);
    file.mGvsnVersion = row.columnInt64(3);
    file.mPath = row.columnText(4);
    file.mName = row.columnText(5);
    file.mAttributes = row.columnText(6);
    file.mFileInfo = FSUtils::FileInfo();
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mDeleted = row.columnText(7) == "true";
    file.mModifiedDate = row.columnInt64(8);
    file.mSyncStatus = row.columnCount() > 9 ? static_cast<eFileSyncStatus>(row.columnInt(9)) : FILE_SYNC_PENDING;
    file.mSize = static_cast<long long>(file.mFileInfo.size);
    return true;
}
