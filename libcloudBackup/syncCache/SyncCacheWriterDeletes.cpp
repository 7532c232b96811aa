// Tombstones (a deletion is a version of its own) and removals of rows.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <ctime>
#include <utility>
#include <vector>

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;

// Supplies the modification date for the marking statements, so a tombstone carries the moment it
// was marked, not the time of the item's own last change.
long long nowSeconds() { return static_cast<long long>(rs_calendar_time()); }
}  // namespace

// Draws the tombstone's version itself and returns it. The number comes back whether or not a row
// stood at the path and name, so it is no proof that something was marked.
long long SyncCacheWriter::setFileDeleted(long long folderId, const std::string& path, const std::string& name,
                                          eFileSyncStatus status) {
    // Held from drawing the number until the row is marked, so no other writer can record a later
    // version in between.
    WriterLock lock(sWriterMutex);
    const std::string device = getDeviceUuid();
    const long long version = getAndSetNextMaxVersionNumber();
    setFileDeleted(folderId, path, name, FileGuid(device, version), status);
    return version;
}

// Marks by place, under a version the caller chose. Parameters 1 to 4 are the new values and 5 to
// 7 pick the row; markDeleted keeps the same order with a device and a number as the key.
void SyncCacheWriter::setFileDeleted(long long folderId, const std::string& path, const std::string& name,
                                     const FileVersion& gvsn, eFileSyncStatus status) {
    LockedQuery mark(*this, sWriterMutex, WriterStmt::SetFileDeletedUsingPath);
    mark.bind(1, gvsn.device, "SetFileDeletedUsingPath stmt error: bind gvsn_device failed");
    mark.bind(2, gvsn.version, "SetFileDeletedUsingPath stmt error: bind gvsn_version failed");
    mark.bind(3, nowSeconds(), "SetFileDeletedUsingPath stmt error: bind modified_date failed");
    mark.bind(4, static_cast<long long>(status), "SetFileDeletedUsingPath stmt error: bind synced failed");
    mark.bind(5, folderId, "SetFileDeletedUsingPath stmt error: bind folder_id failed");
    mark.bind(6, path, ("SetFileDeletedUsingPath stmt error: bind path failed. path = " + path).c_str());
    mark.bind(7, name, ("SetFileDeletedUsingPath stmt error: bind name failed. name = " + name).c_str());
    mark.step("SetFileDeletedUsingPath stmt error: execute failed");
}

// Marks the contents of a directory, each row under a version of its own. The directory's own row
// is a separate step, which deleteFolder takes after this one.
void SyncCacheWriter::setFileDeletedRecursive(long long folderId, const std::string& directoryFullPath,
                                              eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    const bool trace = gDLevel & DBG_BACKUP;
    if (trace)
        DlogFunc(DLOG_DEBUG, "Start deleting directory %s in folder %lld", directoryFullPath.c_str(), folderId);
    // An empty path means the whole sync folder. That query gets the folder id alone, because the
    // helper binds its second parameter only for a path that is not empty.
    if (directoryFullPath.empty()) {
        setFileDeletedRecursiveImpl(getStmtFromMap(WriterStmt::GetAllFilesRecursiveOrderByPath), folderId, "",
                                    status);
    } else {
        setFileDeletedRecursiveImpl(getStmtFromMap(WriterStmt::GetFilesInFolderRecursive), folderId,
                                    directoryFullPath, status);
        // The second query starts after the first one's rows have been marked, and is given the
        // same path.
        setFileDeletedRecursiveImpl(getStmtFromMap(WriterStmt::GetFilesInFolder), folderId, directoryFullPath,
                                    status);
    }
    if (trace)
        DlogFunc(DLOG_DEBUG, "Finish deleting directory %s in folder %lld", directoryFullPath.c_str(), folderId);
}

