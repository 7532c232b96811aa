#pragma once
// Steps a bound statement over file rows (GUID, GVSN, path, name,
// attributes, deleted, modification date and, when selected, the sync
// status) into the current CloudFile. Lock, statement and failure handling
// as SyncCacheStatementIterator says.
#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

class FilesIterator : public SyncCacheStatementIterator {
public:
    // A statement of the connection's table.
    FilesIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                  SyncCacheBase& connection);
    // A one-off statement, finalized at the end.
    FilesIterator(long long folderId, std::unique_ptr<SqliteStatement> statement, std::recursive_mutex* mutex,
                  SyncCacheBase& connection);

    bool nextImpl() override;
};
