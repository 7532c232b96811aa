// Removal of a folder that leaves sync, and the per-folder counter rows.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

// Takes a folder's rows out of the sync database and writes the per-folder counter rows. The
// removal deletes the file rows in batches, then clears the folder's other rows under one hold of
// sWriterMutex, and finally takes the folder off foldersToDelete. A marker row put there
// beforehand therefore outlives a removal that stops half way. The counter setters share one
// helper and differ in the statement they pass and the names used in error texts.
void SyncCacheWriter::insertToFoldersToDeleteTable(long long folderId) {
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Insert to foldersToDelete table: folderID = %llu",
                 static_cast<unsigned long long>(folderId));
    LockedQuery insert(*this, sWriterMutex, WriterStmt::InsertFoldersToDelete);
    insert.bind(1, folderId, "insertToFoldersToDeleteTable stmt error: bind folder_id failed");
    insert.step("insertToFoldersToDeleteTable stmt error: execute failed");
}

void SyncCacheWriter::deleteFromFoldersToDeleteTable(long long folderId) {
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Delete from foldersToDelete table: folderID = %llu",
                 static_cast<unsigned long long>(folderId));
    LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteFromFoldersToDelete);
    remove.bind(1, folderId, "deleteFromFoldersToDeleteTable stmt error: bind folder_id failed");
    remove.step("deleteFromFoldersToDeleteTable stmt error: execute failed");
}

void SyncCacheWriter::deleteFolderFromSync(long long folderId) {
    // The lock is free between batches, so other writes (and pins first)
    // go on while a large folder is removed.
    bool more = true;
    while (more && !getSyncCacheInfo()->getShouldClose()) {
        waitForWriterMutex();
        more = deleteAllFilesOfFolder(folderId);
    }
    // The loop also ends when the cache is closing, with file rows possibly left. Throwing here
    // keeps the steps below from removing the marker row of a folder that is only partly deleted.
    if (getSyncCacheInfo()->getShouldClose()) throw Exception("Failed to delete folder from DB. Sync was terminated.");

    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    {
        LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteSyncKnowledge);
        remove.bind(1, folderId, "mDeleteSyncKnowledge stmt error: bind folder_id failed");
        remove.step("mDeleteSyncKnowledge stmt error: execute failed");
    }
    {
        LockedQuery remove(*this, sWriterMutex, WriterStmt::DeleteLastUsnJournal);
        remove.bind(1, folderId, "mDeleteLastUsnJournal stmt error: bind folder_id failed");
        remove.step("mDeleteLastUsnJournal stmt error: execute failed");
    }
    deleteFromPinnedFoldersByFolderId(folderId);
    deleteAllFilesInFolderFromDownloadQueue(folderId);
    // The counter rows go after the file and queue rows: the delete triggers on those tables
    // insert a counter row of 0 where none exists, so clearing the counters first would bring them
    // back.
    deleteFromUploadCounters(folderId);
    deleteFromDownloadCounters(folderId);
    deleteFromScanStatus(folderId);
    deleteFromPortalKnowledge(folderId);
    deleteFolderFromPopulatePaths(folderId);
    deleteFolderRow(WriterStmt::DeleteFromFolderRoots, "DeleteFromFolderRoots", folderId);
    // Last: a failure above leaves the folder for the next start.
    deleteFromFoldersToDeleteTable(folderId);
}

// Deleting the row fires a temporary trigger that reports the change to mCounts: a row holding 5
// is reported as -5.
void SyncCacheWriter::deleteFromUploadCounters(long long folderId) {
    deleteFolderRow(WriterStmt::DeleteFromUploadCounters, "DeleteFromUploadCounters", folderId);
}

void SyncCacheWriter::deleteFromDownloadCounters(long long folderId) {
    deleteFolderRow(WriterStmt::DeleteFromDownloadCounters, "DeleteFromDownloadCounters", folderId);
}

// The statement chosen by id must take the folder as parameter 1 and the count as parameter 2;
// name and counter go into the error texts alone.
void SyncCacheWriter::setCounterForFolder(WriterStmt::Id id, const char* name, const char* counter,
                                          long long folderId, int count) {
    // A std::string, so that the messages can be joined with +; the joined temporaries last until
    // the end of the call that uses them.
    const std::string prefix = name;
    LockedQuery set(*this, sWriterMutex, id);
    set.bind(1, folderId, (prefix + " error: bind folderID failed").c_str());
    set.bind(2, static_cast<long long>(count), (prefix + " stmt error: bind " + counter + " failed").c_str());
    set.step((prefix + " stmt error: execute failed").c_str());
}

void SyncCacheWriter::setUploadCounterForFolder(long long folderId, int count) {
    setCounterForFolder(WriterStmt::SetUploadCounterForFolder, "setUploadCounterForFolder", "uploadCounter", folderId,
                        count);
}

void SyncCacheWriter::setDownloadCounterForFolder(long long folderId, int count) {
    setCounterForFolder(WriterStmt::SetDownloadCounterForFolder, "setDownloadCounterForFolder", "downloadCounter",
                        folderId, count);
}
