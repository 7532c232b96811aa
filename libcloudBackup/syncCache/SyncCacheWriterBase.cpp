/*
 * Runs the transactions and write-ahead log checkpoints of a write connection under one
 * process-wide lock. beginTransaction takes the lock and keeps it; the matching commit or rollback
 * gives it back, on the same thread. Nested levels are only counted, so normally just the
 * outermost one sends commands to SQLite, and a rollback at any level turns the outer commit into
 * a rollback. SyncCacheTransaction ties such a pair to a scope. Because a transaction holds the
 * lock throughout, a checkpoint from another thread cannot fall inside it.
 */
#include "libcloudBackup/syncCache/SyncCacheWriterBase.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <boost/thread/thread.hpp>


// Recursive, so that a thread inside a transaction can begin a nested one or call methods that
// lock again.
std::recursive_mutex SyncCacheWriterBase::sWriterMutex;
// Shared by all writers and guarded by sWriterMutex; cleared only when an outermost transaction
// begins.
bool SyncCacheWriterBase::rollbackCalled = false;

SyncCacheWriterBase::SyncCacheWriterBase(SyncCacheInfo* info, bool skipInitialisation,
                                         std::shared_ptr<WalSizeReader> walSize)
    : SyncCacheBase(info, skipInitialisation),
      mWalSize(walSize ? std::move(walSize) : std::make_shared<WalSizeReader>()) {}

// Returns the new depth, 1 for the outermost level. If BEGIN fails, the lock is released and the
// depth stays as it was, so the caller must not commit or roll back.
int SyncCacheWriterBase::beginTransaction() {
    sWriterMutex.lock();
    try {
        if (mTransactionDepth == 0) {
            rollbackCalled = false;
            execCommand(BEGIN_TRANSACTION_COMMAND);
        }
    } catch (...) {
        sWriterMutex.unlock();
        throw;
    }
    return ++mTransactionDepth;
}

// Sends BEGIN alone: it neither takes the lock nor counts a level.
void SyncCacheWriterBase::execBeginTransaction() { execCommand(BEGIN_TRANSACTION_COMMAND); }

// False means the work was discarded. Example: A begins (depth 1), B begins (depth 2) and rolls
// back; the depth returns to 1 and only the flag is set. A's commit then sees the flag, sends
// ROLLBACK and returns false, so A's own changes go too.
bool SyncCacheWriterBase::commitTransaction(bool force) {
    if (rollbackCalled) {
        rollbackTransaction(force);
        return false;
    }
    commitOrRollbackTransaction(force, COMMIT_TRANSACTION_COMMAND);
    return true;
}

void SyncCacheWriterBase::rollbackTransaction(bool force) {
    rollbackCalled = true;
    commitOrRollbackTransaction(force, ROLLBACK_TRANSACTION_COMMAND);
}

void SyncCacheWriterBase::commitOrRollbackTransaction(bool force, const char* command) {
    // No level is open, so there is no lock from a begin to give back, and unlocking here would be
    // undefined behaviour.
    if (mTransactionDepth <= 0) {
        DlogFunc(DLOG_ERROR, "%s called while beginTransactionCounter=%d", command, mTransactionDepth);
        mTransactionDepth = 0;
        return;
    }
    // The level counts as ended even if the command then fails: the lock is released before the
    // rethrow, so the caller must not end it a second time.
    --mTransactionDepth;
    try {
        if (mTransactionDepth == 0 || force) {
            execCommand(command);
            // A forced command at an inner level ends the real transaction early; a new one is
            // opened at once so that the outer levels still have one to end.
            if (mTransactionDepth > 0) execCommand(BEGIN_TRANSACTION_COMMAND);
        }
    } catch (...) {
        sWriterMutex.unlock();
        throw;
    }
    sWriterMutex.unlock();
}

SyncCacheTransaction::SyncCacheTransaction(SyncCacheWriterBase& writer) : mWriter(writer) {
    mWriter.beginTransaction();
}

SyncCacheTransaction::~SyncCacheTransaction() {
    if (!mOpen) return;
    // Destructors are noexcept by default, so an exception leaving this one would terminate the
    // process.
    try {
        mWriter.rollbackTransaction(false);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "SyncCacheTransaction: rollback failed: %s", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "SyncCacheTransaction: rollback failed");
    }
}

bool SyncCacheTransaction::commit() {
    // Cleared before the commit: if that raises, the level and its lock are already gone, and the
    // destructor must not roll back again.
    mOpen = false;
    return mWriter.commitTransaction(false);
}

void SyncCacheWriterBase::deleteFromTable(const std::string& tableName) {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    try {
        SqliteStatement::execute(db(), "DELETE FROM " + tableName + ";");
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to delete '" + tableName + "' table in cloud db", e.code());
    }
}

unsigned SyncCacheWriterBase::getWalFileSizeMB() {
    return mWalSize->walFileSizeMB(getSyncCacheInfo()->getSyncWalDBName());
}

