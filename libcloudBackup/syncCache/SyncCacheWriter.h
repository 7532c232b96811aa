#pragma once
// The single writer connection of a volume's sync cache. Created by the
// engine when it opens the cache (createSyncCacheWriter): creates or repairs
// the schema, prepares its statements, loads the device UUID and the local
// version counter into the shared state, looks up what its updates depend
// on through a reader on its own connection (which sees its open
// transaction, so that many updates can share one), hands its callers a
// reader on a connection of their own, and runs a thread that checkpoints
// the write-ahead log every 30 seconds.
// Ownership: the engine owns the writer; the writer owns its readers, its
// statements and the checkpoint thread. Every operation takes
// sWriterMutex, so any thread may call them; the lock order is the writer
// lock before the callers' reader's lock and before the counter mutexes of
// SyncCacheInfo.
#include "common/BoostThread.h"
#include "fileSync/SyncCacheWriter_IF.h"
#include "libcloudBackup/syncCache/FileInfoForDB.h"
#include "libcloudBackup/syncCache/FileRowValues.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriterBase.h"
#include "libcloudBackup/syncCache/SyncCacheWriterStatements.h"
#include "libcloudBackup/syncCache/CountsOnCommit.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class NewerPlaceLookup;

class SyncCacheWriter : public SyncCacheWriterBase, public SyncCacheWriter_IF {
public:
    static constexpr int FILES_LIMIT = WriterStmt::FILES_LIMIT;
    static constexpr int CHECKPOINT_CYCLE_SECONDS = 30;
    // Every this many cycles the forced checkpoint runs.
    static constexpr int FORCED_CHECKPOINT_CYCLES = 30;

    // walAutoCheckpoint: the setting's value (-1 when absent); rebuildPathIndex
    // drops and rebuilds the path index once. Throws "Failed creating DB
    // connection" (keeping the files unless they are damaged) or the
    // failure of loading the cache's state.
    static std::unique_ptr<SyncCacheWriter> createSyncCacheWriter(SyncCacheInfo* info, bool skipInitialisation,
                                                                  int walAutoCheckpoint, bool rebuildPathIndex,
                                                                  std::shared_ptr<WalSizeReader> walSize = nullptr);

    SyncCacheWriter(SyncCacheInfo* info, bool skipInitialisation, bool rebuildPathIndex,
                    std::shared_ptr<WalSizeReader> walSize = nullptr);
    ~SyncCacheWriter() override;

    void initStatements() override;
    void createTables() override;

    // Schema creation steps.
    void setPragmas();
    void dropTable(const std::string& name);
    // collationSlots: 0 none, 1 two "COLLATE NOCASE" clauses, 2 one.
    void createTable(const char* sql, const std::string& tableName, int collationSlots);
    void createFilesTable();
    void createDownloadQueueTable();
    void createExcludeFilesTable();
    void createLocalMaxVSNTable();
    void createDeviceUUIDTable();
    void createLastUsnJournalTable();
    void createScanStatusTable();
    void createSyncKnowledgeTable();
    void createPortalKnowledgeTable();
    void createFoldersToDeleteTable();
    void createUploadCountersTable();
    void createDownloadCountersTable();
    void createPopulatePathsTable();
    void createPinnedFoldersTable();
    void createFolderRootsTable();
    void createIndexes();
    void createFilesTableIndexes();
    void dropIndex(const std::string& name);
    void createFilesTableTriggers();
    void createDownloadQueueTableTriggers();
    void dropTrigger(const std::string& name);

    std::string getDeviceUuidFromTable();
    long long getMaxVersionNumberFromDB();
    void createWalCheckpointThread();
    static void threadWalCheckpoint(SyncCacheWriter* writer);

    void setPinningVersion(long long version);
    // Raised by pinning operations before they take the writer lock;
    // clearing wakes the batch operations waiting in waitForWriterMutex.
    void setWaitOnLock(bool wait);
    // Between batches: waits while a pinning operation wants the lock.
    void waitForWriterMutex();

