// File identity and sync status updates of single rows, and the batched
// reset of a folder path's identities.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriterStatements.h"

#include <algorithm>

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// Moves the row found by folderId and prevGuid to the file's new guid and gvsn. The new guid may
// already be taken by a row marked deleted, for instance when a file comes back under its old
// identity. The first run then fails with a constraint error, the deleted row is removed, and the
// same statement runs a second time.
void SyncCacheWriter::updateFileGuid(long long folderId, const CloudFile* file, const FileGuid& prevGuid) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileGuid);
    update.bind(1, file->mGuid.device, "UpdateFileGuid stmt error: bind guid_device failed");
    update.bind(2, file->mGuid.version, "UpdateFileGuid stmt error: bind guid_version failed");
    update.bind(3, file->mGvsn.device, "UpdateFileGuid stmt error: bind gvsn_device failed");
    update.bind(4, file->mGvsn.version, "UpdateFileGuid stmt error: bind gvsn_version failed");
    update.bind(5, folderId, "UpdateFileGuid stmt error: bind folder_id failed");
    update.bind(6, prevGuid.device, "UpdateFileGuid stmt error: bind prev_guid_device failed");
    update.bind(7, prevGuid.version, "UpdateFileGuid stmt error: bind prev_guid_version failed");
    // The statement is run by hand here and not through step, because the error code decides
    // whether a second run makes sense.
    SqliteStatement& stmt = update.row();
    try {
        stmt.run();
        return;
    } catch (const SqliteException& e) {
        // The reader is asked only after a constraint error, since the conditions are tested from
        // left to right. Another error code, no row under the new guid, or a holder that is not
        // deleted goes to handleError. The delete below is meant for a deleted holder alone, so
        // handleError has to leave by an exception.
        CloudFile holder;
        if (e.code() != SQLITE_CONSTRAINT || !mOwnReader->getLocalFile(folderId, file->mGuid, holder) ||
            !holder.mDeleted)
            handleError(stmt, "UpdateFileGuid stmt error: execute failed", e.code());
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "SyncCacheWriter::updateFileGuid - constraint error, removing deleted row and retrying");
    // The delete has to come before the second run, or the same constraint would fail again.
    // Nothing is bound anew, because SQLite keeps a statement's bindings until they are replaced
    // or cleared. A second failure is reported and not retried.
    deleteFileFromFilesByGuid(folderId, file->mGuid);
    checked(stmt, "UpdateFileGuid stmt error: execute failed", [&] { stmt.run(); });
}

// Looks the row up by the guid in file, so that guid must already be the stored one; after a
// change of guid, updateFileGuid is the one to call. How many rows changed is not looked at here.
void SyncCacheWriter::updateFileGvsn(long long folderId, const CloudFile* file) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileGvsn);
    update.bind(1, file->mGvsn.device, "UpdateFileGvsn stmt error: bind gvsn_device failed");
    update.bind(2, file->mGvsn.version, "UpdateFileGvsn stmt error: bind gvsn_version failed");
    update.bind(3, folderId, "UpdateFileGvsn stmt error: bind folder_id failed");
    update.bind(4, file->mGuid.device, "UpdateFileGvsn stmt error: bind guid_device failed");
    update.bind(5, file->mGuid.version, "UpdateFileGvsn stmt error: bind guid_version failed");
    update.step("UpdateFileGvsn stmt error: execute failed");
}

// Gives the row the next local version number and returns that number, so the caller can use the
// same value.
long long SyncCacheWriter::updateFileGvsnVersion(long long folderId, const FileGuid& guid) {
    // Held from drawing the number to writing the row, so numbers reach the rows in the order they
    // were drawn. The mutex is recursive, which lets the calls below lock it again.
    WriterLock lock(sWriterMutex);
    // The number is used up at this point. If the update below throws, the counter is not turned
    // back and the sequence has a gap.
    const long long version = getAndSetNextMaxVersionNumber();
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileGvsnVersion);
    update.bind(1, version, "UpdateFileGvsnVersion stmt error: bind gvsn_version failed");
    update.bind(2, folderId, "UpdateFileGvsnVersion stmt error: bind folder_id failed");
    update.bind(3, guid.device, "UpdateFileGvsnVersion stmt error: bind guid_device failed");
    update.bind(4, guid.version, "UpdateFileGvsnVersion stmt error: bind guid_version failed");
    update.bind(5, getDeviceUuid(), "UpdateFileGvsnVersion stmt error: bind gvsn_device failed");
    update.step("UpdateFileGvsnVersion stmt error: execute failed");
    return version;
}