// Expects a query that returns the path in column 0 and the name in column 1.
void SyncCacheWriter::setFileDeletedRecursiveImpl(SqliteStatement& query, long long folderId, const std::string& path,
                                                  eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    // The statement comes from the shared map and may have been left in the middle of a run by an
    // exception; SQLite refuses new bindings until it is reset.
    resetStatement(query);
    checked(query, "setFileDeletedRecursiveImpl error: bind folder_id failed", [&] { query.bind(1, folderId); });
    if (!path.empty())
        checked(query, "setFileDeletedRecursiveImpl error: bind path failed", [&] { query.bind(2, path); });
    // The pairs are read first: marking a row while the query still walks
    // the index that holds it would leave it to SQLite whether the walk
    // meets that row again.
    std::vector<std::pair<std::string, std::string>> rows;
    // The closing flag is tested before each step, so a shutdown need not wait for a large
    // directory to be read. A list cut short here is not taken for a complete one, since the check
    // at the end throws.
    while (!getSyncCacheInfo()->getShouldClose() &&
           checked(query, "setFileDeletedRecursiveImpl error: execute failed", [&] { return query.step(); }))
        rows.emplace_back(query.columnText(0), query.columnText(1));
    // Ends the read before the first row is changed, so the query holds no open cursor during the
    // updates.
    resetStatement(query);
    for (const auto& row : rows) {
        if (getSyncCacheInfo()->getShouldClose()) break;
        setFileDeleted(folderId, row.first, row.second, status);
    }
    // Leaving by exception tells the caller the deletion is incomplete. Within deleteFolder it
    // also skips the commit, so the rows marked so far are rolled back.
    if (getSyncCacheInfo()->getShouldClose()) throw TermSyncEx("Delete canceled: Stop while deleting folder.");
}

// Here directoryFullPath selects the contents, while path and name select the directory's own row;
// they must describe the same directory. Contents and directory are marked in one transaction, so
// a failure leaves neither half done.
void SyncCacheWriter::deleteFolder(long long folderId, const std::string& directoryFullPath, const std::string& path,
                                   const std::string& name, eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    // Declared outside the try block, so on a failure the error is logged first and the rollback
    // follows when the function is left.
    SyncCacheTransaction transaction(*this);
    try {
        setFileDeletedRecursive(folderId, directoryFullPath, status);
        // Comes last, so the directory's own tombstone draws its number after those of its
        // contents.
        setFileDeleted(folderId, path, name, status);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to delete file %s/%s. error: %s", path.c_str(), name.c_str(), e.what());
        // Raised, not swallowed: the folder model keeps the deletion queued.
        throw;
    }
    transaction.commit();
}

// The number is drawn before the row is looked up, so it is used up and returned even when no row
// has this version.
long long SyncCacheWriter::setFileDeletedByGvsn(long long folderId, const FileVersion& gvsn, eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    const std::string device = getDeviceUuid();
    const long long version = getAndSetNextMaxVersionNumber();
    setFileDeletedByGvsn(folderId, gvsn, FileGuid(device, version), status);
    return version;
}

// The first version is the key, the one the row holds now; the second is written in its place.
// Afterwards the old version no longer finds the row.
void SyncCacheWriter::setFileDeletedByGvsn(long long folderId, const FileVersion& gvsn, const FileVersion& newGvsn,
                                           eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    eFileSyncStatus current = FILE_SYNC_PENDING;
    // Only the found or not found answer counts here; the status read into current is not used. An
    // unknown version ends quietly, without an exception.
    if (!mOwnReader->getFileSyncedValueByGvsn(folderId, gvsn, current)) return;
    markDeleted(WriterStmt::SetFileDeletedUsingGvsn, "SetFileDeletedUsingGvsn", folderId, gvsn, newGvsn, status);
}

long long SyncCacheWriter::setFileDeletedByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus status) {
    WriterLock lock(sWriterMutex);
    const std::string device = getDeviceUuid();
    const long long version = getAndSetNextMaxVersionNumber();
    setFileDeletedByGuid(folderId, guid, FileGuid(device, version), status);
    return version;
}

void SyncCacheWriter::setFileDeletedByGuid(long long folderId, const FileGuid& guid, const FileVersion& newGvsn,
                                           eFileSyncStatus status) {
    markDeleted(WriterStmt::SetFileDeletedUsingGuid, "SetFileDeletedUsingGuid", folderId, guid, newGvsn, status);
}

