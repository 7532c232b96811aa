#include "libcloudBackup/syncCache/NotDownloadedFilesIterator.h"

#include "fileSync/CloudUtils.h"

NotDownloadedFilesIterator::NotDownloadedFilesIterator(long long folderId, SqliteStatement& statement,
                                                       boost::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "NotDownloadedFilesIterator") {}

bool NotDownloadedFilesIterator::nextImpl() {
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
    file.mModifiedDate = row.columnInt64(7);
    file.mDeleted = false;
    file.mFileInfo = FSUtils::FileInfo();
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mSize = static_cast<long long>(file.mFileInfo.size);
    return true;
}