// An inode number is unique only within its file system, so the file system id is written with it
// in one statement.
void SyncCacheWriter::updateFileInode(long long folderId, const FileGuid& guid, const FileUniqueId& uniqueId) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileInode);
    update.bind(1, uniqueId.inode, "UpdateFileInode error: bind inode failed");
    update.bindFsId(2, uniqueId, "UpdateFileInode error: bind fs_id failed");
    update.bind(3, folderId, "UpdateFileInode error: bind folder_id failed");
    update.bind(4, guid.device, "UpdateFileInode error: bind guid_device failed");
    update.bind(5, guid.version, "UpdateFileInode error: bind guid_version failed");
    update.step("UpdateFileInode error: execute failed");
}

// Writes the attributes in the same statement as the inode and file system id, so a reader of the
// row never finds the new identity beside the old attributes.
void SyncCacheWriter::updateFileInodeAndAttr(long long folderId, const FileGuid& guid, const FileUniqueId& uniqueId,
                                             const std::string& attr) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileInodeAndAttr);
    update.bind(1, uniqueId.inode, "UpdateFileInodeAndAttr error: bind inode failed");
    update.bindFsId(2, uniqueId, "UpdateFileInodeAndAttr error: bind fs_id failed");
    // The message is a temporary string that lives until this call ends, so the pointer must not
    // be kept beyond it.
    update.bind(3, attr, ("UpdateFileInodeAndAttr error: bind attr failed. attr = " + attr).c_str());
    update.bind(4, folderId, "UpdateFileInodeAndAttr error: bind folder_id failed");
    update.bind(5, guid.device, "UpdateFileInodeAndAttr error: bind guid_device failed");
    update.bind(6, guid.version, "UpdateFileInodeAndAttr error: bind guid_version failed");
    update.step("UpdateFileInodeAndAttr error: execute failed");
}

// Works in batches and lets go of the writer between them, so other writers get a turn during a
// long reset. With a limit of 1000, a path with 2500 matching rows takes three runs of 1000, 1000
// and 500, and the short one ends the loop. This needs a reset row to stop matching the statement,
// or full batches would repeat forever.
void SyncCacheWriter::resetFilesInodeInPath(long long folderId, const std::string& path) {
    bool more = true;
    while (more && !getSyncCacheInfo()->getShouldClose()) {
        waitForWriterMutex();
        more = resetFilesInodeInPathInternal(folderId, path);
    }
    // The flag is read again after the loop, so a close that arrives during the last batch also
    // ends in the exception. Batches that already ran are not undone here, so the caller must take
    // the path as possibly half reset.
    if (getSyncCacheInfo()->getShouldClose())
        throw Exception("Failed to reset inode's path from DB. Sync was terminated.");
}

bool SyncCacheWriter::resetFilesInodeInPathInternal(long long folderId, const std::string& path) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::ResetFilesInodeInPath);
    update.bind(1, folderId, "ResetFilesInodeInPath error: bind folderID failed");
    update.bind(2, path, ("ResetFilesInodeInPath error: bind path failed = " + path).c_str());
    update.step("ResetFilesInodeInPath error: execute failed");
    // SQLite counts the rows of the connection's latest write, so the count is read before
    // anything else is written. A full batch means there may be more rows. With exactly 2000 rows
    // and a limit of 1000, a third run finds nothing and returns false.
    return sqlite3_changes(db()) > FILES_LIMIT - 1;
}

// The row is written first, so a failed update throws before the path reaches the update list.
void SyncCacheWriter::updateFileSynced(long long folderId, const FileGuid& guid, eFileSyncStatus status,
                                       const std::string& path) {
    setSyncedByGuid(folderId, guid, status);
    addFileToUpdateList(folderId, path);
}

// Writes the status without touching the update list, which is left to the caller.
void SyncCacheWriter::setSyncedByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus status) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileSynced);
    update.bind(1, static_cast<long long>(status), "UpdateFileSynced stmt error: bind synced failed");
    update.bind(2, folderId, "UpdateFileSynced stmt error: bind folder_id failed");
    update.bind(3, guid.device, "UpdateFileSynced stmt error: bind guid_device failed");
    update.bind(4, guid.version, "UpdateFileSynced stmt error: bind guid_version failed");
    update.step("UpdateFileSynced stmt error: execute failed");
}

