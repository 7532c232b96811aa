/*
 * Opens a sync cache for writing, loads the state it starts from, checkpoints it in the background
 * and lets pinning work overtake batch work. createSyncCacheWriter builds the object, passes it
 * through init and then calls loadState, which needs the prepared statements and starts the
 * checkpoint thread last. That thread uses the writer through a raw pointer, so the destructor
 * joins it before taking anything apart. Database access goes through sWriterMutex, while the flag
 * for waiting pinning work has a mutex of its own.
 */
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/UptimeWait.h"
#include "common/uuidString.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"

#include <boost/bind/bind.hpp>

#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<SyncCacheWriter> SyncCacheWriter::createSyncCacheWriter(SyncCacheInfo* info, bool skipInitialisation,
                                                                        int walAutoCheckpoint, bool rebuildPathIndex,
                                                                        std::shared_ptr<WalSizeReader> walSize) {
    auto writer = std::make_unique<SyncCacheWriter>(info, skipInitialisation, rebuildPathIndex, std::move(walSize));
    // Must come before init: once the schema has been made, the file exists in either case and a
    // first run can no longer be told from a later one.
    if (!SyncCacheInfo::mFirstRun) {
        const int fd = open(writer->getDBPath().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            SyncCacheInfo::mFirstRun = true;
        else
            close(fd);
    }
    writer = init(std::move(writer), ADDITIONAL_OPEN_FLAGS, true);
    // A standard exception passes on unchanged and anything else becomes an Exception with a fixed
    // text. Either way the local unique_ptr destroys the half-loaded writer, so the destructor has
    // to cope with readers and a thread that were not made yet.
    try {
        writer->loadState(walAutoCheckpoint);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "Exception %s when initializing DB write connection", e.what());
        throw;
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Unknown exception when initializing DB write connection");
        throw Exception("Failed initializing DB write connection");
    }
    return writer;
}

// The UUID and version go into the shared info before the readers are created from it. The thread
// starts last, so a failure in an earlier step leaves no thread running on a writer about to be
// destroyed.
void SyncCacheWriter::loadState(int walAutoCheckpoint) {
    SyncCacheInfo* info = getSyncCacheInfo();
    info->setDeviceUUID(getDeviceUuidFromTable());
    info->setMaxVersion(getMaxVersionNumberFromDB());
    mReader = SyncCacheReader::createSyncCacheReader(info, skipsInitialisation());
    mOwnReader = SyncCacheReader::createOnConnectionOf(*this, sWriterMutex);
    // Seeds the counter from the stored queue, so that ids handed out later continue above those
    // already in the table.
    mLastDownloadQueueId = mReader->getMaxIdInDownloadQueue();
    const int rc = setWalAutoCheckpoint(walAutoCheckpoint);
    DlogFunc(DLOG_DEBUG, "createSyncCacheWriter: set walAutoCheckpoint = %d. (rc = %d)", walAutoCheckpoint, rc);
    createWalCheckpointThread();
}

SyncCacheWriter::SyncCacheWriter(SyncCacheInfo* info, bool skipInitialisation, bool rebuildPathIndex,
                                 std::shared_ptr<WalSizeReader> walSize)
    : SyncCacheWriterBase(info, skipInitialisation, std::move(walSize)), mRebuildPathIndex(rebuildPathIndex) {}

SyncCacheWriter::~SyncCacheWriter() {
    interrupt();
    // Set before the interrupt, so the thread finds the flag whether it is woken from its wait or
    // is just about to test the loop condition.
    mStopCheckpointThread = true;
    if (mCheckpointThread && mCheckpointThread->mThread) {
        mCheckpointThread->mThread->interrupt();
        mCheckpointThread->mThread->join();
    }
    mCheckpointThread.reset();
    // This reader works on the writer's own connection, so it goes before the statements and while
    // db() is still open; the base destructors run only after this body.
    mOwnReader.reset();
    termStatementsImpl();
    mReader.reset();
    mCounts.detach(db());
}

void SyncCacheWriter::initStatements() {
    // Comes first because SQLite refuses to prepare a statement that names a function not yet
    // registered on the connection.
    registerPathFunction();
    for (const auto& definition : WriterStmt::definitions())
        registerStmt(definition.id, std::make_unique<QueryStmt>(db(), definition.name, definition.sql,
                                                                definition.plan, definition.binder));
}

