#pragma once
// The sync cache look-ups the upload sender and the download side need; the
// sync cache reader implements them. Each caller owns a reader of its own.
#include "fileSync/DownloadQueueFile.h"
#include "fileSync/FileGuid.h"

#include <memory>
#include <set>
#include <string>

class CloudFile;

class SyncCacheReader_IF {
public:
    virtual ~SyncCacheReader_IF() = default;
    // False when the cache has no such file; value: its synced status.
    virtual bool getFileSyncedValueByName(long long folderId, const std::string& path, const std::string& name,
                                          int& value) = 0;
    // The oldest queued download with an id above afterId whose GUID is not
    // in skipped, or null: one pass from afterId on, so the downloads in
    // flight cost a row each, not a query each. localFile receives the
    // cache's row of the file when it has one; the entry's mIsNew says
    // whether it has none.
    virtual std::unique_ptr<DownloadQueueFile> getNextFileToDownload(long long afterId,
                                                                     const std::set<FileGuid, GuidComp>& skipped,
                                                                     CloudFile& localFile) = 0;
};
