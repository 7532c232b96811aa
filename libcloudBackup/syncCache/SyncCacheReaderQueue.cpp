/*
 * Reads the download queue and several small folder tables from the sync cache. A queue row is
 * first copied into a DownloadQueueFile, then given its path by looking up its parent, and for the
 * next download also compared with the local file record. These lookups run further queries, so
 * the row is copied out before they start. The folder readers share readWholeTable, which passes
 * each row to a callback and stops early when the cache is closing.
 */
#include "common/Dlog.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"

namespace {

// Copies the columns shared by both queue statements, whose order must match these indexes; each
// FileGuid takes two, hence the steps from 1 to 3 to 5 to 7. The path, parentFound, size and
// mIsNew do not come from the row and are left to the callers.
std::unique_ptr<DownloadQueueFile> queueRowValues(const SqliteStatement& row) {
    auto entry = std::make_unique<DownloadQueueFile>();
    entry->folderId = row.columnInt64(0);
    entry->mGuid = FileGuid::readColumns(row, 1);
    entry->mGvsn = FileGuid::readColumns(row, 3);
    entry->parentGuid = FileGuid::readColumns(row, 5);
    entry->mName = row.columnText(7);
    entry->mAttributes = row.columnText(8);
    entry->mModifiedDate = row.columnInt64(9);
    entry->queueId = row.columnInt64(10);
    entry->forceDownload = row.columnInt64(11) != 0;
    entry->mDeleted = false;
    return entry;
}

// The entry's path is its parent's full name; a root entry has no parent
// to find.
void placeUnderParent(SyncCacheReader& reader, DownloadQueueFile& entry) {
    if (entry.parentGuid.device.empty()) {
        entry.parentFound = true;
        return;
    }
    CloudFile parent;
    // A missing parent is not an error: parentFound becomes false, mPath is not assigned, and the
    // entry is still returned.
    entry.parentFound = reader.getLocalFile(entry.folderId, entry.parentGuid, parent);
    if (entry.parentFound) entry.mPath = parent.getFileFullName();
}

}  // namespace

std::unique_ptr<DownloadQueueFile> SyncCacheReader::getNextDownloadFile(const SqliteStatement& row) {
    // getNextFileToDownload calls this while its own query on the same mutex is in scope, which
    // works because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    std::unique_ptr<DownloadQueueFile> entry = queueRowValues(row);
    placeUnderParent(*this, *entry);
    return entry;
}

std::unique_ptr<DownloadQueueFile> SyncCacheReader::getNextFileToDownload(long long afterId,
                                                                         const std::set<FileGuid, GuidComp>& skipped,
                                                                         CloudFile& localFile) {
    // Declared before the first read and kept until return, so it spans the queue, parent and
    // local file lookups.
    ReadSnapshot snapshot(*this);
    std::unique_ptr<DownloadQueueFile> entry;
    {
        LockedQuery query(*this, mReaderMutex, ReaderStmt::GetNextFileToDownload);
        query.bind(1, afterId, "mGetNextFileToDownload stmt error: bind id failed");
        // Steps past entries whose guid is in skipped. With queued guids A, B, C and skipped
        // holding A and B, the third step stops at C. When the rows run out, the result is null
        // and localFile has not been touched.
        do {
            if (!query.step("mGetNextFileToDownload error: execute failed")) return nullptr;
        } while (skipped.count(FileGuid::readColumns(query.row(), 1)) != 0);
        entry = getNextDownloadFile(query.row());
    }
    // The attributes must be unpacked first, because the size below is taken from mFileInfo.
    CloudUtils::toStruct(entry->mAttributes, entry->mFileInfo);
    // The size the download side checks against free disk space.
    entry->mSize = static_cast<long long>(entry->mFileInfo.size);
    // A live record with the same guid means the file is not new. If there is none, or it is
    // marked deleted, the lookup is repeated by path and name, and the entry counts as new only if
    // that finds nothing too. The second lookup needs the mPath set from the parent earlier.
    if (getLocalFile(entry->folderId, entry->mGuid, localFile) && !localFile.mDeleted)
        entry->mIsNew = false;
    else
        entry->mIsNew = !getLocalFile(entry->folderId, entry->mPath, entry->mName, localFile);
    return entry;
}

