/*
 * Answers questions about sync state: overlay codes for a file or folder, yes/no checks and
 * counts. Sub-tree checks and the check for a given status prepare a one-off statement through
 * prepareFolderQuery(); the others run a statement of the reader's table through
 * booleanFolderQuery(), readCount() or pathProbe(). Both ways use mReaderMutex, since the
 * connection and its statements are shared. A yes/no answer is mostly just whether the first step
 * finds a row, and SQLite failures are raised as exceptions, not returned as "no".
 */
#include "common/Dlog.h"
#include "libcloudBackup/syncCache/LockedQuery.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheReaderStatements.h"

// The order of the tests matters: a missing row comes first, then everything up to
// FILE_SYNC_PENDING counts as pending, and whatever is neither that nor in sync is a failure. A
// status value added later would thus show as failed.
int SyncCacheReader::getFileSynced(long long folderId, const std::string& path, const std::string& name,
                                   eFileSyncStatus& status) {
    if (!getFileSyncedValueByName(folderId, path, name, status)) return OVERLAY_NO_FILE;
    if (status <= FILE_SYNC_PENDING) return OVERLAY_PENDING;
    if (status == FILE_SYNC_IN_SYNC) return OVERLAY_SYNCED;
    return OVERLAY_FAILED;
}

// Pending outranks failed: with one row at synced=0 and another at synced=3 the result is
// OVERLAY_PENDING and statuses is left untouched. A folder without live rows counts as synced.
// Pass statuses in empty, because the error check reports whether the set holds anything at all.
int SyncCacheReader::getFolderSynced(long long folderId, const std::string& path,
                                     std::set<eFileSyncStatus>& statuses) {
    if (isFolderContainsNonSyncedFiles(folderId, path)) return OVERLAY_PENDING;
    if (isFolderContainsSyncedErrorFiles(folderId, path, statuses)) return OVERLAY_FAILED;
    return OVERLAY_SYNCED;
}

// Call it with mReaderMutex held. A failed prepare leaves no statement to hand to handleError(),
// so the error is turned into a SyncCacheException here, with the SQLite code kept.
std::unique_ptr<SqliteStatement> SyncCacheReader::prepareFolderQuery(const std::string& sql, const char* failure) {
    try {
        return std::make_unique<SqliteStatement>(db(), sql);
    } catch (const SqliteException& e) {
        throw SyncCacheException(failure, e.code());
    }
}

namespace {
// The path is bound, and the sub-tree taken as a range, never spliced
// into the text or matched with LIKE: a quote, "%" or "_" in a path is
// just a character.
std::string folderRowsQuery(const char* select, const char* status) {
    // Binds as ?1 folder and ?2 path. The text has no closing semicolon, so that a caller can
    // still add a LIMIT.
    return std::string(select) + " FROM files WHERE folder_id=?1 and deleted = 'false' and synced " + status +
           " and " + ReaderStmt::SUBTREE_OF_PATH_2;
}
}  // namespace

bool SyncCacheReader::isFolderContainsNonSyncedFiles(long long folderId, const std::string& path) {
    // Declared before the statement, so the statement is finalized first and the mutex released
    // after it.
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    auto query = prepareFolderQuery(folderRowsQuery("SELECT synced", "= 0") + " LIMIT 1;",
                                    "Failed to create getFolderSynced command");
    const char* const failure = "getFolderSynced error: execute failed";
    try {
        query->bind(1, folderId).bind(2, path);
        return query->step();
    } catch (const SqliteException& e) {
        handleError(*query, failure, e.code());
    }
}

// Adds to statuses and never clears it, so entries already there make the result true even when no
// row matches.
bool SyncCacheReader::isFolderContainsSyncedErrorFiles(long long folderId, const std::string& path,
                                                       std::set<eFileSyncStatus>& statuses) {
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    // DISTINCT gives one row per status however many files failed. There is no LIMIT because the
    // caller wants every kind of error, not just the first.
    auto query = prepareFolderQuery(folderRowsQuery("SELECT DISTINCT synced", ">= 2") + ";",
                                    "Failed to create getFolderSyncedErrorStmt command");
    try {
        query->bind(1, folderId).bind(2, path);
        while (query->step()) statuses.insert(static_cast<eFileSyncStatus>(query->columnInt(0)));
    } catch (const SqliteException& e) {
        handleError(*query, "getFolderSyncedErrorStmt error: execute failed", e.code());
    }
    return !statuses.empty();
}

// False can also mean that the cache is closing and nothing was read. Covers the whole folder,
// with no path, and ignores deleted rows.
bool SyncCacheReader::isFolderContainsFilesWithStatus(long long folderId, eFileSyncStatus status) {
    if (getSyncCacheInfo()->getShouldClose()) {
        DlogFunc(DLOG_ERROR, "isFolderContainsFilesWithStatus was called while shouldClose is set");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mReaderMutex);
    auto query = prepareFolderQuery("SELECT 1 FROM files WHERE folder_id=?1 and deleted = 'false' and synced = ?2 "
                                    "LIMIT 1;",
                                    "Failed to create getFolderSynced command");
    try {
        query->bind(1, folderId).bind(2, static_cast<int>(status));
        return query->step();
    } catch (const SqliteException& e) {
        handleError(*query, "isFolderContainsFilesWithStatus error: execute failed", e.code());
    }
}

