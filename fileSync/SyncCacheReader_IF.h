#pragma once
// The sync cache look-ups the upload sender and the download side need; the
// sync cache reader implements them. Each caller owns a reader of its own.
#include "fileSync/DownloadQueueFile.h"

#include <memory>
#include <string>

class CloudFile;

class SyncCacheReader_IF {
public:
    virtual ~SyncCacheReader_IF() = default;
    // False when the cache has no such file; value: its synced status.
    virtual bool getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                          int& value) = 0;
    // The queued download at offset (0: the oldest entry), or null. localFile
    // receives the cache's row of the file when it has one; the entry's
    // mIsNew says whether it has none.
    virtual std::unique_ptr<DownloadQueueFile> getNextFileToDownload(long long offset, CloudFile& localFile) = 0;
};
