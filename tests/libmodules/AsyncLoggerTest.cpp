/*
 * Tests the queue of AsyncLogger and the thread that empties it into table logs: overflow,
 * filtering, batching, retention and failed inserts. Several tests hold the log-database lock so
 * that the writer stalls and entries pile up, then release it and look at what was stored. Because
 * the writer works on its own thread, results are awaited with drain, waitFor or eventually before
 * they are compared. BatchCounter sees the size of each commit through SQLite hooks, and
 * RecordingSink sees the entries handed to the sinks.
 */
#include "tests/support/LoggerTestSupport.h"
#include "common/SqliteStatement.h"
#include "libmodules/LogWriter.h"
#include "common/UptimeWait.h"
#include "libmodules/SqliteLock.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

// The lock keeps the writer from storing anything, so the queue fills to exactly kMaxQueued. The
// next entry is turned into the single overflow notice, and later ones are dropped without a trace
// in the queue size.
TEST(AsyncLogger, FullQueueWritesOneOverflowEntryThenDrops) {
    QuietTrace quiet;
    TestLogger logger;
    AsyncLogger* writer = logger->getAsyncLogger();
    sqlite3_mutex_enter(logger->getLogDBLock());
    // The worker takes this one and then waits for the lock.
    logger->Log(90001, "u", "a:held");
    // The held entry must have left the queue before the loop starts; otherwise it would take one
    // of the 5000 places and the counts below would be off by one.
    ASSERT_TRUE(agenttest::eventually([&] { return writer->queued() == 0; }));
    for (int i = 0; i < AsyncLogger::kMaxQueued; ++i) logger->Log(90001, "u", "a:q");
    EXPECT_EQ(5000u, writer->queued());
    // The notice takes the place of this entry but keeps its user name, which is why the stored
    // row says "late".
    logger->Log(90001, "late", "a:overflow");
    EXPECT_EQ(5001u, writer->queued());
    for (int i = 0; i < 10; ++i) logger->Log(90001, "u", "a:dropped");
    EXPECT_EQ(5001u, writer->queued());
    sqlite3_mutex_leave(logger->getLogDBLock());

    ASSERT_TRUE(logger.waitFor("code = 10001", 1));
    ASSERT_TRUE(agenttest::eventually([&] { return writer->queued() == 0; }));
    // Id 5002 is the held entry, the 5000 queued ones and the notice; a dropped entry uses up no
    // id.
    EXPECT_EQ(
        (std::vector<std::string>{"5002|10001|late|Logger queue is full. some logs may be lost"}),
        logger.rows("SELECT id, code, username, details FROM logs ORDER BY id DESC LIMIT 1"));
    EXPECT_EQ(0, logger.count("details = 'a:dropped' OR details = 'a:overflow'"));
}

TEST(AsyncLogger, SeverityAndDeepAuditFilters) {
    QuietTrace quiet;
    TestLogger logger;
    struct Case {
        int code;
        bool deepAudit;
        bool stored;
    } cases[] = {
        {90001, false, true},   // info (6)
        {10004, false, false},  // debug (7)
        {12345, false, false},  // not in the catalogue
        {20180, false, false},  // deep audit off
        {20180, true, true},
    };
    for (const Case& c : cases) {
        logger->getAsyncLogger()->mDeepAuditLogs = c.deepAudit;
        // The index of the case makes the details unique, so the count below sees this entry
        // alone. It is computed from the address of c, which works because c is a reference into
        // the array.
        std::string details = "details:case" + std::to_string(&c - cases);
        logger->Log(c.code, "u", details);
        // After the drain a missing row means that the entry was filtered out, not that it is
        // still on its way.
        ASSERT_TRUE(logger.drain());
        EXPECT_EQ(c.stored ? 1 : 0, logger.count("details = '" + details + "'")) << c.code;
    }
    // At minimum severity 7 the code missing from the catalogue is stored, although the same code
    // was filtered out in the loop above.
    logger->SetMinLogSeverity(7);
    logger->Log(12345, "u", "x:unknown");
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(1, logger.count("code = 12345"));
}