// The statement must take the folder id as its only parameter. Its column is not read: for the
// upload and download counters, a missing row and a counter of 0 both give false. The label serves
// only the failure texts, whose temporary strings live until the call they are passed to returns.
bool SyncCacheReader::booleanFolderQuery(long long folderId, int statementId, const char* label) {
    LockedQuery query(*this, mReaderMutex, statementId);
    query.bind(1, folderId, (std::string(label) + " stmt error: bind folder_id failed").c_str());
    return query.step((std::string(label) + " stmt error: execute failed").c_str());
}

bool SyncCacheReader::isErrorExistOnReadOnlyFolder(long long folderId) {
    return booleanFolderQuery(folderId, ReaderStmt::IsErrorOnReadOnlyFolder, "IsErrorOnReadOnlyFolder");
}

bool SyncCacheReader::isFolderRejectByPolicy(long long folderId) {
    return booleanFolderQuery(folderId, ReaderStmt::IsFolderRejectByPolicy, "IsFolderRejectByPolicy");
}

bool SyncCacheReader::isFolderOutOfQuota(long long folderId) {
    return booleanFolderQuery(folderId, ReaderStmt::IsFolderOutOfQuota, "IsFolderOutOfQuota");
}

bool SyncCacheReader::isCloudFolderDownloading(long long folderId) {
    return booleanFolderQuery(folderId, ReaderStmt::IsCloudFolderDownloading, "IsCloudFolderDownloading");
}

bool SyncCacheReader::isCloudFolderUploading(long long folderId) {
    return booleanFolderQuery(folderId, ReaderStmt::IsCloudFolderUploading, "IsCloudFolderUploading");
}

// Counts live rows with synced=0 at path and below. An empty path is turned away because this
// statement, unlike SUBTREE_OF_PATH_2, has no term that makes it mean the whole folder.
int SyncCacheReader::countNotSyncedFilesUnderPath(long long folderId, const std::string& path) {
    if (path.empty()) {
        DlogFunc(DLOG_ERROR, "countNotSyncedFilesUnderPath error: path is empty");
        return 0;
    }
    LockedQuery query(*this, mReaderMutex, ReaderStmt::CountNotSyncedFilesByPath);
    query.bind(1, folderId, "mCountNotSyncedFilesUnderPath stmt error: bind folder_id failed");
    query.bind(2, path, "mCountNotSyncedFilesUnderPath stmt error: bind exactPath failed");
    query.step("mCountNotSyncedFilesUnderPath error: execute failed");
    // Read while query is still in scope, as the row belongs to its statement.
    return query.row().columnInt(0);
}

// A null bindFailure means the statement has no parameter; folderId is then ignored, which is why
// the two totals pass 0.
int SyncCacheReader::readCount(int statementId, const char* failure, long long folderId, const char* bindFailure) {
    LockedQuery query(*this, mReaderMutex, statementId);
    if (bindFailure) query.bind(1, folderId, bindFailure);
    // An aggregate always yields its one row (a NULL sum reads 0).
    query.step(failure);
    return query.row().columnInt(0);
}

int SyncCacheReader::getNumNotSyncedFilesFromDB(long long folderId) {
    return readCount(ReaderStmt::GetNumNotSyncedFilesFromDB, "getNumNotSyncedFilesFromDB error: execute failed",
                     folderId, "GetNumNotSyncedFilesFromDB stmt error: bind folderID failed");
}

int SyncCacheReader::getTotalUploadingFiles() {
    return readCount(ReaderStmt::GetTotalUploadingFiles, "getTotalUploadingFiles error: execute failed", 0, nullptr);
}

int SyncCacheReader::getTotalDownloadingFiles() {
    return readCount(ReaderStmt::GetTotalDownloadingFiles, "getTotalDownloadingFiles error: execute failed", 0,
                     nullptr);
}

int SyncCacheReader::getNumOfFilesFromDownloadQueueForFolder(long long folderId) {
    return readCount(ReaderStmt::GetNumOfFilesFromDownloadQueueForFolder,
                     "getNumOfFilesFromDownloadQueueForFolder error: execute failed", folderId,
                     "GetNumOfFilesFromDownloadQueueForFolder stmt error: bind folderID failed");
}

// Tests for a row whose path equals the given one, so only direct children count: for "/a", a row
// at path "/a/b" is not seen.
bool SyncCacheReader::pathProbe(int statementId, long long folderId, const std::string& path,
                                const char* folderFailure, const char* pathFailure, const char* stepFailure) {
    LockedQuery query(*this, mReaderMutex, statementId);
    query.bind(1, folderId, folderFailure);
    query.bind(2, path, pathFailure);
    return query.step(stepFailure);
}

// True when a live row directly at path has inode 0.
bool SyncCacheReader::shouldFixPopulate(long long folderId, const std::string& path) {
    return pathProbe(ReaderStmt::CheckPopulateInPath, folderId, path, "CheckPopulateInPath stmt error: bind folderID failed",
                     "CheckPopulateInPath stmt error: bind path failed", "CheckPopulateInPath error: execute failed");
}

bool SyncCacheReader::shouldUpdateInodesUnderPath(long long folderId, const std::string& path) {
    return pathProbe(ReaderStmt::ShouldUpdateInodesUnderPath, folderId, path,
                     "ShouldUpdateInodesUnderPath stmt error: bind folder_id failed",
                     "ShouldUpdateInodesUnderPath stmt error: bind path failed",
                     "ShouldUpdateInodesUnderPath error: execute failed");
}

bool SyncCacheReader::isPathContainFile(long long folderId, const std::string& path) {
    return pathProbe(ReaderStmt::IsPathContainFile, folderId, path, "isPathContainFile stmt error: bind folder_id failed",
                     "isPathContainFile stmt error: bind path failed", "isPathContainFile error: execute failed");
}
