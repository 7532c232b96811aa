#pragma once
// Lets a running download ask the download queue whether its file was
// deleted, renamed or moved while it came down. Reads only committed rows,
// on the reader it was given (borrowed; must outlive the handler), under
// that reader's lock; never takes the writer lock.
#include "fileSync/ChangedFileHandler.h"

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
    SyncCacheReader* mReader;
};
