#pragma once
// Steps a bound statement over file rows (GUID, GVSN, path, name,
// attributes, deleted, modification date and, when selected, the sync
// status) into the current CloudFile. The caller has bound the statement
// and locked the owner's mutex once; the iterator keeps that lock level and
// releases it when destroyed, so it must go before the connection. A
// statement of the connection's table is only reset at the end; a one-off
// one is owned and finalized. A failed step goes to the connection's
// handleError and raises.
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/SyncCacheBaseCloudFilesIterator.h"

#include <boost/thread/recursive_mutex.hpp>

#include <memory>

class SyncCacheBase;

class FilesIterator : public SyncCacheBaseCloudFilesIterator {
public:
    // A statement of the connection's table.
    FilesIterator(long long folderId, SqliteStatement& statement, boost::recursive_mutex* mutex,
                  SyncCacheBase& connection);
    // A one-off statement, finalized at the end.
    FilesIterator(long long folderId, std::unique_ptr<SqliteStatement> statement, boost::recursive_mutex* mutex,
                  SyncCacheBase& connection);
    ~FilesIterator() override;

    bool nextImpl() override;
    long long getFolderId() const { return mFolderId; }

private:
    long long mFolderId;
    std::unique_ptr<SqliteStatement> mOwned;
    SqliteStatement& mStatement;
    boost::recursive_mutex* mMutex;
    SyncCacheBase& mConnection;
};
