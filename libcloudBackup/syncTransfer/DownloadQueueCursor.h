#pragma once
// The download-queue rows handed to downloads and not yet ended, and where
// the next look for a row begins. Rows are queued under rising ids and keep
// their id when re-queued, so every row up to the last one handed out is in
// flight or gone, unless a download ended leaving its row queued (a failure,
// a newer version queued meanwhile, a rolled-back removal): such a row is
// taken again before any later one. Not thread-safe: the download task calls
// it under its queue lock.
#include "fileSync/DownloadQueueFile.h"
#include "fileSync/FileGuid.h"

#include <cstddef>
#include <memory>
#include <set>

class CloudFile;
class SyncCacheReader_IF;

class DownloadQueueCursor {
public:
    // The oldest queued row not in flight, now in flight, or null.
    std::unique_ptr<DownloadQueueFile> takeNext(SyncCacheReader_IF& reader, CloudFile& localFile);
    // The file's row left the queue for good.
    void removed(const FileGuid& guid);
    // The file's download ended; its row may still be queued.
    void ended(const FileGuid& guid);
    // Rows may be queued again whose downloads ended unannounced.
    void rescan() { mRescan = true; }
    void clear();
    size_t inFlight() const { return mInFlight.size(); }

private:
    std::set<FileGuid, GuidComp> mInFlight;
    long long mLastTakenId = 0;
    bool mRescan = false;
};
