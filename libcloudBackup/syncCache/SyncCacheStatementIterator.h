#pragma once
// The frame of the iterators over one bound statement of a sync cache
// connection: steps it (a failed step goes to the connection's handleError
// and raises), stays at the end once the rows ran out, and when destroyed
// resets the statement (finalizing a one-off one it owns) and unlocks the
// owner's mutex once. The caller has bound the statement and locked the
// mutex once for the iterator; the iterator must go before the connection
// and on the thread that created it.
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheBaseCloudFilesIterator.h"

#include <memory>
#include <mutex>
#include <string>

class SyncCacheBase;

class SyncCacheStatementIterator : public SyncCacheBaseCloudFilesIterator {
public:
    ~SyncCacheStatementIterator() override;

    long long getFolderId() const { return mFolderId; }

protected:
    // A statement of the connection's table, reset at the end; mutex may be
    // null (nothing to unlock).
    SyncCacheStatementIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                               SyncCacheBase& connection, const char* name);
    // A one-off statement, finalized at the end.
    SyncCacheStatementIterator(long long folderId, std::unique_ptr<SqliteStatement> statement,
                               std::recursive_mutex* mutex, SyncCacheBase& connection, const char* name);

    // True with a row in statement(); false for good after the last one.
    bool step();
    SqliteStatement& statement() { return mStatement; }
    // Columns 0-6 of a file row (GUID, GVSN, path, name, attributes) into
    // *mFile, with its parsed attributes and size.
    void readFileColumns();
    void setFolderId(long long folderId) { mFolderId = folderId; }

private:
    long long mFolderId;
    std::unique_ptr<SqliteStatement> mOwned;
    SqliteStatement& mStatement;
    SyncCacheBase& mConnection;
    const std::string mStepFailure;
    bool mDone = false;
    std::recursive_mutex* mMutex;
};