    // Local version numbers and per-folder state rows.
    long long getAndSetNextMaxVersionNumber();
    void updateAndSetNextMaxVersionNumber(long long& version);
    void setMaxVersionNumber(long long version);
    void setSyncKnowledge(long long folderId, const std::string& versionsText, const std::string& exceptionsText);
    void setPortalKnowledge(long long folderId, const std::string& versionsText, const std::string& exceptionsText);
    void deleteFromPortalKnowledge(long long folderId);
    void setLastUsnJournal(long long folderId, long long usn);
    void resetLastUsnJournal();
    void deleteFromScanStatus(long long folderId);

    // Knowledge texts.
    void createVersionsBlob(const VersionsVector& versions, std::string& text) const;
    void createExceptionsBlob(const ExceptionsRangeMap* exceptions, std::string& text) const;
    void createKnowledgeForDB(const VersionsVector& versions, const ExceptionsRangeMap* exceptions,
                              std::string& versionsText, std::string& exceptionsText) const;

    // Recording file changes. Failures raise after what was begun is rolled
    // back; false means nothing changed.
    void insertToFilesTable(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                            const FileRowValues& item, eFileSyncStatus status, bool extendedAttributes);
    void deleteAllFilesUsingPath(long long folderId, const std::string& path, const std::string& name,
                                 const FileGuid& guid);
    bool insertFile(long long folderId, long long versionNumber, const FileRowValues& item, eFileSyncStatus status,
                    bool extendedAttributes, bool force);
    bool insertFileToLocalSync(long long folderId, const FileRowValues& item, eFileSyncStatus status,
                               bool extendedAttributes, bool force);
    // previous: the record's earlier place (null: none), whose rows below follow.
    void insertCloudFileToFilesTable(long long folderId, const CloudFile* file, const FileUniqueId& uniqueId,
                                     const CloudFile* previous, eFileSyncStatus status, bool extendedAttributes);
    bool insertToFilesTableIfFileUpdated(long long folderId, const FileInfoForDB& info, CloudFile& file,
                                         eFileSyncStatus status, bool extendedAttributes);
    // 0 handled, 1 the cache holds a newer own version, 2 another device's
    // version with other attributes stands in the way (1, 2: nothing written).
    // file's GVSN may be renewed. attrNow: the item's attributes on disk now
    // (see isFilesTableMoreUpdated). listener: borrowed, may be null.
    int insertFromLocalFilesTableToFilesTable(long long folderId, CloudFile* file, long long scanVersion,
                                              const std::function<std::string()>& attrNow, eFileSyncStatus status,
                                              bool extendedAttributes, NewerPlaceLookup* listener);
    void deleteFileRecursive(long long folderId, bool isDirectory, const std::string& fullName,
                             const std::string& path, const std::string& name, eFileSyncStatus status);

    // Renames and moves of rows (full paths for renameFileRecursive).
    bool renameFileRecursiveIfNeeded(long long folderId, const std::string& oldName, const std::string& newName,
                                     const std::string& oldPath, const std::string& newPath);
    bool renameFileRecursive(long long folderId, const std::string& origPath, const std::string& newPath);
    bool renameFiles(SqliteStatement& stmt);
    bool renameFile(long long folderId, const std::string& newPath, const std::string& oldPath,
                    const std::string& newName, const std::string& oldName, bool isDirectory);
    void renameAndUpdateGVSN(long long folderId, const std::string& newPath, const std::string& newName,
                             const std::string& oldPath, const std::string& oldName);
    bool updateFilePathRecursive(long long folderId, const std::string& newPath, const std::string& oldPath,
                                 const std::string& name, bool isDirectory);
    void updateFilePath(long long folderId, const std::string& newPath, const std::string& oldPath,
                        const std::string& name);
    void updateFilePathAndNameNonRecursive(long long folderId, const std::string& newPath, const std::string& newName,
                                           const std::string& oldPath, const std::string& oldName);

