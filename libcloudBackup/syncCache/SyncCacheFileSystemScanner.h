#pragma once
// Compares a scanned tree with the sync cache: the scan writes what it
// finds into the temporary table localfiles on this connection, then one
// joined query reports the new and changed items (FilesInsertIterator).
// The rows of a batch go in under one transaction of this connection,
// which touches only the temporary database (no snapshot of the cache is
// held, so checkpoints and writers are not kept waiting); clearing or
// querying the table ends it.
// An item every row at its place (path and name as the query matches them)
// holds exactly as scanned would not be reported: it gets no row. The rows
// of a directory are read once for its items, on the reader's connection,
// and again after each batch; the scan reads them too, for the deleted-file
// check of the directory.
// Ownership: a scan thread owns one for its run; the writer is borrowed
// and must outlive it; the reader is owned. Lock order: the scanner lock
// before the writer lock; an iterator holds the scanner lock until it is
// deleted.
#include "common/FileUniqueId.h"
#include "libcloudBackup/syncCache/FilesInsertIterator.h"
#include "libcloudBackup/syncCache/NameIndex.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriterBase.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class SyncCacheWriter;

class SyncCacheFileSystemScanner : public SyncCacheWriterBase {
public:
    enum StmtId { InsertLocalfiles = 0, QueryChangedfiles = 1 };
    // How a scanned item's path and name must equal its row's for the row
    // to be its own: as the cache's NOCASE collation matches them, or byte
    // for byte where the disk tells letter cases apart (there a name that
    // differs only in case is a renamed item, and the deleted-file check,
    // which looks names up on disk, would miss it under the old spelling).
    enum class NameMatch { Collated, Exact };

    static std::unique_ptr<SyncCacheFileSystemScanner> createSyncCacheFileSystemScanner(SyncCacheInfo* info,
                                                                                         bool skipInitialisation,
                                                                                         SyncCacheWriter* writer);

    SyncCacheFileSystemScanner(SyncCacheInfo* info, bool skipInitialisation, SyncCacheWriter* writer);
    ~SyncCacheFileSystemScanner() override;

    void initStatements() override;
    void createTables() override;
    void createLocalFilesTable();

    // Every row at a directory (as SyncCacheReader::getPlaceRows reads
    // them), read once for the directory's items: valid until the next
    // call or the end of the batch.
    const std::vector<SyncCacheReader::PlaceRow>& placeRows(long long folderId, const std::string& path);
    // False: the item is held as it is and got no row.
    bool insertToLocalFilesTable(long long folderId, const std::string& path, const std::string& name,
                                 FileUniqueId uniqueId, const std::string& attr, long long modifiedDate,
                                 const std::string& md5, bool fullScan);
    // Rows of one scan kind only.
    void clearFromLocalFilesTable(bool fullScan);
    // The scan kind's rows (of all folders; folderId labels the results)
    // that are new or differ from the stored ones, by path then name.
    std::unique_ptr<FilesInsertIterator> queryChangedFiles(long long folderId, long long& value, bool fullScan,
                                                           bool attrFlag, NameMatch names);

    SyncCacheWriter* getWriter() { return mWriter; }
    SyncCacheReader* getReader() { return mReader.get(); }

private:
    void endBatch();
    bool isHeldAsScanned(long long folderId, const std::string& path, const std::string& name,
                         const FileUniqueId& uniqueId, const std::string& md5);
    // The place rows whose names the cache's collation holds equal to name.
    std::pair<size_t, size_t> sameNameRows(std::string_view name) const;

    std::recursive_mutex mScannerMutex;
    bool mBatchOpen = false;
    // Rows inserted since the last clear, by kind (0: change scans, 1: full
    // scans).
    long long mRowsOfKind[2] = {0, 0};
    // The rows of the directory last looked at, by NOCASE name; cleared
    // with each batch, since the batch's query writes rows.
    bool mPlaceRead = false;
    long long mPlaceFolder = 0;
    std::string mPlacePath;
    std::vector<SyncCacheReader::PlaceRow> mPlaceRows;
    NameIndex mPlaceNames;
    SyncCacheWriter* mWriter;
    std::unique_ptr<SyncCacheReader> mReader;
};
