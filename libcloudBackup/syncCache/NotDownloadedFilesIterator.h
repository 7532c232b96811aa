#pragma once
// Live files of a folder path that have no local copy yet: each row sets
// the file's GUID, GVSN, path, name, attributes (parsed, with the size) and
// modification date. Lock and statement as SyncCacheStatementIterator says.
#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

class NotDownloadedFilesIterator : public SyncCacheStatementIterator {
public:
    NotDownloadedFilesIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                               SyncCacheBase& connection);
    bool nextImpl() override;
};
