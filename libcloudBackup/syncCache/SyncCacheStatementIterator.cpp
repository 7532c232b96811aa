/*
 * Steps through the rows of one bound statement and turns their columns into the current
 * CloudFile. Both constructors end in the same state, a reference to the statement, and differ
 * only in whether mOwned keeps it alive. Derived iterators call step() and, after it returned
 * true, readFileColumns().
 */
#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

#include "fileSync/CloudUtils.h"

#include "libcloudBackup/syncCache/SyncCacheBase.h"

SyncCacheStatementIterator::SyncCacheStatementIterator(long long folderId, SqliteStatement& statement,
                                                       std::recursive_mutex* mutex, SyncCacheBase& connection,
                                                       const char* name)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mStatement(statement),
      mConnection(connection),
      mStepFailure(std::string(name) + " stmt error: execute failed"),
      mMutex(mutex) {}

// mOwned is declared before mStatement and so initialized first; swapping the members would bind
// the reference through an empty pointer.
SyncCacheStatementIterator::SyncCacheStatementIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                                                       std::recursive_mutex* mutex, SyncCacheBase& connection,
                                                       const char* name)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mOwned(std::move(statement)),
      mStatement(*mOwned),
      mConnection(connection),
      mStepFailure(std::string(name) + " stmt error: execute failed"),
      mMutex(mutex) {}

SyncCacheStatementIterator::~SyncCacheStatementIterator() {
    // The reset must precede the release of mOwned, to which the reference may point, and the
    // unlock must come last so that no other thread meets a statement still in use.
    mStatement.reset();
    mOwned.reset();
    if (mMutex) mMutex->unlock();
}

bool SyncCacheStatementIterator::step() {
    // SQLite would start the statement over when stepped after its end.
    if (mDone) return false;
    mDone = !mConnection.checked(mStatement, mStepFailure, [&] { return mStatement.step(); });
    return !mDone;
}

void SyncCacheStatementIterator::readFileColumns() {
    const SqliteStatement& row = mStatement;
    CloudFile& file = *mFile;
    file.mGuid = FileGuid::readColumns(row, 0);
    file.mGvsn = FileGuid::readColumns(row, 2);
    file.mPath = row.columnText(4);
    file.mName = row.columnText(5);
    file.mAttributes = row.columnText(6);
    // Cleared first, so that nothing from the previous row remains.
    file.mFileInfo = FSUtils::FileInfo();
    CloudUtils::toStruct(file.mAttributes, file.mFileInfo);
    file.mSize = static_cast<long long>(file.mFileInfo.size);
}
