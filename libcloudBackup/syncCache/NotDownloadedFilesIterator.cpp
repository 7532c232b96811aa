/*
 * Fills the current CloudFile from the shared leading columns, which end at index 6, and the
 * modification date after them.
 */
#include "libcloudBackup/syncCache/NotDownloadedFilesIterator.h"

NotDownloadedFilesIterator::NotDownloadedFilesIterator(long long folderId, SqliteStatement& statement,
                                                       std::recursive_mutex* mutex, SyncCacheBase& connection)
    : SyncCacheStatementIterator(folderId, statement, mutex, connection, "NotDownloadedFilesIterator") {}

bool NotDownloadedFilesIterator::nextImpl() {
    if (!step()) return false;
    readFileColumns();
    CloudFile& file = *mFile;
    file.mModifiedDate = statement().columnInt64(7);
    // Set, not read from the row, since this walk covers live files.
    file.mDeleted = false;
    return true;
}