// Returns the stored UUID, or on an empty table makes one and stores it, so that the next start
// finds the same value. If storing fails it raises, and the unsaved UUID is not handed out.
std::string SyncCacheWriter::getDeviceUuidFromTable() {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    std::unique_ptr<SqliteStatement> query;
    try {
        query = std::make_unique<SqliteStatement>(db(), "SELECT device_uuid FROM deviceUUID;");
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to create GetDeviceUuid command", e.code());
    }
    if (checked(*query, "GetDeviceUuid stmt error: execute failed", [&] { return query->step(); }))
        return query->columnText(0);
    const std::string uuid = uuidString().stringVal();
    SqliteStatement& insert = getStmtFromMap(WriterStmt::SetDeviceUuid);
    checked(insert, "SetDeviceUuid stmt error: bind device_uuid failed", [&] { insert.bind(1, uuid); });
    checked(insert, "SetDeviceUuid stmt error: execute failed", [&] { insert.run(); });
    resetStatement(insert);
    return uuid;
}

long long SyncCacheWriter::getMaxVersionNumberFromDB() {
    std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
    SqliteStatement& query = getStmtFromMap(WriterStmt::GetMaxLocalSeq);
    long long seq = 0;
    if (checked(query, "GetMaxLocalSeq stmt error: execute failed", [&] { return query.step(); }))
        seq = query.columnInt64(0);
    // The value is read before this, since a reset ends access to the row. Without the reset the
    // finished query would keep its read transaction open.
    resetStatement(query);
    return seq;
}

void SyncCacheWriter::createWalCheckpointThread() {
    boost::function<void()> body = boost::bind(&SyncCacheWriter::threadWalCheckpoint, this);
    mCheckpointThread = std::make_unique<BoostThread>(body);
}

void SyncCacheWriter::threadWalCheckpoint(SyncCacheWriter* writer) {
    SyncCacheInfo* info = writer->getSyncCacheInfo();
    try {
        int cycle = 0;
        while (!writer->mStopCheckpointThread) {
            rs_wait_uptime(CHECKPOINT_CYCLE_SECONDS);
            if (!info->getShouldClose()) {
                writer->wal_checkpoint();
                // The wait comes first, so the passes run with cycle 0 to 29 and the 30th forces a
                // checkpoint: 30 times 30 seconds, about 15 minutes. The continue skips the
                // increment, so the next round is again 30 passes.
                if (cycle >= FORCED_CHECKPOINT_CYCLES - 1) {
                    writer->wal_checkpoint_with_lock();
                    cycle = 0;
                    continue;
                }
            }
            ++cycle;
        }
    } catch (...) {
        // The handler is outside the loop, so any exception that gets here ends checkpointing for
        // this writer; nothing restarts the thread.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted) {
            DlogFunc(DLOG_DEBUG, "threadWalCheckpoint: interrupted, the writer is going away\n");
        } else if (!info->getShouldClose()) {
            if (failure.isException())
                DlogFunc(DLOG_ERROR, "threadWalCheckpoint: exception %s", failure.message().c_str());
            else
                DlogFunc(DLOG_ERROR, "threadWalCheckpoint: Uncaught exception of unknown type");
        }
    }
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "threadWalCheckpoint: Exit thread");
}

// Uses a mutex separate from sWriterMutex, so the flag can be raised while a batch still holds the
// writer lock. The condition variable is shared by all writers, so waiters are all woken and each
// tests its own flag again.
void SyncCacheWriter::setWaitOnLock(bool wait) {
    std::lock_guard<std::mutex> lock(SyncCacheInfo::mWaitWriterMutex);
    mWaitOnLock = wait;
    if (!wait) SyncCacheInfo::mWaitWriterConditionVariable.notify_all();
}

// Call it without holding sWriterMutex, or the pinning operation being waited for could never get
// that lock. The wait has no timeout, so closing is noticed only when something notifies the
// condition variable.
void SyncCacheWriter::waitForWriterMutex() {
    std::unique_lock<std::mutex> lock(SyncCacheInfo::mWaitWriterMutex);
    while (mWaitOnLock && !getSyncCacheInfo()->getShouldClose())
        SyncCacheInfo::mWaitWriterConditionVariable.wait(lock);
}

void SyncCacheWriter::setPinningVersion(long long version) {
    setWaitOnLock(true);
    try {
        std::lock_guard<std::recursive_mutex> lock(sWriterMutex);
        SqliteStatement& insert = getStmtFromMap(WriterStmt::SetPinningVersion);
        checked(insert, "SetPinningVersion stmt error: bind vsn failed", [&] { insert.bind(1, version); });
        checked(insert, "SetPinningVersion stmt error: execute failed", [&] { insert.run(); });
        resetStatement(insert);
    } catch (const Exception& e) {
        // The lock guard has already gone out of scope here. The flag is lowered before the
        // rethrow, because left set it would keep batch work waiting.
        setWaitOnLock(false);
        DlogFunc(DLOG_ERROR, "setPinningVersion: error while set pinning version: %s", e.what());
        throw;
    }
    setWaitOnLock(false);
}
