/*
 * Tests the event logger from its catalogue of log classes to the rows it stores, with a real log
 * table behind it. Entries pass through a queue and a writer, so a test logs, waits for a row or
 * drains the queue, and counts only afterwards. Two tests build their logger differently: one
 * needs a database file and a fake clock to watch checkpoints, the other lets the global Log call
 * create the logger and therefore has to delete it, the DB and the path override itself.
 */
#include "common/Paths.h"
#include "common/UptimeWait.h"
#include "db/DB.h"
#include "db/SchemaClass.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

TEST(LoggerCatalogue, LoadsLogClassesOnly) {
    QuietTrace quiet;
    TestLogger logger;
    const auto& codes = logger->getCodeMap();
    // Stops the test if the code is missing, because at() on the next lines would throw.
    ASSERT_TRUE(codes.count(90002));
    EXPECT_EQ("GrandChildLog", codes.at(90002).schemaClass->name);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), codes.at(90002).fields);
    EXPECT_FALSE(codes.count(90099)) << "a class outside Log";
    for (const auto& code : codes) EXPECT_NE("Log", code.second.schemaClass->name);
    EXPECT_EQ(0u, logger.rows("SELECT code FROM logcodes WHERE code = 90099").size());
    EXPECT_TRUE(codes.at(50000).fields.empty());
}

// Two classes share code 90003. Filling the table overwrites the row, so the later class's message
// stays there, while the map keeps the class that came first, together with its fields.
TEST(LoggerCatalogue, LaterClassFillsTableEarlierKeepsTheMap) {
    QuietTrace quiet;
    TestLogger logger;
    // DupA sorts before dupB without regard to case.
    EXPECT_EQ((std::vector<std::string>{"1|3|second"}),
              logger.rows("SELECT topic, severity, message FROM logcodes WHERE code = 90003"));
    EXPECT_EQ("DupA", logger->getCodeMap().at(90003).schemaClass->name);
    EXPECT_EQ((std::vector<std::string>{"x"}), logger->getCodeMap().at(90003).fields);
}

// An apostrophe ends an SQL string literal, so a message put into the statement as it stands would
// break the insert and lose the row.
TEST(LoggerCatalogue, QuotedMessageKeepsItsRow) {
    QuietTrace quiet;
    TestLogger logger;
    EXPECT_EQ((std::vector<std::string>{"it's 'quoted'"}),
              logger.rows("SELECT message FROM logcodes WHERE code = 90004"));
}

TEST(LoggerCatalogue, DeepAuditClassSetsItsCode) {
    QuietTrace quiet;
    TestLogger logger;
    EXPECT_EQ(20180, logger->getDeepAuditCode());
}

TEST(LoggerCatalogue, TemplatesAndDetails) {
    QuietTrace quiet;
    TestLogger logger;
    EXPECT_EQ(DataSet::NullDataSet, logger->GetLogTemplate(12345));
    DataSet entry = logger->GetLogTemplate(20007);
    ASSERT_NE(DataSet::NullDataSet, entry);
    EXPECT_STREQ("ReplicationFile", entry.getClass());
    // Empty details add no field; the same entry is filled in by the next call.
    logger->AddDetails(20007, entry, reinterpret_cast<const unsigned char*>(""));
    EXPECT_FALSE(entry.isExist("snapshot"));
    logger->AddDetails(20007, entry,
                       reinterpret_cast<const unsigned char*>("snapshot:s1 filename:f b"));
    EXPECT_STREQ("s1", entry.get("snapshot").value());
    // A value ends at the next field name, not at a space, so the file name stays whole. The path,
    // which the text does not mention, stays null.
    EXPECT_STREQ("f b", entry.get("filename").value());
    EXPECT_EQ(DataSet::NullDataSet, entry.get("path"));
}

TEST(Logger, MemoryKeepsTheNewest5000Rows) {
    QuietTrace quiet;
    TestLogger logger;
    // In rounds, so the queue's own limit never drops an entry.
    for (int i = 0; i < 5001; ++i) {
        logger->Log(90001, "u", "a:" + std::to_string(i));
        // Waits after entries 999, 1999 and so on up to 4999, which leaves at most 1000 entries in
        // the queue at a time.
        if (i % 1000 == 999) {
            ASSERT_TRUE(logger.waitFor("details = 'a:" + std::to_string(i) + "'", 1));
        }
    }
    ASSERT_TRUE(logger.waitFor("details = 'a:5000'", 1));
    EXPECT_EQ(5000, logger.count());
    // Ids start at 1, so a:0 has id 1 and a:5000 has id 5001. Keeping 5000 rows drops just the
    // first and leaves ids 2 to 5001.
    EXPECT_EQ(0, logger.count("id = 1"));
    EXPECT_EQ(1, logger.count("id = 2"));
}

