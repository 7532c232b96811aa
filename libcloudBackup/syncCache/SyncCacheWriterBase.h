#pragma once
// The base of every write connection to a sync cache. All writes of the
// process serialise on one recursive lock, sWriterMutex, shared by all
// write connections of all caches; a transaction keeps one level of it from
// beginTransaction to the matching commit or rollback, and only the
// outermost level talks to SQLite unless forced. A rollback asked for at
// any inner level turns the outermost commit into a rollback.
// Also keeps the write-ahead log small: a periodic checkpoint that never
// waits for the lock, and a forced one that retries while readers hold the
// log and meanwhile holds back new iterators.
// Threads: the transaction depth and rollbackCalled are touched only by the
// holder of sWriterMutex.
// Lock order of the sync cache (outer first):
//   - a scanner's lock, then sWriterMutex: the scan threads; a scanner's
//     iterator keeps its lock while the scan writes.
//   - sWriterMutex, then the staging table's lock (SyncCacheDownloadFiles,
//     download side), the lock of the writer's reader (its lookups) and the
//     SyncCacheInfo mutexes. The writer's own reader locks sWriterMutex
//     itself. Any writing thread, and the engine's folder root records.
//   - a reader's lock, then a SyncKnowledge's lock, then the other
//     knowledge's it is given; no knowledge lock is held while waiting for
//     the writer (saving releases it first).
//   - leaves, under which nothing is taken: the SyncCacheInfo mutexes
//     (mWaitWriterMutex is released before the writer lock is taken), the
//     active-connections list, the asynchronous counts' flags and
//     PortalSyncKnowledgeData's.
// Recursive, as each is re-entered by its holder: sWriterMutex (a
// transaction keeps one level while its operations take more), a
// connection's lock (an iterator keeps it while its holder goes on calling
// the connection) and a knowledge's (its operations call each other). The
// waits on the SyncCacheInfo conditions are boost condition variables, so
// they stay interruption points.
#include "libcloudBackup/syncCache/SyncCacheBase.h"
#include "libcloudBackup/syncCache/WalSizeReader.h"

#include <memory>
#include <mutex>
#include <string>

class SyncCacheWriterBase : public SyncCacheBase {
public:
    static constexpr const char* BEGIN_TRANSACTION_COMMAND = "begin transaction;";
    static constexpr const char* COMMIT_TRANSACTION_COMMAND = "commit transaction;";
    static constexpr const char* ROLLBACK_TRANSACTION_COMMAND = "rollback transaction;";
    static constexpr int ADDITIONAL_OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Above this the forced checkpoint runs, and down to it it retries.
    static constexpr unsigned FORCED_CHECKPOINT_MB = 100;
    static constexpr int FORCED_CHECKPOINT_RETRY_SECONDS = 10;

    static std::recursive_mutex sWriterMutex;
    static bool rollbackCalled;

    // walSize null: the WAL file's real size.
    SyncCacheWriterBase(SyncCacheInfo* info, bool skipInitialisation,
                        std::shared_ptr<WalSizeReader> walSize = nullptr);

    void initStatements() override {}
    void termStatements() override {}

    // Takes one level of sWriterMutex, kept until the matching end.
    int beginTransaction();
    void execBeginTransaction();
    // False (and rolled back) when a rollback was asked for at any level.
    bool commitTransaction(bool force);
    void rollbackTransaction(bool force);
    void commitOrRollbackTransaction(bool force, const char* command);
    int getTransactionDepth() const { return mTransactionDepth; }

    void deleteFromTable(const std::string& tableName);

    unsigned getWalFileSizeMB();
    // pages < 0: limit 0 MB, SQLite's checkpoint at 1000 pages; 0: limit
    // 100 MB, SQLite's off; > 0: limit pages/1024 MB, SQLite's at pages.
    int setWalAutoCheckpoint(int pages);
    unsigned getWalSizeLimitMB() const { return mWalSizeLimitMB; }
    void wal_checkpoint();
    void wal_checkpoint_with_lock();

private:
    int runCheckpoint(std::string& reason);

    int mTransactionDepth = 0;
    unsigned mWalSizeLimitMB = 0;
    std::shared_ptr<WalSizeReader> mWalSize;
};

// One transaction level of a write connection for a scope: begins on
// construction (taking its level of sWriterMutex) and ends with commit(), or
// with a rollback when the scope is left without it, also by an exception.
// A failed rollback is logged, never thrown: the destructor may run while
// an exception is already travelling. The writer must outlive the object,
// which belongs to the thread that made it.
class SyncCacheTransaction {
public:
    explicit SyncCacheTransaction(SyncCacheWriterBase& writer);
    ~SyncCacheTransaction();
    SyncCacheTransaction(const SyncCacheTransaction&) = delete;
    SyncCacheTransaction& operator=(const SyncCacheTransaction&) = delete;

    // Ends the level even when it throws; false (and rolled back) when a
    // rollback was asked for at any level.
    bool commit();

private:
    SyncCacheWriterBase& mWriter;
    bool mOpen = true;
};
