#pragma once
// Lets a running download ask the download queue whether its file was
// deleted, renamed or moved while it came down. Reads only committed rows,
// on the reader it was given (borrowed; must outlive the handler), under
// that reader's lock; never takes the writer lock. One download's thread at
// a time.
#include "fileSync/ChangedFileHandler.h"
#include "fileSync/DownloadQueueFile.h"

#include <memory>

class SyncCacheReader;

class FileChangedDuringDownloadHandler : public ChangedFileHandler {
public:
    explicit FileChangedDuringDownloadHandler(SyncCacheReader* reader) : mReader(reader) {}

    // True when the queue no longer holds the file's GUID.
    bool isFileDeleted(const CloudFile& cloudFile) override;
    // True when the queued entry's path or name differ: the record then
    // takes the entry's identity, versions, place, attributes and date.
    // Exception "Parent folder was not updated yet" when the entry's parent
    // has no row yet.
    bool isFileRenamed(CloudFile& cloudFile) override;

private:
    // The end of a download asks isFileDeleted and then isFileRenamed of the
    // same file: the second answer comes from the row the first one read.
    std::unique_ptr<DownloadQueueFile> queuedRow(const CloudFile& cloudFile);

    SyncCacheReader* mReader;
    std::unique_ptr<DownloadQueueFile> mLastRead;
    FileGuid mLastReadGuid;
    bool mLastReadValid = false;
};
