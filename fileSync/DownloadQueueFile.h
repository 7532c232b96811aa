#pragma once
// One download-queue entry as the sync cache reader hands it out: the
// queued file's record plus where it goes (its folder and the GUID of the
// folder that holds it), its place in the queue and whether it must be
// fetched even when a local copy looks current. A plain value, owned by
// whoever asked for it.
#include "fileSync/CloudFile.h"

#include <string>

class DownloadQueueFile : public CloudFile {
public:
    long long folderId = 0;
    // Empty device: the file lies at the top of the synced folder.
    FileGuid parentGuid;
    // The parent is the top or has a row in the cache (deleted ones count).
    bool parentFound = false;
    long long queueId = 0;
    bool forceDownload = false;
};
