#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

#include "libcloudBackup/syncCache/SyncCacheBase.h"

SyncCacheStatementIterator::SyncCacheStatementIterator(long long folderId, SqliteStatement& statement,
                                                       boost::recursive_mutex* mutex, SyncCacheBase& connection,
                                                       const char* name)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mStatement(statement),
      mConnection(connection),
      mStepFailure(std::string(name) + " stmt error: execute failed"),
      mMutex(mutex) {}

SyncCacheStatementIterator::SyncCacheStatementIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                                                       boost::recursive_mutex* mutex, SyncCacheBase& connection,
                                                       const char* name)
    : SyncCacheBaseCloudFilesIterator(*connection.getSyncCacheInfo()),
      mFolderId(folderId),
      mOwned(std::move(statement)),
      mStatement(*mOwned),
      mConnection(connection),
      mStepFailure(std::string(name) + " stmt error: execute failed"),
      mMutex(mutex) {}

SyncCacheStatementIterator::~SyncCacheStatementIterator() {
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
