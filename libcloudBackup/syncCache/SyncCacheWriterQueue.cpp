// The download queue: queuing, taking out after a download, emptying a folder's.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// Returns true when a new entry was made and false when the GUID was already queued and its row
// was rewritten. The table allows one row for a GUID, whatever the folder.
bool SyncCacheWriter::insertFileToDownloadQueue(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                                const FileGuid& parentGuid, const std::string& name,
                                                const std::string& attr, long long modifiedDate, bool forceDownload) {
    // One hold covers the lookup, the choice of id and the write. Otherwise two threads could both
    // find the GUID missing, take two ids, and the later row would replace the earlier one.
    WriterLock lock(sWriterMutex);
    try {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Insert file to download queue GUID %s-%lld", guid.device.c_str(), guid.version);
        // Read on this connection: an entry queued earlier in the open
        // transaction keeps its id and is updated in place.
        long long queueId = 0;
        bool created = false;
        if (std::unique_ptr<DownloadQueueFile> queued = getQueuedRow(guid)) {
            queueId = queued->queueId;
        } else {
            // Incremented before use: after 41 the new entry gets 42. The number is used up even
            // if the write then fails, so ids may have gaps.
            queueId = ++mLastDownloadQueueId;
            created = true;
        }
        writeQueueRow(queueId, folderId, guid, gvsn, parentGuid, name, attr, modifiedDate, forceDownload);
        return created;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "insertFileToDownloadQueue: Failed to insert file: %s", e.what());
        throw;
    }
}

// Parameters 1 to 12 must match the order in the InsertDownloadQueueDB statement. Both the first
// queuing and the putting back in deleteFromDownloadQueue come through here, so a failure while
// putting back also carries the insertFileToDownloadQueue texts.
void SyncCacheWriter::writeQueueRow(long long queueId, long long folderId, const FileGuid& guid,
                                    const FileVersion& gvsn, const FileGuid& parentGuid, const std::string& name,
                                    const std::string& attr, long long modifiedDate, bool forceDownload) {
    LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertDownloadQueueDB);
    insert.bind(1, queueId, "insertFileToDownloadQueue stmt error: bind downloadQueueId failed");
    insert.bind(2, folderId, "insertFileToDownloadQueue stmt error: bind folder_id failed");
    insert.bind(3, guid.device, "insertFileToDownloadQueue stmt error: bind guid_device failed");
    insert.bind(4, guid.version, "insertFileToDownloadQueue stmt error: bind guid_version failed");
    insert.bind(5, gvsn.device, "insertFileToDownloadQueue stmt error: bind gvsn_device failed");
    insert.bind(6, gvsn.version, "insertFileToDownloadQueue stmt error: bind gvsn_version failed");
    insert.bind(7, parentGuid.device, "insertFileToDownloadQueue stmt error: bind parent guid_device failed");
    insert.bind(8, parentGuid.version, "insertFileToDownloadQueue stmt error: bind parent guid_version failed");
    insert.bind(9, name, "insertFileToDownloadQueue stmt error: bind name failed");
    insert.bind(10, attr, "insertFileToDownloadQueue stmt error: bind attr failed");
    insert.bind(11, modifiedDate, "insertFileToDownloadQueue stmt error: bind modified_date failed");
    insert.bind(12, forceDownload ? 1LL : 0LL, "insertFileToDownloadQueue stmt error: bind force_download failed");
    insert.step("mInsertDownloadQueueDB stmt error: execute failed");
}

// Gives null when the GUID is not queued; both callers rely on that to tell a new entry from a
// known one.
std::unique_ptr<DownloadQueueFile> SyncCacheWriter::getQueuedRow(const FileGuid& guid) {
    WriterLock lock(sWriterMutex);
    return mOwnReader->getDownloadQueueRow(guid);
}

// Returns true when the entry was taken out for good. False covers three cases: the cache is
// closing, nothing was queued for the GUID, or another version was queued and has been put back.
// With force the versions are not compared and the entry goes whatever it holds.
bool SyncCacheWriter::deleteFromDownloadQueue(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                              bool force) {
    WriterLock lock(sWriterMutex);
    if (getSyncCacheInfo()->getShouldClose()) {
        DlogFunc(DLOG_ERROR,
                 "deleteFromDownloadQueue: avoid deleting file from download queue when db was closed");
        return false;
    }
    // Read on this connection: inside the results' transaction it takes no
    // second read lock, and it sees a newer version queued in that same
    // transaction.
    const std::unique_ptr<DownloadQueueFile> queued = getQueuedRow(guid);
    if (!queued) return false;
    // Delete and putting back form one unit: the commit is reached after both have succeeded, so a
    // failure between them does not commit the loss of the newer version.
    SyncCacheTransaction transaction(*this);
    bool removed = true;
    try {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Remove file from download queue GUID %s-%lld", guid.device.c_str(), guid.version);
        {
            // The inner block ends this query before writeQueueRow starts its own.
            LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteFromDownloadQueue);
            remove.bind(1, guid.device, "DeleteFromDownloadQueue stmt error: bind guid_device failed");
            remove.bind(2, guid.version, "DeleteFromDownloadQueue stmt error: bind guid_version failed");
            remove.step("DeleteFromDownloadQueue stmt error: execute failed");
        }
        // A newer version was queued while the fetched one came down: it
        // goes back under the id it was queued with, keeping its place.
        if (!force && (queued->mGvsn.device != gvsn.device || queued->mGvsn.version != gvsn.version)) {
            // The values come from the copy read before the delete, except the folder id, which is
            // the caller's.
            writeQueueRow(queued->queueId, folderId, queued->mGuid, queued->mGvsn, queued->parentGuid, queued->mName,
                          queued->mAttributes, queued->mModifiedDate, queued->forceDownload);
            removed = false;
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to delete file from download queue %s/%s. error: %s", queued->mPath.c_str(),
                 queued->mName.c_str(), e.what());
        throw;
    }
    transaction.commit();
    return removed;
}

// The statement is built for this call instead of being taken from the WriterStmt set. The delete
// trigger fires for each row, so emptying a queue of three brings the folder's download counter
// down by three; deleteFolderFromSync therefore calls this before it drops the counter row.
void SyncCacheWriter::deleteAllFilesInFolderFromDownloadQueue(long long folderId) {
    WriterLock lock(sWriterMutex);
    std::unique_ptr<SqliteStatement> remove;
    try {
        remove = std::make_unique<SqliteStatement>(db(), "delete from downloadQueue where folder_id=?1;");
    } catch (const SqliteException& e) {
        // The SQLite code is carried over, so callers see a SyncCacheException with the original
        // cause.
        throw SyncCacheException("Failed to create deleteAllFilesInFolderFromDownloadQueue command", e.code());
    }
    checked(*remove, "deleteAllFilesInFolderFromDownloadQueue error: bind folderID failed",
            [&] { remove->bind(1, folderId); });
    checked(*remove, "deleteAllFilesInFolderFromDownloadQueue stmt error: execute failed", [&] { remove->run(); });
}