// Counts the rows of table logs that each commit on the logger's connection
// inserted or deleted (op); the hooks run on the writer's thread.
struct BatchCounter {
    explicit BatchCounter(int op = SQLITE_DELETE) : op(op) {}
    const int op;
    std::mutex mutex;
    std::vector<int> batches;
    int pending = 0;
    // SQLite calls this once for each changed row, before the commit, so pending grows until
    // onCommit closes the batch.
    static void onUpdate(void* self, int op, const char*, const char* table, sqlite3_int64) {
        BatchCounter* counter = static_cast<BatchCounter*>(self);
        std::lock_guard<std::mutex> guard(counter->mutex);
        if (op == counter->op && std::string(table) == "logs") ++counter->pending;
    }
    static int onCommit(void* self) {
        BatchCounter* counter = static_cast<BatchCounter*>(self);
        std::lock_guard<std::mutex> guard(counter->mutex);
        // Each commit adds an element, even one that touched no counted row; such a commit adds a
        // 0.
        counter->batches.push_back(counter->pending);
        counter->pending = 0;
        // Zero lets the commit go ahead; any other value would make SQLite turn it into a
        // rollback.
        return 0;
    }
    // Under the log-database lock, so no statement of the writer is running.
    void install(Logger* logger) { hook(logger, this); }
    void remove(Logger* logger) { hook(logger, nullptr); }
    std::vector<int> committed() {
        std::lock_guard<std::mutex> guard(mutex);
        return batches;
    }
    int committedRows() {
        std::vector<int> all = committed();
        return std::accumulate(all.begin(), all.end(), 0);
    }

private:
    // A null counter takes the hooks off again. The connection holds a bare pointer to the
    // counter, so a test calls remove before its counter goes out of scope.
    static void hook(Logger* logger, BatchCounter* counter) {
        SqliteLock lock(logger->getLogDBLock());
        sqlite3_update_hook(logger->getConnection(), counter ? onUpdate : nullptr, counter);
        sqlite3_commit_hook(logger->getConnection(), counter ? onCommit : nullptr, counter);
    }
};

// Records every entry the writer hands its sinks, from the writer's thread.
struct SinkRecord {
    std::mutex mutex;
    std::vector<std::string> details;
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(mutex);
        return details;
    }
};

// Only the details are kept, because the tests put the thread and the position of an entry there.
// The record belongs to the test and has to stay alive while the writer hands out entries.
class RecordingSink : public LogWriter {
public:
    explicit RecordingSink(SinkRecord* record) : mRecord(record) {}
    void writeEntry(int, E_LogTopic, E_LogSeverity, const std::string&, const std::string&,
                    const std::string& details, long long, const std::string&,
                    E_LogSourceType) override {
        std::lock_guard<std::mutex> guard(mRecord->mutex);
        mRecord->details.push_back(details);
    }

private:
    SinkRecord* mRecord;
};

