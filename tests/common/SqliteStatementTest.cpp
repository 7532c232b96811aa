/*
 * Exercises a prepared-statement wrapper against a real SQLite file: values bound and read back,
 * and failures that arrive as SqliteException with a code and the statement's text. The fixture
 * opens a new database in a temporary folder for a test and creates table t, whose UNIQUE name
 * column supplies a constraint failure on demand. Statements follow the cycle bind, run, reset,
 * and thrownBy turns an expected exception into a value that can be examined. A second connection
 * to the same file provides the lock conflict.
 */
#include "common/SqliteStatement.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Connection {
    explicit Connection(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file);
    }
    // sqlite3_close_v2 accepts a handle with unfinalized statements and defers the release until
    // they are gone, where sqlite3_close would answer SQLITE_BUSY and leave the connection open.
    ~Connection() { sqlite3_close_v2(db); }
    sqlite3* db = nullptr;
};

class SqliteStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        SqliteStatement::execute(a.db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER);");
    }
    // Must stay declared before a: the connection's path comes from temp, and reverse destruction
    // closes the database before the folder object goes.
    TempDir temp;
    Connection a{temp / "test.db"};
};

// Runs fn and answers the SqliteException it throws.
template <typename Fn>
SqliteException thrownBy(Fn fn) {
    try {
        fn();
    } catch (const SqliteException& e) {
        return e;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and a placeholder with SQLITE_OK is returned.
    ADD_FAILURE() << "no SqliteException";
    return SqliteException(SQLITE_OK, "", "");
}

}  // namespace

TEST_F(SqliteStatementTest, BindsStepsAndReadsBack) {
    SqliteStatement insert(a.db, "INSERT INTO t (name, n) VALUES (?1, ?2);");
    // The explicit length 7 carries the NUL and the x after it; 5000000000 does not fit in 32
    // bits, so a narrowed value would show.
    insert.bind(1, std::string("caf\xc3\xa9\0x", 7)).bind(2, 5000000000LL);
    insert.run();
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    insert.reset();
    insert.bind(1, std::string("second")).bind(2, 7);
    insert.run();
    SqliteStatement select(a.db, "SELECT name, n, NULL FROM t ORDER BY id;");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(std::string("caf\xc3\xa9\0x", 7), select.columnText(0));
    EXPECT_EQ(5000000000LL, select.columnInt64(1));
    EXPECT_TRUE(select.columnIsNull(2));
    EXPECT_EQ("", select.columnText(2));
    EXPECT_EQ(3, select.columnCount());
    ASSERT_TRUE(select.step());
    EXPECT_EQ(7, select.columnInt(1));
    EXPECT_FALSE(select.step());
}

TEST_F(SqliteStatementTest, BlobsKeepTheirBytesAndEmptyIsNotNull) {
    SqliteStatement::execute(a.db, "CREATE TABLE b (k INTEGER, v BLOB);");
    SqliteStatement insert(a.db, "INSERT INTO b VALUES (?1, ?2);");
    const std::string bytes("\0\x01\xff", 3);
    insert.bind(1, 1).bindBlob(2, bytes.data(), 3).run();
    insert.reset();
    // A null pointer given to sqlite3_bind_blob stores NULL, so an empty blob needs its own
    // handling; typeof below tells the two apart.
    insert.bind(1, 2).bindBlob(2, nullptr, 0).run();
    insert.reset();
    insert.bind(1, 3).bindNull(2).run();
    SqliteStatement select(a.db, "SELECT v, typeof(v) FROM b ORDER BY k;");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(bytes, select.columnBlob(0));
    ASSERT_TRUE(select.step());
    EXPECT_EQ("", select.columnBlob(0));
    EXPECT_EQ("blob", select.columnText(1));
    ASSERT_TRUE(select.step());
    EXPECT_EQ("null", select.columnText(1));
}

TEST_F(SqliteStatementTest, FailuresNameTheStatementAndTheReason) {
    const std::string badText = "SELEC name FROM t;";
    SqliteException prepare = thrownBy([&] { SqliteStatement bad(a.db, badText); });
    EXPECT_EQ(SQLITE_ERROR, prepare.code());
    EXPECT_NE(std::string::npos, std::string(prepare.what()).find(badText)) << prepare.what();
    EXPECT_NE(std::string::npos, std::string(prepare.what()).find("syntax error")) << prepare.what();

    const std::string insertText = "INSERT INTO t (name) VALUES (?1);";
    SqliteStatement insert(a.db, insertText);
    insert.bind(1, std::string("dup")).run();
    insert.reset();
    insert.bind(1, std::string("dup"));
    SqliteException constraint = thrownBy([&] { insert.run(); });
    // The primary code is expected here, not the extended SQLITE_CONSTRAINT_UNIQUE.
    EXPECT_EQ(SQLITE_CONSTRAINT, constraint.code());
    EXPECT_NE(std::string::npos, std::string(constraint.what()).find(insertText)) << constraint.what();
    EXPECT_NE(std::string::npos, std::string(constraint.what()).find("UNIQUE")) << constraint.what();
    // Usable again after the failure.
    insert.reset();
    insert.bind(1, std::string("other")).run();

    SqliteException script = thrownBy([&] { SqliteStatement::execute(a.db, "DROP TABLE missing;"); });
    EXPECT_NE(std::string::npos, std::string(script.what()).find("DROP TABLE missing;")) << script.what();
}

TEST_F(SqliteStatementTest, ABusyDatabaseIsAnExceptionNotASilentLoss) {
    Connection b{temp / "test.db"};
    // Without a wait the lock conflict is reported at once.
    sqlite3_busy_timeout(b.db, 0);
    const std::string text = "INSERT INTO t (name) VALUES ('late');";
    // Prepared before the lock is taken, because preparing reads the schema and could itself meet
    // the lock; the failure then belongs to run.
    SqliteStatement insert(b.db, text);
    // EXCLUSIVE takes the lock right here, where a plain BEGIN would wait for the first access.
    SqliteStatement::execute(a.db, "BEGIN EXCLUSIVE;");
    SqliteException busy = thrownBy([&] { insert.run(); });
    EXPECT_EQ(SQLITE_BUSY, busy.code());
    EXPECT_NE(std::string::npos, std::string(busy.what()).find(text)) << busy.what();
    SqliteStatement::execute(a.db, "COMMIT;");
}
