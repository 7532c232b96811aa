#include "tests/support/LoggerTestSupport.h"
#include "common/SqliteStatement.h"
#include "libmodules/SqliteLock.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

bool waitQueueEmpty(AsyncLogger* writer) {
    for (int i = 0; i < 1000 && writer->queued() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return writer->queued() == 0;
}

TEST(AsyncLogger, FullQueueWritesOneOverflowEntryThenDrops) {
    QuietTrace quiet;
    TestLogger logger;
    AsyncLogger* writer = logger->getAsyncLogger();
    sqlite3_mutex_enter(logger->getLogDBLock());
    // The worker takes this one and then waits for the lock.
    logger->Log(90001, "u", "a:held");
    ASSERT_TRUE(waitQueueEmpty(writer));
    for (int i = 0; i < AsyncLogger::kMaxQueued; ++i) logger->Log(90001, "u", "a:q");
    EXPECT_EQ(5000u, writer->queued());
    logger->Log(90001, "late", "a:overflow");
    EXPECT_EQ(5001u, writer->queued());
    for (int i = 0; i < 10; ++i) logger->Log(90001, "u", "a:dropped");
    EXPECT_EQ(5001u, writer->queued());
    sqlite3_mutex_leave(logger->getLogDBLock());

    ASSERT_TRUE(logger.waitFor("code = 10001", 1));
    ASSERT_TRUE(waitQueueEmpty(writer));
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
        std::string details = "details:case" + std::to_string(&c - cases);
        logger->Log(c.code, "u", details);
        ASSERT_TRUE(logger.drain());
        EXPECT_EQ(c.stored ? 1 : 0, logger.count("details = '" + details + "'")) << c.code;
    }
    logger->SetMinLogSeverity(7);
    logger->Log(12345, "u", "x:unknown");
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(1, logger.count("code = 12345"));
}

// Counts the rows each retention batch deleted: one commit per batch.
struct BatchCounter {
    std::vector<int> batches;
    int pending = 0;
    static void onUpdate(void* self, int op, const char*, const char* table, sqlite3_int64) {
        if (op == SQLITE_DELETE && std::string(table) == "logs")
            ++static_cast<BatchCounter*>(self)->pending;
    }
    static int onCommit(void* self) {
        BatchCounter* counter = static_cast<BatchCounter*>(self);
        counter->batches.push_back(counter->pending);
        counter->pending = 0;
        return 0;
    }
};

TEST(AsyncLogger, RetentionDeletesOldRowsInBatches) {
    QuietTrace quiet;
    const time_t now = 1800000000;
    FakeClock clock(now, FakeClock::Uptime::System);
    TestLogger logger;
    const int keep = Logger::kKeepPeriodSeconds;
    const long long old = now - keep - 10;
    const long long young = now - 10;
    logger.exec("BEGIN");
    for (int i = 0; i < 1200; ++i)
        logger.exec("INSERT INTO logs (time, code) VALUES (" + std::to_string(old) + ", 90001)");
    for (int i = 0; i < 100; ++i)
        logger.exec("INSERT INTO logs (time, code) VALUES (" + std::to_string(young) + ", 90001)");
    logger.exec("COMMIT");

    BatchCounter counter;
    sqlite3_update_hook(logger->getConnection(), BatchCounter::onUpdate, &counter);
    sqlite3_commit_hook(logger->getConnection(), BatchCounter::onCommit, &counter);
    logger->getAsyncLogger()->mRetentionPauseMs = 1;
    sqlite3_mutex_enter(logger->getLogDBLock());
    logger->getAsyncLogger()->DeleteLogsInternal(keep);
    sqlite3_mutex_leave(logger->getLogDBLock());
    sqlite3_update_hook(logger->getConnection(), nullptr, nullptr);
    sqlite3_commit_hook(logger->getConnection(), nullptr, nullptr);

    EXPECT_EQ((std::vector<int>{500, 500, 200}), counter.batches);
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
    ASSERT_TRUE(logger.waitFor("1", 2));
    EXPECT_EQ((std::vector<std::string>{"2", "4"}), logger.rows("SELECT id FROM logs ORDER BY id"));
}

}  // namespace

namespace {
std::mutex gErrorsMutex;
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
        SqliteStatement::execute(logger->getConnection(), "PRAGMA query_only = 1;");
    }
    gErrors.clear();
    registerLoggerFunc(recordErrors);
    logger->Log(90001, "u", "a:lost");
    for (int i = 0; i < 1000 && writer->failedInserts() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    logger->Log(90001, "u", "a:kept");
    ASSERT_TRUE(logger.waitFor("details = 'a:kept'", 1));
    EXPECT_EQ(0, logger.count("details = 'a:lost'"));
    EXPECT_EQ(1u, writer->failedInserts());
}
