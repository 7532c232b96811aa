#pragma once
// Where the end of a file's upload is told, the same for each of its parts
// and for its commit. Borrows the cache and the callback, which outlive the
// upload; shares the statistics.
#include "fileSync/FileSyncStatistics.h"

#include <boost/shared_ptr.hpp>

class CloudCache;
class SyncProgCallback;

struct UploadReporting {
    CloudCache* cache = nullptr;
    boost::shared_ptr<FileSyncStatistics> statistics;
    SyncProgCallback* callback = nullptr;
    // Whether the file's end reaches the callback and the sync cache.
    bool report = false;
};
