#include "libcloudBackup/syncCache/FilesIterator.h"

#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"

FilesIterator::FilesIterator(long long folderId, SqliteStatement& statement, boost::recursive_mutex* mutex,
                             SyncCacheBase& connection)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mStatement(statement),
      mMutex(mutex),
      mConnection(connection) {}

FilesIterator::FilesIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                             boost::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mOwned(std::move(statement)),
      mStatement(*mOwned),
      mMutex(mutex),
      mConnection(connection) {}

FilesIterator::~FilesIterator() {
    mStatement.reset();
    mOwned.reset();
    if (mMutex) mMutex->unlock();
}

bool FilesIterator::nextImpl() {
    if (!mConnection.checked(mStatement, "FilesIterator stmt error: execute failed", [&] { return mStatement.step(); }))
        return false;
    CloudFile& file = *mFile;
    file.mGuidDevice = mStatement.columnText(0);
    file.mGuidVersion = mStatement.columnInt64(1);
    file.mGvsnDevice = mStatement.columnText(2);
    file.mGvsnVersion = mStatement.columnInt64(3);
    file.mPath = mStatement.columnText(4);
    file.mName = mStatement.columnText(5);
    file.mAttributes = mStatement.columnText(6);
    file.mFileInfo = FSUtils::FileInfo();
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mDeleted = mStatement.columnText(7) == "true";
    file.mModifiedDate = mStatement.columnInt64(8);
    file.mSyncStatus =
        mStatement.columnCount() > 9 ? static_cast<eFileSyncStatus>(mStatement.columnInt(9)) : FILE_SYNC_PENDING;
    file.mSize = static_cast<long long>(file.mFileInfo.size);
    return true;
}