// Marks a batch of files as in sync, finding the rows by folder and gvsn and not by guid. A row
// that has taken another gvsn in the meantime is therefore not marked by the old one. An empty
// batch returns before a transaction is opened.
void SyncCacheWriter::updateFilesSynced(const std::vector<SyncedFile>& files) {
    if (files.empty()) return;
    // One commit and one hold of the writer lock for the whole batch.
    SyncCacheTransaction transaction(*this);
    // With 450 files the runs cover the indexes 0 to 199, 200 to 399 and 400 to 449.
    for (size_t first = 0; first < files.size(); first += WriterStmt::SYNCED_MARKS_PER_RUN) {
        const size_t end = std::min(files.size(), first + WriterStmt::SYNCED_MARKS_PER_RUN);
        LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFilesSyncedByVersions);
        update.bind(1, static_cast<long long>(FILE_SYNC_IN_SYNC),
                    "UpdateFilesSyncedByVersions error: bind synced failed");
        for (size_t i = first; i < end; ++i) {
            // Parameter 1 is the status and each file takes the next three. The first file of a
            // run gets 2, 3 and 4, the second 5, 6 and 7, and the 200th 599, 600 and 601.
            // Subtracting first restarts the count for each run.
            const int slot = 2 + 3 * static_cast<int>(i - first);
            update.bind(slot, files[i].folderId, "UpdateFilesSyncedByVersions error: bind folder_id failed");
            update.bind(slot + 1, files[i].gvsn.device, "UpdateFilesSyncedByVersions error: bind gvsn_device failed");
            update.bind(slot + 2, files[i].gvsn.version, "UpdateFilesSyncedByVersions error: bind gvsn_version failed");
        }
        update.step("UpdateFilesSyncedByVersions error: execute failed");
    }
    // A failed commit becomes an exception, so the caller does not take the marks as stored and no
    // path is listed.
    if (!transaction.commit()) throw SyncCacheException("updateFilesSynced: the batch was rolled back", SQLITE_ABORT);
    // The paths are listed only after the commit, when the marks they announce are in the
    // database.
    for (const SyncedFile& file : files) addFileToUpdateList(file.folderId, file.path);
}

void SyncCacheWriter::updateFileSyncedByName(long long folderId, const std::string& path, const std::string& name,
                                             eFileSyncStatus status) {
    {
        // The inner block ends the query's life before the update list is touched below.
        LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileSyncedByName);
        update.bind(1, static_cast<long long>(status), "UpdateFileSyncedByNameStmt stmt error: bind synced failed");
        update.bind(2, folderId, "UpdateFileSyncedByNameStmt stmt error: bind folder_id failed");
        update.bind(3, path, ("UpdateFileSyncedByNameStmt stmt error: bind path failed. path = " + path).c_str());
        update.bind(4, name, ("UpdateFileSyncedByNameStmt stmt error: bind name failed. name = " + name).c_str());
        update.step("UpdateFileSyncedByNameStmt stmt error: execute failed");
    }
    // The path goes on the list without the name.
    addFileToUpdateList(folderId, path);
}

// Moves the folder's rows from oldStatus to newStatus. The new status comes first in the
// parameters, and swapping the two would compile unnoticed. No path is known here, so nothing goes
// on the update list.
void SyncCacheWriter::updateFileSyncedByFolderID(long long folderId, eFileSyncStatus newStatus,
                                                 eFileSyncStatus oldStatus) {
    if (newStatus == oldStatus) return;
    // A closing cache is logged and the call returns normally, unlike resetFilesInodeInPath, which
    // throws. The caller cannot tell from the return that nothing was written.
    if (getSyncCacheInfo()->getShouldClose()) {
        DlogFunc(DLOG_ERROR, "updateFileSyncedByFolderID was called while shouldClose is set");
        return;
    }
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileSyncedByFolderID);
    update.bind(1, static_cast<long long>(newStatus), "UpdateFileSyncedByFolderID stmt error: bind new_synced failed");
    update.bind(2, folderId, "UpdateFileSyncedByFolderID stmt error: bind folder_id failed");
    update.bind(3, static_cast<long long>(oldStatus), "UpdateFileSyncedByFolderID stmt error: bind old_synced failed");
    update.step("UpdateFileSyncedByFolderID stmt error: execute failed");
}

// No status is bound, so the value written is fixed in the statement itself. The update list is
// not touched either.
void SyncCacheWriter::updateFileSyncedByGvsn(long long folderId, const FileVersion& gvsn) {
    LockedQuery update(*this, sWriterMutex, WriterStmt::UpdateFileSyncedByGvsn);
    update.bind(1, folderId, "UpdateFileSyncedByGvsn stmt error: bind folder_id failed");
    update.bind(2, gvsn.device, "UpdateFileSyncedByGvsn stmt error: bind gvsn_device failed");
    update.bind(3, gvsn.version, "UpdateFileSyncedByGvsn stmt error: bind gvsn_version failed");
    update.step("UpdateFileSyncedByGvsn stmt error: execute failed");
}
