#pragma once
// The single writer connection of a volume's sync cache. Created by the
// engine when it opens the cache (createSyncCacheWriter): creates or repairs
// the schema, prepares its statements, loads the device UUID and the local
// version counter into the shared state, keeps a reader of its own for the
// lookups its updates depend on, and runs a thread that checkpoints the
// write-ahead log every 30 seconds.
// Ownership: the engine owns the writer; the writer owns its reader, its
// statements and the checkpoint thread. Every operation takes
// sWriterMutex, so any thread may call them; the lock order is the writer
// lock before the writer's reader's lock and before the counter mutexes of
// SyncCacheInfo.
#include "common/BoostThread.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriterBase.h"
#include "libcloudBackup/syncCache/SyncCacheWriterStatements.h"

#include <atomic>
#include <memory>
#include <string>

class SyncCacheWriter : public SyncCacheWriterBase {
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
                                                                  std::shared_ptr<WalCheckpointTiming> timing = nullptr);

    SyncCacheWriter(SyncCacheInfo* info, bool skipInitialisation, bool rebuildPathIndex,
                    std::shared_ptr<WalCheckpointTiming> timing = nullptr);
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

    // Borrowed; lives as long as the writer.
    SyncCacheReader* getReader() const { return mReader.get(); }
    // The highest download-queue id handed out; under the writer lock.
    long long getLastDownloadQueueId() const { return mLastDownloadQueueId; }
    void setLastDownloadQueueId(long long id) { mLastDownloadQueueId = id; }

private:
    void loadState(int walAutoCheckpoint);
    void storeKnowledge(WriterStmt::Id id, const char* name, long long folderId, const std::string& versionsText,
                        const std::string& exceptionsText);
    void deleteFolderRow(WriterStmt::Id id, const char* name, long long folderId);
    void createIndex(const char* sql, const char* failure);
    void createTrigger(const char* sql, const char* name);
    bool compiles(const char* sql);
    void registerCounterFunction(const char* name, void (*function)(sqlite3_context*, int, sqlite3_value**));

    std::unique_ptr<BoostThread> mCheckpointThread;
    std::atomic<bool> mStopCheckpointThread{false};
    std::unique_ptr<SyncCacheReader> mReader;
    long long mLastDownloadQueueId = 0;
    bool mWaitOnLock = false;
    bool mRebuildPathIndex;
};
