#pragma once
// Stages the portal's changes of a folder before the download side applies
// them: a temporary table portalChangedFiles on a connection of its own,
// taken back in batches ordered by version stamp and emptied at every
// opening. Also lends the download side a reader of its own.
// Ownership: the engine owns it for the life of the cache; the writer is
// borrowed and must outlive it; the reader is owned. Lock order: the
// writer lock (sWriterMutex) before the staging lock, since staging runs
// inside this connection's transactions. An iterator from
// getPortalChangedFiles holds the staging lock until it is deleted, so its
// holder must not write (stage, delete or begin a transaction) before
// deleting it; others wait.
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriterBase.h"

#include <memory>
#include <mutex>
#include <string>

class CloudFile;
class SyncCacheWriter;

class SyncCacheDownloadFiles : public SyncCacheWriterBase {
public:
    static std::unique_ptr<SyncCacheDownloadFiles> createSyncCacheDownloadFiles(SyncCacheInfo* info,
                                                                                 bool skipInitialisation,
                                                                                 SyncCacheWriter* writer);

    SyncCacheDownloadFiles(SyncCacheInfo* info, bool skipInitialisation, SyncCacheWriter* writer);
    ~SyncCacheDownloadFiles() override;

    void createTables() override;
    void initStatements() override;
    void createPortalChangedFilesTable();

    void addChangedFile(const CloudFile& file, long long folderId);
    // Every staged row of that exact stamp, whatever its folder.
    void deleteFromPortalChangedFiles(const FileVersion& gvsn);
    // At most limit rows of all folders, by GVSN device then version;
    // folderId only labels the iterator.
    std::unique_ptr<FilesIterator> getPortalChangedFiles(long long folderId, int limit);
    void clearPortalChangedFilesTable();

    // Borrowed by the download side; lives as long as this object.
    SyncCacheReader* getReader() { return mReader.get(); }
    SyncCacheWriter* getWriter() { return mWriter; }

private:
    enum StatementId : int { AddChangedFile = 0, DeleteFromPortalChangedFiles = 1 };

    std::recursive_mutex mStagingMutex;
    SyncCacheWriter* mWriter;
    std::unique_ptr<SyncCacheReader> mReader;
};