// Sets both SQLite's own threshold and the size below which wal_checkpoint does nothing. Negative
// keeps SQLite's default of 1000 pages with a limit of 0 MB; 0 turns SQLite's automatic checkpoint
// off. Otherwise the limit is the page count divided by 1024, rounded down: 4096 gives 4 MB, 1000
// gives 0.
int SyncCacheWriterBase::setWalAutoCheckpoint(int pages) {
    int sqlitePages;
    if (pages < 0) {
        mWalSizeLimitMB = 0;
        sqlitePages = 1000;
    } else if (pages == 0) {
        mWalSizeLimitMB = FORCED_CHECKPOINT_MB;
        sqlitePages = 0;
    } else {
        mWalSizeLimitMB = static_cast<unsigned>(pages / 1024);
        sqlitePages = pages;
    }
    return sqlite3_wal_autocheckpoint(db(), sqlitePages);
}

// Call with sWriterMutex held: sqlite3_errmsg describes the latest call on the connection, so
// another thread's call in between would replace the reason.
int SyncCacheWriterBase::runCheckpoint(std::string& reason) {
    const int rc = sqlite3_wal_checkpoint_v2(db(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    reason = rc == SQLITE_OK ? "" : sqlite3_errmsg(db());
    return rc;
}

void SyncCacheWriterBase::wal_checkpoint() {
    const bool trace = gDLevel & DBG_BACKUP;
    const unsigned size = getWalFileSizeMB();
    if (size <= mWalSizeLimitMB) {
        if (trace) DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint deferred, WAL size: %u MB", size);
        return;
    }
    // Only tries the lock, so a busy writer is never held up; a skipped checkpoint is left to a
    // later cycle.
    std::unique_lock<std::recursive_mutex> lock(sWriterMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (trace) DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint failed to get write lock");
        return;
    }
    std::string reason;
    const int rc = runCheckpoint(reason);
    if (rc == SQLITE_OK) {
        if (trace)
            DlogFunc(DLOG_DEBUG,
                     "SyncCacheWriterBase::wal_checkpoint : sqlite3_wal_checkpoint_v2 completed successfully");
        getSyncCacheInfo()->setShouldPerformWalCheckpoint(false);
    } else if (trace) {
        DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint failed: rc: %d, reason: %s", rc, reason.c_str());
    }
}

// Unlike wal_checkpoint, waits for the lock and repeats while SQLite reports busy or locked, until
// the log is small enough or the cache closes.
void SyncCacheWriterBase::wal_checkpoint_with_lock() {
    const bool trace = gDLevel & DBG_BACKUP;
    SyncCacheInfo* info = getSyncCacheInfo();
    const unsigned size = getWalFileSizeMB();
    if (size <= FORCED_CHECKPOINT_MB) {
        if (trace)
            DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint_with_lock deferred, WAL size: %u MB", size);
        return;
    }
    DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint_with_lock started");
    info->setShouldPerformWalCheckpoint(true);
    // Unsigned subtraction keeps the elapsed time right even if the counter wraps between the two
    // readings.
    const unsigned startMs = rs_uptime_ms();
    try {
        // Starting as busy lets the loop begin; "closing" is what gets logged if the cache closes
        // before the first attempt.
        int rc = SQLITE_BUSY;
        std::string reason = "closing";
        while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (info->getShouldClose()) break;
            {
                // The lock covers one attempt only, so writers can work during the retry wait
                // below.
                std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
                rc = runCheckpoint(reason);
            }
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
            const unsigned now = getWalFileSizeMB();
            // The log shrank by other means, which counts as success although this attempt failed.
            if (now <= FORCED_CHECKPOINT_MB) {
                rc = SQLITE_OK;
                break;
            }
            // Raised again because a successful wal_checkpoint may have lowered it meanwhile.
            info->setShouldPerformWalCheckpoint(true);
            if (trace)
                DlogFunc(DLOG_DEBUG,
                         "wal_checkpoint_with_lock: wal checkpoint didn't complete (rc: %d, reason: %s), WAL size: %u MB",
                         rc, reason.c_str(), now);
            rs_wait_uptime(FORCED_CHECKPOINT_RETRY_SECONDS);
        }
        if (rc == SQLITE_OK) {
            if (trace)
                DlogFunc(DLOG_DEBUG, "sqlite3_wal_checkpoint_v2: wal_checkpoint completed successfully after %u seconds",
                         (rs_uptime_ms() - startMs) / 1000u);
        } else {
            DlogFunc(DLOG_DEBUG, "sqlite3_wal_checkpoint_v2 failed: rc: %d, reason: %s", rc, reason.c_str());
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted) {
            // The owner is stopping the checkpoint thread.
            info->setShouldPerformWalCheckpoint(false);
            DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint_with_lock stopped");
            // Passed on so that threadWalCheckpoint leaves its loop; this skips the lines after
            // the handler, hence the flag is lowered above.
            failure.rethrow();
        }
        // Other failures end here, so the checkpoint thread lives on and tries again in a later
        // round.
        if (!info->getShouldClose()) {
            if (failure.is<std::exception>())
                DlogFunc(DLOG_ERROR, "wal_checkpoint_with_lock: exception %s", failure.what().c_str());
            else
                DlogFunc(DLOG_ERROR, "wal_checkpoint_with_lock: unknown exception");
        }
    }
    DlogFunc(DLOG_DEBUG, "SyncCacheWriterBase::wal_checkpoint_with_lock stopped");
    info->setShouldPerformWalCheckpoint(false);
}
