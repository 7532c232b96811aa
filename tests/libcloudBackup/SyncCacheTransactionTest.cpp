/*
 * Checks the scope object that opens a transaction level on the writer and ends it by commit or,
 * if the scope is left first, by rollback. Rows go in through the writer and are counted through a
 * separate connection, which sees committed rows only. Afterwards the nesting depth, SQLite's
 * autocommit flag and the static writer lock must all show that nothing is left open. Two tests
 * end the SQL transaction behind the object's back, to make its own rollback or commit fail.
 */
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "tests/support/AAPITestUtil.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using synccachetest::SideConnection;
using synccachetest::SyncCacheTest;

class SyncCacheTransactionTest : public SyncCacheTest {
protected:
    // The name is pasted between quotes, so it must not contain one itself.
    void insertRow(SyncCacheWriter& writer, const std::string& name) {
        SqliteStatement(writer.db(), "INSERT INTO files (folder_id, name, deleted, synced) VALUES (1, '" + name +
                                         "', 'false', 1);")
            .run();
    }
    // Opens a fresh connection for each call, so rows of a transaction still open on the writer
    // are not counted.
    long long visibleRows() { return SideConnection(dbPath()).number("SELECT count(*) FROM files;"); }
    // Tries the lock from another thread because the mutex is recursive: the thread that holds it
    // could lock it again, and a try from here would succeed even when it was never released.
    bool lockFreeForOthers() {
        return std::async(std::launch::async, [] {
                   std::unique_lock<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex, std::try_to_lock);
                   return lock.owns_lock();
               })
            .get();
    }
    // A nonzero autocommit value means that SQLite has no transaction open on this connection. It
    // is checked beside the writer's own depth because the two could disagree.
    void expectEnded(SyncCacheWriter& writer) {
        EXPECT_EQ(0, writer.getTransactionDepth());
        EXPECT_NE(0, sqlite3_get_autocommit(writer.db()));
        EXPECT_TRUE(lockFreeForOthers());
    }
};

TEST_F(SyncCacheTransactionTest, ACommitKeepsTheRows) {
    auto writer = openWriter();
    {
        SyncCacheTransaction transaction(*writer);
        EXPECT_EQ(1, writer->getTransactionDepth());
        insertRow(*writer, "a");
        // The row exists on the writer's connection but is not committed, so the other connection
        // still counts 0.
        EXPECT_EQ(0, visibleRows());
        EXPECT_TRUE(transaction.commit());
        EXPECT_EQ(1, visibleRows());
    }
    EXPECT_EQ(1, visibleRows());
    expectEnded(*writer);
}

TEST_F(SyncCacheTransactionTest, LeavingTheScopeWithoutACommitRollsBack) {
    auto writer = openWriter();
    {
        SyncCacheTransaction transaction(*writer);
        insertRow(*writer, "a");
    }
    EXPECT_EQ(0, visibleRows());
    expectEnded(*writer);
}

TEST_F(SyncCacheTransactionTest, AnExceptionInTheBodyRollsBackAndPropagates) {
    auto writer = openWriter();
    EXPECT_THROW(
        {
            SyncCacheTransaction transaction(*writer);
            insertRow(*writer, "a");
            throw std::runtime_error("body failed");
        },
        std::runtime_error);
    EXPECT_EQ(0, visibleRows());
    expectEnded(*writer);
}

// The callers nest: an operation's own level that is left uncommitted must
// take the caller's whole transaction with it.
TEST_F(SyncCacheTransactionTest, AnInnerLevelLeftUncommittedRollsBackTheOuterOne) {
    auto writer = openWriter();
    SyncCacheTransaction outer(*writer);
    insertRow(*writer, "a");
    {
        SyncCacheTransaction inner(*writer);
        EXPECT_EQ(2, writer->getTransactionDepth());
        insertRow(*writer, "b");
    }
    EXPECT_EQ(1, writer->getTransactionDepth());
    // The inner level has doomed the whole transaction. The outer commit reports this by returning
    // false, and row "a" is gone together with "b".
    EXPECT_FALSE(outer.commit());
    EXPECT_EQ(0, visibleRows());
    expectEnded(*writer);
}

TEST_F(SyncCacheTransactionTest, AFailedRollbackIsLoggedNotThrown) {
    auto writer = openWriter();
    aapitest::TraceCapture trace;
    EXPECT_NO_THROW({
        SyncCacheTransaction transaction(*writer);
        insertRow(*writer, "a");
        // Ended behind the writer's back, so its rollback finds no transaction.
        SqliteStatement::execute(writer->db(), "COMMIT;");
    });
    EXPECT_NE(std::string::npos, trace.captured().find("SyncCacheTransaction: rollback failed"));
    expectEnded(*writer);
}

// A commit that throws has still ended its level: the scope's end must not
// end another one.
TEST_F(SyncCacheTransactionTest, AFailedCommitEndsItsLevelOnce) {
    // The explicit COMMIT leaves the object's own commit without a transaction, so it throws. The
    // trace must hold neither the message about the level counter nor one about a failed rollback,
    // either of which would mean the level was ended twice.
    auto writer = openWriter();
    aapitest::TraceCapture trace;
    EXPECT_ANY_THROW({
        SyncCacheTransaction transaction(*writer);
        insertRow(*writer, "a");
        SqliteStatement::execute(writer->db(), "COMMIT;");
        transaction.commit();
    });
    EXPECT_EQ(std::string::npos, trace.captured().find("called while beginTransactionCounter"));
    EXPECT_EQ(std::string::npos, trace.captured().find("rollback failed"));
    expectEnded(*writer);
}

}  // namespace
