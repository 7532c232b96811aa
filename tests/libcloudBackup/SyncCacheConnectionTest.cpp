/*
 * Checks what the sync cache's queries rest on: name collation, query plans, statement lookup,
 * error handling, failure texts and interruption. The collation tests call a static function and
 * need no database. The others use the SyncCacheTest fixture, and those that need a connection
 * open a writer first, one of them a reader too. The fixture's handler counts requested resets,
 * which is how the error test tells a damaged file from other failures.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/StringUtils.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

namespace {

using synccachetest::SyncCacheTest;

// Comparison functions may return any magnitude; reduced to -1, 0 or 1, two of them can be
// compared with each other.
int sign(int value) { return (value > 0) - (value < 0); }

// Passes lengths with the bytes, as SQLite does for a collation, so no terminator is needed; the
// null is the unused context.
int collate(const std::string& a, const std::string& b) {
    return sign(SyncCacheBase::macNoCaseCollatingFunc(nullptr, static_cast<int>(a.size()), a.data(),
                                                       static_cast<int>(b.size()), b.data()));
}

// The last case shows that folding comes before ordering: by raw bytes 0xc3 would sort after "f",
// but the letter counts as an "e" form and comes first.
TEST(NoCaseCollationTest, OrdersWithoutCaseAndAccentForm) {
    const std::string precomposed = "\xc3\x89t\xc3\xa9";    // "Été"
    const std::string decomposed = "E\xcc\x81te\xcc\x81";  // E + acute, t, e + acute
    struct Case {
        std::string a, b;
        int expected;
    } cases[] = {
        {"a", "B", -1},          {"B", "a", 1},          {"abc", "ABC", 0}, {"ab", "abc", -1},
        {"", "a", -1},           {"", "", 0},            {"a", "", 1},      {precomposed, decomposed, 0},
        // NFD leaves a plain letter and a combining mark: the letter folds.
        {"\xc3\xa9", "\xc3\x89", 0},
        {"\xc3\xa9", "f", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, collate(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(NoCaseCollationTest, AsciiFastPathOrdersAsTheNfdPath) {
    // A fixed seed makes every run test the same pairs, so a failure can be repeated.
    std::mt19937 random(40);
    // Includes broken UTF-8: 0xff, a lone lead byte and a lone continuation byte. Put side by
    // side, "\xc3" and "\x80" form a valid letter, so joins between pieces are tested too.
    const std::vector<std::string> pieces = {"a", "B", "z", "_", "0", ".", " ", "\xc3\xa9", "\xc3\x89", "e\xcc\x81",
                                             "\xe2\x82\xac", "\xff", "\xc3", "\x80", "~", "Z"};
    auto text = [&] {
        std::string out;
        const int length = static_cast<int>(random() % 6);
        // Mostly ASCII, so both paths are taken often.
        const bool asciiOnly = random() % 2 == 0;
        for (int i = 0; i < length; ++i) {
            const auto& piece = pieces[random() % pieces.size()];
            // A skipped piece is not replaced, so the length of 0 to 5 pieces is an upper limit.
            if (asciiOnly && static_cast<unsigned char>(piece[0]) >= 0x80) continue;
            out += piece;
        }
        return out;
    };
    for (int i = 0; i < 100000; ++i) {
        const std::string a = text(), b = text();
        ASSERT_EQ(sign(StringUtils::caseInsensitiveDiacriticCmp(a, b)), collate(a, b)) << a << " vs " << b;
    }
}

class SyncCacheConnectionTest : public SyncCacheTest {};

TEST_F(SyncCacheConnectionTest, WriterStatementsHaveTheExpectedPlans) {
    auto writer = openWriter();
    EXPECT_TRUE(writer->validateStatements());
}

// The word TABLE, COVERING and the column list in parentheses may differ. SEARCH against SCAN, the
// table, the index name and rowid against index access must agree.
TEST_F(SyncCacheConnectionTest, PlanLinesCompareAccessNotWording) {
    struct Case {
        const char* actual;
        const char* expected;
        bool matches;
    } cases[] = {
        {"SEARCH files USING INDEX a (folder_id=?)", "SEARCH TABLE files USING INDEX a (folder_id=? AND x=?)", true},
        {"SEARCH files USING COVERING INDEX a (folder_id=?)", "SEARCH TABLE files USING INDEX a (folder_id=?)", true},
        {"SEARCH files USING INDEX b (folder_id=?)", "SEARCH TABLE files USING INDEX a (folder_id=?)", false},
        {"SCAN files USING INDEX a", "SEARCH TABLE files USING INDEX a (folder_id=?)", false},
        {"SCAN maxfileseq", "SCAN TABLE maxfileseq", true},
        {"SCAN files", "SCAN TABLE maxfileseq", false},
        {"SEARCH t USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH TABLE t USING INTEGER PRIMARY KEY (rowid=?)", true},
        {"SEARCH t USING INDEX sqlite_autoindex_t_1 (k=?)", "SEARCH TABLE t USING INTEGER PRIMARY KEY (rowid=?)",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, QueryStmt::planLineMatches(c.actual, c.expected)) << c.actual;
}

TEST_F(SyncCacheConnectionTest, UnknownStatementIdIsReported) {
    auto writer = openWriter();
    aapitest::TraceCapture trace;
    try {
        writer->getStmtFromMap(99);
        FAIL();
    } catch (const Exception& e) {
        // The same text has to reach both the exception and the trace.
        EXPECT_STREQ("getStmtFromMap: Failed to find statement 99 in map", e.what());
    }
    EXPECT_NE(std::string::npos, trace.captured().find("getStmtFromMap: Failed to find statement 99 in map"));
}

TEST_F(SyncCacheConnectionTest, DamagedFileCodesAskForAResetOthersOnlyRaise) {
    auto writer = openWriter();
    SqliteStatement& stmt = writer->getStmtFromMap(WriterStmt::GetMaxLocalSeq);
    struct Case {
        int rc;
        int resets;
    } cases[] = {{SQLITE_CORRUPT, 1}, {SQLITE_BUSY, 0}, {SQLITE_FORMAT, 1}, {SQLITE_NOTADB, 1}, {266, 0}};
    for (const auto& c : cases) {
        handler.resets = 0;
        // Leaves the statement in the middle of a run, so that the step after the error shows
        // whether handleError reset it.
        ASSERT_TRUE(stmt.step());
        try {
            writer->handleError(stmt, "Some stmt error: execute failed", c.rc);
        } catch (const SyncCacheException& e) {
            // Compared only up to "reason=", which keeps SQLite's own wording out of the test.
            const std::string prefix =
                StringUtils::formatString(0, "Some stmt error: execute failed (rc=%d, reason=", c.rc);
            EXPECT_EQ(prefix, std::string(e.what()).substr(0, prefix.size()));
            EXPECT_EQ(c.rc, e.rc());
        }
        EXPECT_EQ(c.resets, handler.resets) << c.rc;
        // Reset: it runs from the start again.
        ASSERT_TRUE(stmt.step());
        // Ends this extra run, so the next code starts from a fresh statement.
        stmt.reset();
    }
}

// Status 1 is no failure and gives an empty text; 2 to 4 each have their own.
TEST_F(SyncCacheConnectionTest, FailedSyncStatusTexts) {
    EXPECT_EQ("", SyncCacheBase::getFailedFileSyncError(1));
    EXPECT_EQ("Out of quota", SyncCacheBase::getFailedFileSyncError(2));
    EXPECT_EQ("Rejected by Cumulo policy rule", SyncCacheBase::getFailedFileSyncError(3));
    EXPECT_EQ("Folder is read only", SyncCacheBase::getFailedFileSyncError(4));
}

TEST_F(SyncCacheConnectionTest, InterruptAllEndsALongQueryOnAnotherThread) {
    auto writer = openWriter();
    auto reader = SyncCacheReader::createSyncCacheReader(&info, false);
    std::atomic<bool> started{false};
    auto query = std::async(std::launch::async, [&] {
        // Taken before the statement is created and therefore released after it is destroyed, so
        // the connection is locked for the statement's whole life.
        std::lock_guard<std::recursive_mutex> lock(reader->getLock());
        // The recursion has no limit, so count(*) never yields a row and only an interrupt can end
        // the step.
        SqliteStatement endless(reader->db(),
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");
        // Has to be set before the step, which does not return by itself; the main thread may thus
        // interrupt too early.
        started = true;
        try {
            endless.step();
            return 0;
        } catch (const SqliteException& e) {
            return e.code();
        }
    });
    ASSERT_TRUE(agenttest::eventually([&] { return started.load(); }));
    // Interrupting before the step began is lost; repeat until it ends.
    while (query.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) SyncCacheBase::interruptAll();
    EXPECT_EQ(SQLITE_INTERRUPT, query.get());
}

}  // namespace