// Serves both kinds of key, as each is a device and a number. The label only shapes the error
// text, for example "SetFileDeletedUsingGuid stmt error: bind synced failed".
void SyncCacheWriter::markDeleted(WriterStmt::Id id, const char* label, long long folderId, const FileGuid& key,
                                  const FileVersion& newGvsn, eFileSyncStatus status) {
    const std::string prefix = std::string(label) + " stmt error: ";
    LockedQuery mark(*this, sWriterMutex, id);
    mark.bind(1, newGvsn.device, (prefix + "bind gvsn_device failed").c_str());
    mark.bind(2, newGvsn.version, (prefix + "bind gvsn_version failed").c_str());
    mark.bind(3, nowSeconds(), (prefix + "bind modified_date failed").c_str());
    mark.bind(4, static_cast<long long>(status), (prefix + "bind synced failed").c_str());
    mark.bind(5, folderId, (prefix + "bind folder_id failed").c_str());
    mark.bind(6, key.device, (prefix + "bind device failed").c_str());
    mark.bind(7, key.version, (prefix + "bind version failed").c_str());
    mark.step((prefix + "execute failed").c_str());
}

// Removes the row outright: no version is drawn and no tombstone is written. The folder id is
// parameter 1 here, whereas the marking statements take it as parameter 5.
void SyncCacheWriter::removeByVersion(WriterStmt::Id id, const char* label, long long folderId, const FileGuid& key) {
    const std::string prefix = std::string(label) + " stmt error: ";
    LockedQuery remove(*this, sWriterMutex, id);
    remove.bind(1, folderId, (prefix + "bind folderID failed").c_str());
    remove.bind(2, key.device, (prefix + "bind device failed").c_str());
    remove.bind(3, key.version, (prefix + "bind version failed").c_str());
    remove.step((prefix + "execute failed").c_str());
}

void SyncCacheWriter::deleteFileFromFilesByGuid(long long folderId, const FileGuid& guid) {
    removeByVersion(WriterStmt::DeleteFromFilesByGuid, "DeleteFromFilesByGuid", folderId, guid);
}

// The file must not be null. Only its GUID is used, so a path or name changed in the object does
// not matter.
void SyncCacheWriter::deleteCloudFileFromTable(long long folderId, const CloudFile* file) {
    deleteFileFromFilesByGuid(folderId, file->mGuid);
}

void SyncCacheWriter::deleteFileFromFilesByGvsn(long long folderId, const FileVersion& gvsn) {
    removeByVersion(WriterStmt::DeleteFromFilesByGvsn, "DeleteFromFilesByGvsn", folderId, gvsn);
}

void SyncCacheWriter::deleteFileFromFilesByName(long long folderId, const std::string& path, const std::string& name) {
    deleteExcludeFile(folderId, path, name);
}

void SyncCacheWriter::deleteFilesUnderPath(long long folderId, const std::string& path) {
    // An empty path is refused with a log line and no exception, so the caller is not told that
    // nothing was removed. Clearing a whole folder is the work of deleteAllFilesOfFolder.
    if (path.empty()) {
        DlogFunc(DLOG_ERROR, "deleteFilesUnderPath error: path is empty");
        return;
    }
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteFilesUnderPath);
    remove.bind(1, folderId, "DeleteFilesUnderPath stmt error: bind folderID failed");
    remove.bind(2, path, "DeleteFilesUnderPath stmt error: bind exactPath failed");
    remove.step("DeleteFilesUnderPath stmt error: execute failed");
}

bool SyncCacheWriter::deleteAllFilesOfFolder(long long folderId) {
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteAllFilesForFolder);
    remove.bind(1, folderId, "deleteAllFilesOfFolder stmt error: bind folder_id failed");
    remove.step("deleteAllFilesOfFolder stmt error: execute failed");
    // True means at least FILES_LIMIT rows went in this run. With a limit of 500, for instance,
    // 500 removed rows give true and 499 give false. The count belongs to the connection's latest
    // change, so it is read while the query object still exists.
    return sqlite3_changes(db()) > FILES_LIMIT - 1;
}