TEST(Logger, TraceLinesBecomeEntries) {
    QuietTrace quiet(DLOG_DEBUG);
    TestLogger logger;
    DlogFunc(DLOG_ERROR, "disk on fire");
    DlogFunc(DLOG_NONE, "level zero line");
    DlogFunc(DBG_DB, "category line");
    // The zero counts below mean something only once the queue is empty; before that a row could
    // simply be late.
    ASSERT_TRUE(logger.drain());
    // The line as the trace hands it over, its level word included.
    EXPECT_EQ(1, logger.count("code = 10001 AND details LIKE 'details:%disk on fire'"));
    EXPECT_EQ(0, logger.count("details LIKE '%level zero%'"));
    // A category line is debug (10004), which severity 6 does not keep.
    EXPECT_EQ(0, logger.count("details LIKE '%category line%'"));
    // The writer traced the drain entry at info level; it never came back.
    EXPECT_EQ(0, logger.count("code = 10003"));
}

TEST(Logger, SqliteErrorTexts) {
    // 266 is an extended code: its low byte, 266 - 256 = 10, is SQLITE_IOERR and selects the text.
    EXPECT_STREQ("disk I/O error", sqlite_err_str(266));
    for (int rc : {2, 12, 15, 99}) EXPECT_STREQ("unknown error", sqlite_err_str(rc));
    // 101 is SQLITE_DONE, the normal end of a statement, and so no error.
    EXPECT_STREQ("not an error", sqlite_err_str(101));
    EXPECT_STREQ("file is encrypted or is not a database", sqlite_err_str(26));
}

// The event log's database in WAL mode on a file: a checkpoint shows as the
// logger's pages reaching the main file.
TEST(Logger, TheCheckpointPauseRunsOnTheUptimeClock) {
    QuietTrace quiet;
    // Set up before the logger, so that its first pause is already measured on this clock.
    FakeClock clock;
    TempDir dir;
    const std::string file = dir / "log.db";
    // Open for the whole test, so that no last close checkpoints the log.
    sqlite3* keeper = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &keeper));
    // Locals are destroyed in reverse order, so even when an assertion ends the test early the
    // logger closes before this connection, and this connection before the folder goes.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> kept(keeper, &sqlite3_close);
    // WAL mode is stored in the file, so the logger's own connection finds it already set.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(keeper, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr));
    const auto mainFileSize = [&file] {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_size : -1;
    };
    const auto pausing = [] {
        return rs_uptime_waiters_settled(1, uptime_wait::Kind::Background);
    };
    logtest::logSchema();
    std::unique_ptr<Logger> logger(new Logger(LOG_SOURCE_AGENT, nullptr, "file:" + file));
    logger->InitDB();
    ASSERT_TRUE(agenttest::eventually(pausing)) << "the checkpoint pause never began";
    EXPECT_EQ(0u, rs_uptime_waiters()) << "a standing pause counted among those tests wait on";
    const long long written = mainFileSize();

    // 299999 ms is one short of the five minute interval; the single millisecond further down
    // completes it.
    clock.advanceMs(300 * 1000 - 1);
    ASSERT_TRUE(agenttest::eventually(pausing));
    EXPECT_EQ(written, mainFileSize()) << "checkpointed before the interval was over";
    clock.advanceMs(1);
    EXPECT_TRUE(agenttest::eventually([&] { return mainFileSize() > written; })) << "no checkpoint at the interval";
    ASSERT_TRUE(agenttest::eventually(pausing)) << "no pause after the checkpoint";
    // The destructor has to end the pause itself: the clock stands still, and the count is read
    // right after without waiting.
    logger.reset();
    EXPECT_EQ(0u, rs_uptime_waiters(uptime_wait::Kind::Background)) << "the pause outlived the logger";
}

TEST(Logger, FirstLogCallCreatesAnImplicitLogger) {
    QuietTrace quiet;
    Paths::setOverride(PathId::EtcDir, sourcePath("res"));
    // The instance is global to the process, so no earlier test may have left one behind.
    ASSERT_EQ(nullptr, Logger::mInstance.load());
    Log(50000, "u", "");
    std::unique_ptr<Logger> owned(Logger::mInstance.load());
    ASSERT_NE(nullptr, owned);
    EXPECT_EQ(LOG_SOURCE_IMPLICIT, owned->getSourceType());
    // A later request with another source type gets the existing logger and leaves its type alone.
    EXPECT_EQ(owned.get(), Logger::instance(LOG_SOURCE_AGENT));
    EXPECT_EQ(LOG_SOURCE_IMPLICIT, owned->getSourceType());
    owned.reset();
    delete DB::instance();
    Paths::clearOverrides();
}

}  // namespace