    // Identity and sync status.
    void updateFileGuid(long long folderId, const CloudFile* file, const FileGuid& prevGuid);
    void updateFileGvsn(long long folderId, const CloudFile* file);
    long long updateFileGvsnVersion(long long folderId, const FileGuid& guid);
    void updateFileInode(long long folderId, const FileGuid& guid, const FileUniqueId& uniqueId);
    void updateFileInodeAndAttr(long long folderId, const FileGuid& guid, const FileUniqueId& uniqueId,
                                const std::string& attr);
    // Clears the identities directly in path in batches of FILES_LIMIT,
    // yielding the lock between them; raises when the cache closes first.
    void resetFilesInodeInPath(long long folderId, const std::string& path);
    bool resetFilesInodeInPathInternal(long long folderId, const std::string& path);
    void updateFileSynced(long long folderId, const FileGuid& guid, eFileSyncStatus status,
                          const std::string& path) override;
    void updateFilesSynced(const std::vector<SyncedFile>& files) override;
    void updateFileSyncedByName(long long folderId, const std::string& path, const std::string& name,
                                eFileSyncStatus status);
    void updateFileSyncedByFolderID(long long folderId, eFileSyncStatus newStatus, eFileSyncStatus oldStatus);
    void updateFileSyncedByGvsn(long long folderId, const FileVersion& gvsn);

    // Tombstones and removals. The marking forms return the version number
    // they took, used or not.
    long long setFileDeleted(long long folderId, const std::string& path, const std::string& name,
                             eFileSyncStatus status);
    void setFileDeleted(long long folderId, const std::string& path, const std::string& name, const FileVersion& gvsn,
                        eFileSyncStatus status);
    void setFileDeletedRecursive(long long folderId, const std::string& directoryFullPath, eFileSyncStatus status);
    void setFileDeletedRecursiveImpl(SqliteStatement& query, long long folderId, const std::string& path,
                                     eFileSyncStatus status);
    // All or nothing: raises after rolling back.
    void deleteFolder(long long folderId, const std::string& directoryFullPath, const std::string& path,
                      const std::string& name, eFileSyncStatus status);
    long long setFileDeletedByGvsn(long long folderId, const FileVersion& gvsn, eFileSyncStatus status);
    void setFileDeletedByGvsn(long long folderId, const FileVersion& gvsn, const FileVersion& newGvsn,
                              eFileSyncStatus status);
    long long setFileDeletedByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus status);
    void setFileDeletedByGuid(long long folderId, const FileGuid& guid, const FileVersion& newGvsn,
                              eFileSyncStatus status);
    void deleteFileFromFilesByGuid(long long folderId, const FileGuid& guid);
    void deleteCloudFileFromTable(long long folderId, const CloudFile* file);
    void deleteFileFromFilesByGvsn(long long folderId, const FileVersion& gvsn);
    void deleteFileFromFilesByName(long long folderId, const std::string& path, const std::string& name);
    void deleteFilesUnderPath(long long folderId, const std::string& path);
    // One batch; true when it was full, so the caller repeats.
    bool deleteAllFilesOfFolder(long long folderId);

    // Excluded files, populate paths and pins.
    void insertToExcludeFilesTable(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                   const std::string& path, const std::string& name);
    void deleteFileFromExcludeTable(long long folderId, const FileGuid& guid);
    void deleteExcludeFile(long long folderId, const std::string& path, const std::string& name);
    // folder: "/"-separated, leading and trailing "/" ignored.
    void deleteExcludeFolder(long long folderId, std::string& folder);
    void insertToPopulatePaths(long long folderId, const std::string& path, const FileVersion& gvsn);
    void deleteFromPopulatePaths(long long folderId, const std::string& path);
    void deleteFolderFromPopulatePaths(long long folderId);
    // Gets the lock ahead of batch work waiting between its batches.
    void insertToPinnedFolders(long long folderId, const std::string& path, bool pin);
    void deleteFromPinnedFolders(long long folderId, const std::string& path);
    void deleteFromPinnedFoldersByFolderId(long long folderId);

    // The download queue. True when a new entry was made (false: the
    // GUID's entry was updated in place and keeps its queue id).
    bool insertFileToDownloadQueue(long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                                   const FileGuid& parentGuid, const std::string& name, const std::string& attr,
                                   long long modifiedDate, bool forceDownload);
    // The GUID's entry as this connection sees it, rows of its open
    // transaction included.
    std::unique_ptr<DownloadQueueFile> getQueuedRow(const FileGuid& guid);
    // gvsn: the version that was fetched. True when the entry went; false
    // when none was queued, the cache is closing, or (unless forced) a
    // newer version queued meanwhile stays in its place.
    bool deleteFromDownloadQueue(long long folderId, const FileGuid& guid, const FileVersion& gvsn, bool force);
    void deleteAllFilesInFolderFromDownloadQueue(long long folderId);

    // Folder removal and per-folder counters.
    void insertToFoldersToDeleteTable(long long folderId);
    void deleteFromFoldersToDeleteTable(long long folderId);
    // Rows in batches with the lock free between them, then the side rows;
    // the folder's foldersToDelete row goes last. Raises when the cache
    // closes meanwhile; excludeFiles rows stay.
    void deleteFolderFromSync(long long folderId);
    void deleteFromUploadCounters(long long folderId);
    void deleteFromDownloadCounters(long long folderId);
    void setUploadCounterForFolder(long long folderId, int count);
    void setDownloadCounterForFolder(long long folderId, int count);

    // Borrowed; lives as long as the writer.
    SyncCacheReader* getReader() override { return mReader.get(); }
    bool getWaitOnLock();
    // The highest download-queue id handed out; under the writer lock.
    long long getLastDownloadQueueId() const { return mLastDownloadQueueId; }
    void setLastDownloadQueueId(long long id) { mLastDownloadQueueId = id; }