// The pause between full batches runs on the clock: the next batch waits
// for the whole of it.
TEST(AsyncLogger, RetentionDeletesOldRowsInBatchesASecondApart) {
    QuietTrace quiet;
    const time_t now = 1800000000;
    FakeClock clock(now);
    TestLogger logger;
    const int keep = Logger::kKeepPeriodSeconds;
    // Old rows are 10 seconds past the keep period and young ones are 10 seconds old, so neither
    // group sits on the limit.
    const long long old = now - keep - 10;
    const long long young = now - 10;
    logger.exec("BEGIN");
    // 1200 old rows give two full batches of 500 and a last one of 200.
    for (int i = 0; i < 1200; ++i)
        logger.exec("INSERT INTO logs (time, code) VALUES (" + std::to_string(old) + ", 90001)");
    for (int i = 0; i < 100; ++i)
        logger.exec("INSERT INTO logs (time, code) VALUES (" + std::to_string(young) + ", 90001)");
    logger.exec("COMMIT");

    BatchCounter counter;
    // The hooks go in after the COMMIT above, since that commit would otherwise be recorded as a
    // batch of 0 at the front.
    counter.install(logger.get());
    // Other threads may already be waiting on the uptime clock; the retention thread is recognised
    // as one waiter more than this.
    const unsigned before = rs_uptime_waiters();
    // The deletion needs a thread of its own: it blocks in its pauses until this thread moves the
    // clock. DeleteLogsInternal is entered with the log-database lock held.
    auto retention = std::async(std::launch::async, [&] {
        sqlite3_mutex_enter(logger->getLogDBLock());
        logger->getAsyncLogger()->DeleteLogsInternal(keep);
        sqlite3_mutex_leave(logger->getLogDBLock());
    });
    // Waits for the commit and for the pause that follows it. If the clock moved after the commit
    // but before the pause began, the step would not count towards that pause.
    const auto pausedAfter = [&](std::vector<int> batches) {
        return agenttest::eventually([&] {
            return counter.committed() == batches && rs_uptime_waiters_settled(before + 1);
        });
    };
    ASSERT_TRUE(pausedAfter({500}));
    clock.advanceMs(999);
    // The paused thread must have looked at the new time first, or finding no further batch would
    // prove nothing.
    ASSERT_TRUE(FakeClock::seenByPauses(before + 1));
    EXPECT_EQ((std::vector<int>{500}), counter.committed()) << "the next batch came before the pause was over";
    clock.advanceMs(1);
    ASSERT_TRUE(pausedAfter({500, 500}));
    // This ends the second pause. The third batch has only 200 rows, so the run finishes without
    // another pause and the clock needs no further step.
    clock.advance(1);
    ASSERT_EQ(std::future_status::ready, retention.wait_for(std::chrono::minutes(2)));
    counter.remove(logger.get());

    EXPECT_EQ((std::vector<int>{500, 500, 200}), counter.committed());
    EXPECT_EQ(100, logger.count());
    EXPECT_EQ(0, logger.count("time = " + std::to_string(old)));
}

TEST(AsyncLogger, RetentionKeepsYoungRowsBetweenOldOnes) {
    QuietTrace quiet;
    const time_t now = 1800000000;
    FakeClock clock(now, FakeClock::Uptime::System);
    TestLogger logger;
    const long long old = now - Logger::kKeepPeriodSeconds - 10;
    // 64-bit times: a value past 2038 must not wrap into "old".
    const long long future = 3000000000LL;
    for (long long t : {old, static_cast<long long>(now) - 5, old, future, old})
        logger.exec("INSERT INTO logs (time, code) VALUES (" + std::to_string(t) + ", 90001)");
    ASSERT_TRUE(logger->getAsyncLogger()->DeleteOldLogs(Logger::kKeepPeriodSeconds));
    // The condition "1" is true for each row, so this waits until two rows are left in the table.
    ASSERT_TRUE(logger.waitFor("1", 2));
    EXPECT_EQ((std::vector<std::string>{"2", "4"}), logger.rows("SELECT id FROM logs ORDER BY id"));
}