// Finds one queue entry by guid, or returns null if it is not queued. Unlike
// getNextFileToDownload, it does not unpack the attributes or set mSize and mIsNew.
std::unique_ptr<DownloadQueueFile> SyncCacheReader::getFileFromDownloadQueue(const FileGuid& guid) {
    ReadSnapshot snapshot(*this);
    std::unique_ptr<DownloadQueueFile> entry = getDownloadQueueRow(guid);
    if (entry) placeUnderParent(*this, *entry);
    return entry;
}

// Kept separate so that its query goes out of scope before the caller looks up the parent.
std::unique_ptr<DownloadQueueFile> SyncCacheReader::getDownloadQueueRow(const FileGuid& guid) {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetFileFromDownloadQueue);
    query.bind(1, guid.device, "mGetFileFromDownloadQueue stmt error: bind guid_device failed");
    query.bind(2, guid.version, "mGetFileFromDownloadQueue stmt error: bind guid_version failed");
    if (!query.step("mGetFileFromDownloadQueue error: execute failed")) return nullptr;
    return queueRowValues(query.row());
}

long long SyncCacheReader::getMaxIdInDownloadQueue() {
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    std::unique_ptr<SqliteStatement> query;
    try {
        query = std::make_unique<SqliteStatement>(db(), "SELECT MAX(id) FROM downloadQueue;");
    } catch (const SqliteException& e) {
        throw SyncCacheException("getMaxIdInDownloadQueue failed (prepare)", e.code());
    }
    try {
        // MAX over an empty table still returns one row, holding NULL, which SQLite converts to
        // the integer 0. An empty queue therefore gives 0.
        if (query->step()) return query->columnInt64(0);
        return 0;
    } catch (const SqliteException& e) {
        DlogFunc(DLOG_ERROR, "getMaxIdInDownloadQueue error: execute failed with rc %d (reason=%s)", e.code(),
                 e.reason().c_str());
        throw SyncCacheException("getMaxIdInDownloadQueue error: execute failed", e.code());
    }
}

// Returns true once the rows are exhausted and false if closing stopped the read; rows already
// passed to addRow stay with the caller.
template <class AddRow>
bool SyncCacheReader::readWholeTable(int statementId, const char* failure, AddRow addRow) {
    LockedQuery query(*this, mReaderMutex, statementId);
    while (!getSyncCacheInfo()->getShouldClose()) {
        if (!query.step(failure)) return true;
        addRow(query.row());
    }
    return false;
}

void SyncCacheReader::getAllActiveFolderIdsFromDB(std::set<long long>& folderIds) {
    // Ids are added without clearing the set, so whatever the caller had in it remains.
    readWholeTable(ReaderStmt::GetAllActiveFolders, "mGetAllActiveFolderIds error: execute failed",
                   [&](const SqliteStatement& row) { folderIds.insert(row.columnInt64(0)); });
}

void SyncCacheReader::getAllDeletedFolderIdsFromDB(std::set<long long>& folderIds) {
    readWholeTable(ReaderStmt::GetFoldersToDelete, "mGetAllDeletedFolderIds error: execute failed",
                   [&](const SqliteStatement& row) { folderIds.insert(row.columnInt64(0)); });
}

void SyncCacheReader::getPopulatePathsFromDB(std::vector<PopulatePath>& paths) {
    readWholeTable(ReaderStmt::GetPopulatePath, "getPopulatePathsFromDB error: execute failed",
                   [&](const SqliteStatement& row) {
                       // Columns 2 and 3 form the guid. Being a vector, paths keeps row order and
                       // any duplicates.
                       paths.push_back(PopulatePath{row.columnInt64(0), row.columnText(1), FileGuid::readColumns(row, 2)});
                   });
}

// A false result means the cache began closing, so folders may be incomplete.
bool SyncCacheReader::getPinnedFolders(std::set<PinnedSubFolder>& folders) {
    return readWholeTable(ReaderStmt::GetPinnedFolders, "getPinnedFolders error: execute failed",
                          [&](const SqliteStatement& row) {
                              folders.insert(PinnedSubFolder{row.columnInt64(0), row.columnText(1), true});
                          });
}

long long SyncCacheReader::getPinningVersion() {
    LockedQuery query(*this, mReaderMutex, ReaderStmt::GetPinningVersion);
    // Gives -1 when the statement returns no row.
    return query.step("getPinningVersion error: execute failed") ? query.row().columnInt64(0) : -1;
}
