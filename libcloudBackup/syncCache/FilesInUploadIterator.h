#pragma once
// The pending uploads of every folder of a cache, folder by folder: each
// row sets the iterator's folder id (-1 before the first) and the file's
// GUID, GVSN, path and name. Lock and statement as
// SyncCacheStatementIterator says.
#include "libcloudBackup/syncCache/SyncCacheStatementIterator.h"

class FilesInUploadIterator : public SyncCacheStatementIterator {
public:
    FilesInUploadIterator(long long folderId, SqliteStatement& statement, std::recursive_mutex* mutex,
                          SyncCacheBase& connection);
    bool nextImpl() override;
};