// Entries queued while the writer waits for the lock pile up; once it gets
// the lock they are stored in transactions of at most kLogBatch entries,
// each thread's in its order, the less severe filtered out, none lost, and
// the sinks still see every one of them.
TEST(AsyncLogger, ABurstFromSeveralThreadsIsStoredInBoundedBatchesInOrder) {
    QuietTrace quiet;
    TestLogger logger;
    AsyncLogger* writer = logger->getAsyncLogger();
    SinkRecord sink;
    writer->AddWriter(new RecordingSink(&sink));
    BatchCounter counter(SQLITE_INSERT);
    counter.install(logger.get());
    const int kThreads = 4, kPerThread = 300;
    {
        // The lock is held until all threads are joined, so the backlog builds up in full. Its
        // 1200 entries stay well below kMaxQueued, so none is dropped.
        SqliteLock hold(logger->getLogDBLock());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Every other entry is of debug severity, below the default minimum.
                for (int i = 0; i < kPerThread; ++i)
                    logger->Log(i % 2 ? 10004 : 90001, "u", "t" + std::to_string(t) + ":" + std::to_string(i));
            });
        for (std::thread& thread : threads) thread.join();
    }
    // 4 threads times 300 entries, of which the even half passes the filter: 600 rows.
    const int stored = kThreads * kPerThread / 2;
    ASSERT_TRUE(agenttest::eventually([&] { return counter.committedRows() == stored; }))
        << counter.committedRows();
    // The sinks get all 1200 entries, filtered ones included, so the row count alone does not show
    // that they are done.
    ASSERT_TRUE(agenttest::eventually([&] { return sink.seen().size() == static_cast<size_t>(kThreads * kPerThread); }));
    counter.remove(logger.get());

    // A batch is measured in entries taken from the queue, not in rows stored, so the 1200 entries
    // are divided here and not the 600 rows.
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread / AsyncLogger::kLogBatch), counter.committed().size())
        << "one commit per full batch";
    std::map<int, std::vector<int>> rowsOf, seenBy;
    // Splits details such as "t2:17" at the colon and appends 17 to the list of thread 2.
    auto parse = [](const std::string& details, std::map<int, std::vector<int>>& into) {
        size_t colon = details.find(':');
        into[std::stoi(details.substr(1, colon - 1))].push_back(std::stoi(details.substr(colon + 1)));
    };
    for (const std::string& details : logger.rows("SELECT details FROM logs ORDER BY id")) parse(details, rowsOf);
    for (const std::string& details : sink.seen()) parse(details, seenBy);
    std::vector<int> kept, all;
    for (int i = 0; i < kPerThread; ++i) {
        all.push_back(i);
        if (i % 2 == 0) kept.push_back(i);
    }
    // Order is compared within each thread only; how the threads interleave is left open.
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kept, rowsOf[t]) << "thread " << t;
        EXPECT_EQ(all, seenBy[t]) << "thread " << t;
    }
    EXPECT_EQ(0u, writer->failedInserts());
}

// Makes the insert of the entry with details 'x:bad' fail: the statement
// alone, the whole transaction, or the commit (a deferred foreign key).
const char* const kStatementFails =
    "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.details = 'x:bad' "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
// RAISE(ROLLBACK) also undoes the entries that the same transaction had inserted before the bad
// one, so these have to be stored again.
const char* const kTransactionFails =
    "CREATE TRIGGER refuse BEFORE INSERT ON logs WHEN NEW.details = 'x:bad' "
    "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;";
// Here the insert itself succeeds. The child row points to parent 99, which does not exist, and
// because the key is deferred SQLite reports this only at the commit.
const char* const kCommitFails =
    "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
    "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
    "CREATE TRIGGER refuse AFTER INSERT ON logs WHEN NEW.details = 'x:bad' "
    "BEGIN INSERT INTO child VALUES (99); END;";