private:
    void loadState(int walAutoCheckpoint);
    void storeKnowledge(WriterStmt::Id id, const char* name, long long folderId, const std::string& versionsText,
                        const std::string& exceptionsText);
    void deleteFolderRow(WriterStmt::Id id, const char* name, long long folderId);
    void writeQueueRow(long long queueId, long long folderId, const FileGuid& guid, const FileVersion& gvsn,
                       const FileGuid& parentGuid, const std::string& name, const std::string& attr,
                       long long modifiedDate, bool forceDownload);
    void setCounterForFolder(WriterStmt::Id id, const char* name, const char* counter, long long folderId,
                             int count);
    void createIndex(const char* sql, const char* failure);
    void createTrigger(const char* sql, const char* name);
    // Asked of the schema, so that a table not made yet logs no error.
    bool hasColumn(const char* table, const char* column);
    void registerCounterFunction(const char* name, void (*function)(sqlite3_context*, int, sqlite3_value**),
                                 void* target);
    void registerPathFunction();
    void markDeleted(WriterStmt::Id id, const char* label, long long folderId, const FileGuid& key,
                     const FileVersion& newGvsn, eFileSyncStatus status);
    void removeByVersion(WriterStmt::Id id, const char* label, long long folderId, const FileGuid& key);
    // A statement of ?1 folder id and, with path, ?2 path.
    void runFolderStatement(WriterStmt::Id id, const char* label, long long folderId, const std::string* path);
    // The row's statement only; the caller reports the path.
    void setSyncedByGuid(long long folderId, const FileGuid& guid, eFileSyncStatus status);
    // Whether the caller has just found no row at the item's place, which
    // leaves the insert no other record's rows there to clear.
    enum class PlaceRow { Unknown, NoneFound };
    void insertRow(long long folderId, const FileGuid& guid, const FileVersion& gvsn, const FileRowValues& item,
                   eFileSyncStatus status, bool extendedAttributes, PlaceRow place);
    void insertCloudFileRow(long long folderId, const CloudFile* file, const FileUniqueId& uniqueId,
                            const CloudFile* previous, eFileSyncStatus status, bool extendedAttributes,
                            PlaceRow place);

    std::unique_ptr<BoostThread> mCheckpointThread;
    std::atomic<bool> mStopCheckpointThread{false};
    std::unique_ptr<SyncCacheReader> mReader;
    // On this connection, under sWriterMutex.
    std::unique_ptr<SyncCacheReader> mOwnReader;
    long long mLastDownloadQueueId = 0;
    CountsOnCommit mCounts{getSyncCacheInfo()};
    bool mWaitOnLock = false;
    bool mRebuildPathIndex;
};
