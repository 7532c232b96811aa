#include "libmodules/Logger_SqliteHelper.h"
#include "libmodules/SqlDoer.h"
#include "common/Dlog.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

class SqliteHelperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &mDB)); }
    // Runs before the members are destroyed, so the connection lets go of attached files while
    // mDir still exists.
    void TearDown() override { sqlite3_close(mDB); }

    // Static because the logger takes a plain function pointer, which is why sTrace is static too.
    static void traceHook(int code, const char* text) {
        if (code == 10001) sTrace.push_back(text);
    }

    sqlite3* mDB = nullptr;
    TempDir mDir;
    static std::vector<std::string> sTrace;
};

std::vector<std::string> SqliteHelperTest::sTrace;

TEST_F(SqliteHelperTest, ExecuteReportsAndTracesFailures) {
    SqlDoer doer("Doer", mDB);
    EXPECT_EQ(0, doer.execute("CREATE TABLE t (a INTEGER);"));
    EXPECT_EQ(0, doer.getLastError());

    sTrace.clear();
    registerLoggerFunc(traceHook);
    EXPECT_EQ(1, doer.execute("DELETE FROM missing;"));
    registerLoggerFunc(nullptr);
    EXPECT_EQ(SQLITE_ERROR, doer.getLastError());
    ASSERT_EQ(2u, sTrace.size());
    EXPECT_NE(std::string::npos, sTrace[0].find("SQlite error in Doer doing DELETE FROM missing;"));
    EXPECT_NE(std::string::npos, sTrace[1].find("SQlite error: no such table: missing"));
}

TEST_F(SqliteHelperTest, AttachTellsDamagedFilesFromMissingFolders) {
    // The file exists but lacks the SQLite header, so it counts as corrupted rather than missing.
    mDir.writeFile("junk.db", std::string(4096, 'x'));
    struct Case {
        std::string path;
        int result;
        bool corrupted;
    } cases[] = {
        {mDir / "junk.db", 1, true},
        {mDir / "no/such/folder/logs.db", 1, false},
        {mDir / "fine.db", 0, false},
        // The path is bound, so a quote in it is just a character.
        {mDir / "it's \"quoted\".db", 0, false},
    };
    // Gives each case its own schema name, db_0 to db_3, since one connection cannot attach two
    // databases under the same name.
    int n = 0;
    for (const Case& c : cases) {
        Logger_SqliteHelper helper("Logger", mDB, "db_" + std::to_string(n++), c.path);
        EXPECT_EQ(c.result, helper.attach_and_set_pragmas()) << c.path;
        EXPECT_EQ(c.corrupted, helper.isCorrupted()) << c.path;
    }
}

TEST_F(SqliteHelperTest, PragmaNamesTheAttachedDatabase) {
    Logger_SqliteHelper helper("Logger", mDB, "db_3", mDir / "p.db");
    ASSERT_EQ(0, helper.attach_and_set_pragmas());
    sTrace.clear();
    registerLoggerFunc(traceHook);
    EXPECT_EQ(0, helper.setPragma("read_uncommitted = true"));
    EXPECT_EQ(1, helper.setPragma("journal_mode = WAL; DROP TABLE x"));
    registerLoggerFunc(nullptr);
    ASSERT_FALSE(sTrace.empty());
    EXPECT_NE(std::string::npos,
              sTrace[0].find("doing PRAGMA db_3.journal_mode = WAL; DROP TABLE x;"));
    // Read back over the same connection. An in-memory main database would answer "memory", so
    // "wal" can only come from the attached file.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(mDB, "PRAGMA db_3.journal_mode;", -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    EXPECT_STREQ("wal", reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
}

}  // namespace