TEST(AsyncLogger, AFailureInsideABatchLosesOnlyTheEntryThatFailed) {
    QuietTrace quiet(DLOG_NONE);
    struct Case {
        const char* name;
        const char* fault;
    } cases[] = {
        {"statement", kStatementFails},
        {"transaction", kTransactionFails},
        {"commit", kCommitFails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLogger logger;
        AsyncLogger* writer = logger->getAsyncLogger();
        logger.exec(c.fault);
        {
            SqliteLock hold(logger->getLogDBLock());
            SqliteStatement::execute(logger->getConnection(), "PRAGMA foreign_keys = ON;");
            // The bad entry is the sixth of ten, so there are good entries on both sides of it to
            // lose.
            for (int i = 0; i < 10; ++i) logger->Log(90001, "u", i == 5 ? "x:bad" : "x:" + std::to_string(i));
        }
        ASSERT_TRUE(logger.drain());
        // Entries that were rolled back and then stored on a second try do not count as failed.
        EXPECT_EQ(1u, writer->failedInserts());
        // Sorting by id shows that the order survives the retry; the entries that drain logs
        // itself are left out.
        EXPECT_EQ((std::vector<std::string>{"x:0", "x:1", "x:2", "x:3", "x:4", "x:6", "x:7", "x:8", "x:9"}),
                  logger.rows("SELECT details FROM logs WHERE details NOT LIKE 'a:drain%' ORDER BY id"));
    }
}

// A lone entry is committed by itself, and so is the next one: the writer
// never keeps a transaction open for entries yet to come.
TEST(AsyncLogger, AnEntryQueuedAloneIsCommittedWithoutWaitingForMore) {
    QuietTrace quiet;
    TestLogger logger;
    BatchCounter counter(SQLITE_INSERT);
    counter.install(logger.get());
    logger->Log(90001, "u", "a:first");
    // The second entry is logged only after this commit was seen; logged earlier, it could share
    // the transaction and give one batch of 2.
    EXPECT_TRUE(agenttest::eventually([&] { return counter.committed() == std::vector<int>{1}; }));
    logger->Log(90001, "u", "a:second");
    EXPECT_TRUE(agenttest::eventually([&] { return counter.committed() == (std::vector<int>{1, 1}); }));
    counter.remove(logger.get());
    EXPECT_EQ((std::vector<std::string>{"a:first", "a:second"}), logger.rows("SELECT details FROM logs ORDER BY id"));
}

}  // namespace

namespace {
std::mutex gErrorsMutex;
// These are globals because the callback is a plain function with no argument to carry the test's
// state.
std::vector<std::string> gErrors;
void recordErrors(int code, const char* text) {
    std::lock_guard<std::mutex> lock(gErrorsMutex);
    if (code == LOG_CODE_ERROR) gErrors.push_back(text);
}
}  // namespace

TEST(AsyncLogger, AnEntryThatCannotBeStoredIsCountedAndTracedAsAnError) {
    QuietTrace quiet;
    TestLogger logger;
    AsyncLogger* writer = logger->getAsyncLogger();
    {
        SqliteLock lock(logger->getLogDBLock());
        // With query_only on, SQLite refuses writes on this connection but still answers reads, so
        // the insert fails and nothing else breaks.
        SqliteStatement::execute(logger->getConnection(), "PRAGMA query_only = 1;");
    }
    // No lock is needed yet, because recordErrors is registered only in the next line.
    gErrors.clear();
    registerLoggerFunc(recordErrors);
    logger->Log(90001, "u", "a:lost");
    // The loss is counted before it is traced: wait for both.
    EXPECT_TRUE(agenttest::eventually([&] {
        std::lock_guard<std::mutex> lock(gErrorsMutex);
        return writer->failedInserts() != 0 && !gErrors.empty();
    }));
    registerLoggerFunc(nullptr);
    EXPECT_EQ(1u, writer->failedInserts());
    {
        std::lock_guard<std::mutex> lock(gErrorsMutex);
        ASSERT_EQ(1u, gErrors.size());
        EXPECT_NE(std::string::npos, gErrors[0].find("entry 90001 not stored (1 lost so far)")) << gErrors[0];
        EXPECT_NE(std::string::npos, gErrors[0].find("INSERT INTO logs")) << gErrors[0];
    }
    {
        SqliteLock lock(logger->getLogDBLock());
        SqliteStatement::execute(logger->getConnection(), "PRAGMA query_only = 0;");
    }
    // The writer goes on after a failure: this entry is stored, while the lost one is not tried
    // again and the failure count stays at 1.
    logger->Log(90001, "u", "a:kept");
    ASSERT_TRUE(logger.waitFor("details = 'a:kept'", 1));
    EXPECT_EQ(0, logger.count("details = 'a:lost'"));
    EXPECT_EQ(1u, writer->failedInserts());
}
