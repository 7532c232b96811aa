#include "libcloudBackup/syncTransfer/DownloadQueueCursor.h"

#include "fileSync/SyncCacheReader_IF.h"

#include <algorithm>

std::unique_ptr<DownloadQueueFile> DownloadQueueCursor::takeNext(SyncCacheReader_IF& reader, CloudFile& localFile) {
    const long long after = mRescan ? 0 : mLastTakenId;
    std::unique_ptr<DownloadQueueFile> row = reader.getNextFileToDownload(after, mInFlight, localFile);
    // Nothing past the cursor: a row below it may have come back in a way
    // no one announced, so the queue is looked over once from its start.
    if (!row && after > 0) row = reader.getNextFileToDownload(0, mInFlight, localFile);
    if (!row) {
        mRescan = false;
        return nullptr;
    }
    // A row found below the cursor may not be the last one that came back.
    mRescan = row->queueId < mLastTakenId;
    mLastTakenId = std::max(mLastTakenId, row->queueId);
    mInFlight.insert(row->mGuid);
    return row;
}

void DownloadQueueCursor::removed(const FileGuid& guid) { mInFlight.erase(guid); }

void DownloadQueueCursor::ended(const FileGuid& guid) {
    if (mInFlight.erase(guid) != 0) mRescan = true;
}

void DownloadQueueCursor::clear() {
    mInFlight.clear();
    mLastTakenId = 0;
    mRescan = false;
}
