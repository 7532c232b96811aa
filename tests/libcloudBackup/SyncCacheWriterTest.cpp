#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "common/UptimeWait.h"

#include "tests/support/AAPITestUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using synccachetest::SideConnection;
using synccachetest::SyncCacheTest;

constexpr auto kBound = std::chrono::seconds(60);
constexpr auto kLook = std::chrono::milliseconds(200);

class SyncCacheWriterTest : public SyncCacheTest {
protected:
    void insertRow(SyncCacheWriter& writer, const std::string& name) {
        SqliteStatement(writer.db(), "INSERT INTO files (folder_id, name, deleted, synced) VALUES (1, '" + name +
                                         "', 'false', 1);")
            .run();
    }
    long long visibleRows() { return SideConnection(dbPath()).number("SELECT count(*) FROM files;"); }
    bool lockFreeForOthers() {
        return std::async(std::launch::async, [] {
                   std::unique_lock<std::recursive_mutex> lock(SyncCacheWriterBase::sWriterMutex, std::try_to_lock);
                   return lock.owns_lock();
               })
            .get();
    }
};

TEST_F(SyncCacheWriterTest, NestedCommitsMakeOneTransaction) {
    auto writer = openWriter();
    EXPECT_EQ(1, writer->beginTransaction());
    EXPECT_EQ(2, writer->beginTransaction());
    insertRow(*writer, "a");
    EXPECT_TRUE(writer->commitTransaction(false));
    EXPECT_EQ(0, visibleRows());
    EXPECT_TRUE(writer->commitTransaction(false));
    EXPECT_EQ(1, visibleRows());
    EXPECT_TRUE(lockFreeForOthers());
}

TEST_F(SyncCacheWriterTest, AnInnerRollbackTurnsTheOuterCommitIntoARollback) {
    auto writer = openWriter();
    writer->beginTransaction();
    writer->beginTransaction();
    insertRow(*writer, "a");
    writer->rollbackTransaction(false);
    EXPECT_FALSE(writer->commitTransaction(false));
    EXPECT_EQ(0, visibleRows());
    EXPECT_EQ(0, writer->getTransactionDepth());
    EXPECT_TRUE(lockFreeForOthers());
    // The next outermost transaction starts clean.
    writer->beginTransaction();
    insertRow(*writer, "b");
    EXPECT_TRUE(writer->commitTransaction(false));
    EXPECT_EQ(1, visibleRows());
}

TEST_F(SyncCacheWriterTest, AForcedInnerCommitCommitsAndGoesOn) {
    auto writer = openWriter();
    writer->beginTransaction();
    writer->beginTransaction();
    insertRow(*writer, "a");
    EXPECT_TRUE(writer->commitTransaction(true));
    EXPECT_EQ(1, visibleRows());
    EXPECT_EQ(1, writer->getTransactionDepth());
    EXPECT_EQ(0, sqlite3_get_autocommit(writer->db()));
    insertRow(*writer, "b");
    EXPECT_TRUE(writer->commitTransaction(false));
    EXPECT_EQ(2, visibleRows());
    EXPECT_TRUE(lockFreeForOthers());
}

TEST_F(SyncCacheWriterTest, ACommitWithoutATransactionIsLoggedAndIgnored) {
    auto writer = openWriter();
    aapitest::TraceCapture trace;
    EXPECT_TRUE(writer->commitTransaction(false));
    EXPECT_NE(std::string::npos,
              trace.captured().find("commit transaction; called while beginTransactionCounter=0"));
    EXPECT_EQ(0, writer->getTransactionDepth());
    EXPECT_TRUE(lockFreeForOthers());
}

TEST_F(SyncCacheWriterTest, WalSettings) {
    auto writer = openWriter();
    struct Case {
        int pages;
        unsigned limitMB;
        long long sqlitePages;
    } cases[] = {{-1, 0, 1000}, {0, 100, 0}, {20480, 20, 20480}};
    for (const auto& c : cases) {
        EXPECT_EQ(SQLITE_OK, writer->setWalAutoCheckpoint(c.pages));
        EXPECT_EQ(c.limitMB, writer->getWalSizeLimitMB());
        SqliteStatement pragma(writer->db(), "PRAGMA wal_autocheckpoint;");
        ASSERT_TRUE(pragma.step());
        EXPECT_EQ(c.sqlitePages, pragma.columnInt64(0)) << c.pages;
    }
}

// The cache holds every synced path of every user: it and its journals are
// owner-only from their creation on, whatever the daemon's umask, and a file
// left readable by an earlier version is made private.
TEST_F(SyncCacheWriterTest, TheCacheAndItsJournalsAreOwnerOnly) {
    const mode_t saved = umask(022);
    for (bool earlier : {false, true}) {
        if (earlier) {
            std::remove(dbPath().c_str());
            ASSERT_EQ(0, close(open(dbPath().c_str(), O_CREAT | O_WRONLY, 0644)));
            ASSERT_EQ(0, chmod(dbPath().c_str(), 0644));
        }
        auto writer = openWriter();
        insertRow(*writer, earlier ? "b" : "a");
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st;
            ASSERT_EQ(0, stat((dbPath() + suffix).c_str(), &st)) << suffix;
            EXPECT_EQ(0600u, st.st_mode & 07777) << suffix << (earlier ? " earlier file" : "");
        }
    }
    umask(saved);
}

// The WAL size in the test's hands, and how often the checkpoints read it:
// once as a forced one starts and once after each attempt the log's reader
// blocked.
class HeldWalSize : public WalSizeReader {
public:
    unsigned walFileSizeMB(const std::string&) override {
        ++readings;
        return sizeMB;
    }
    std::atomic<unsigned> sizeMB{150};
    std::atomic<int> readings{0};
};

bool waiters(unsigned count) {
    return agenttest::eventually([&] { return rs_uptime_waiters() == count; });
}

TEST_F(SyncCacheWriterTest, AForcedCheckpointRetriesWhileAReaderHoldsTheLogAndHoldsBackNewIterations) {
    // Before the writer, whose own thread pauses on it too.
    FakeClock clock;
    auto walSize = std::make_shared<HeldWalSize>();
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false, walSize);
    insertRow(*writer, "a");
    SideConnection reader(dbPath());
    reader.exec("BEGIN;");
    EXPECT_EQ(1, reader.number("SELECT count(*) FROM files;"));

    auto checkpoint = std::async(std::launch::async, [&] { writer->wal_checkpoint_with_lock(); });
    // The writer's thread and the forced checkpoint's pause after its first attempt.
    ASSERT_TRUE(waiters(2));
    EXPECT_EQ(2, walSize->readings);
    auto newIteration = std::async(std::launch::async, [&] { info.waitForWalCheckpointIfNeeded(); });
    EXPECT_EQ(std::future_status::timeout, newIteration.wait_for(kLook));
    {
        SyncCacheInfo::LiveIterator live(info);
        info.waitForWalCheckpointIfNeeded();
    }
    clock.advance(SyncCacheWriterBase::FORCED_CHECKPOINT_RETRY_SECONDS - 1);
    ASSERT_TRUE(FakeClock::seenByPauses(2)) << "retried before its pause was over";
    EXPECT_EQ(2, walSize->readings);
    clock.advance(1);
    ASSERT_TRUE(agenttest::eventually([&] { return walSize->readings == 3 && rs_uptime_waiters() == 2; }));
    EXPECT_EQ(std::future_status::timeout, newIteration.wait_for(std::chrono::milliseconds(0)));

    info.setShouldClose(true);
    clock.advance(SyncCacheWriterBase::FORCED_CHECKPOINT_RETRY_SECONDS);
    EXPECT_EQ(std::future_status::ready, checkpoint.wait_for(kBound));
    EXPECT_EQ(std::future_status::ready, newIteration.wait_for(kBound));
    reader.exec("COMMIT;");
}

TEST_F(SyncCacheWriterTest, AForcedCheckpointEndsOnceTheLogIsSmallEnough) {
    FakeClock clock;
    auto walSize = std::make_shared<HeldWalSize>();
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false, walSize);
    insertRow(*writer, "a");
    SideConnection reader(dbPath());
    reader.exec("BEGIN;");
    reader.number("SELECT count(*) FROM files;");
    auto checkpoint = std::async(std::launch::async, [&] { writer->wal_checkpoint_with_lock(); });
    ASSERT_TRUE(waiters(2));
    walSize->sizeMB = 100;
    clock.advance(SyncCacheWriterBase::FORCED_CHECKPOINT_RETRY_SECONDS);
    EXPECT_EQ(std::future_status::ready, checkpoint.wait_for(kBound));
    // The flag is clear: a new iteration starts at once.
    info.waitForWalCheckpointIfNeeded();
    reader.exec("COMMIT;");
}

// The writer's own thread checkpoints once per cycle of the clock, and
// the writer's end ends its pause without the clock moving.
TEST_F(SyncCacheWriterTest, TheWritersThreadCheckpointsEachCycleAndEndsWithTheWriter) {
    FakeClock clock;
    auto walSize = std::make_shared<HeldWalSize>();
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false, walSize);
    ASSERT_TRUE(waiters(1));
    const int before = walSize->readings;
    clock.advance(SyncCacheWriter::CHECKPOINT_CYCLE_SECONDS - 1);
    ASSERT_TRUE(FakeClock::seenByPauses(1)) << "checkpointed before the cycle was over";
    EXPECT_EQ(before, walSize->readings);
    clock.advance(1);
    EXPECT_TRUE(agenttest::eventually([&] { return walSize->readings == before + 1 && rs_uptime_waiters() == 1; }));
    auto ending = std::async(std::launch::async, [&] { writer.reset(); });
    EXPECT_EQ(std::future_status::ready, ending.wait_for(kBound));
    EXPECT_EQ(0u, rs_uptime_waiters());
}

TEST_F(SyncCacheWriterTest, SmallLogsAreLeftAlone) {
    auto walSize = std::make_shared<HeldWalSize>();
    walSize->sizeMB = 100;
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, 0, false, walSize);
    aapitest::TraceCapture trace(DLOG_DEBUG | DBG_BACKUP);
    writer->wal_checkpoint_with_lock();
    writer->wal_checkpoint();
    EXPECT_NE(std::string::npos, trace.captured().find("wal_checkpoint_with_lock deferred, WAL size: 100 MB"));
    EXPECT_NE(std::string::npos, trace.captured().find("wal_checkpoint deferred, WAL size: 100 MB"));
    walSize->sizeMB = 101;
    writer->wal_checkpoint();
    EXPECT_NE(std::string::npos, trace.captured().find("sqlite3_wal_checkpoint_v2 completed successfully"));
}

TEST_F(SyncCacheWriterTest, VersionNumbersGrowAcrossReopening) {
    std::string uuid;
    {
        auto writer = openWriter();
        uuid = info.getDeviceUuid();
        EXPECT_EQ(36u, uuid.size());
        EXPECT_EQ(1, writer->getAndSetNextMaxVersionNumber());
        EXPECT_EQ(2, writer->getAndSetNextMaxVersionNumber());
        EXPECT_EQ(2, SideConnection(dbPath()).number("SELECT seq FROM maxfileseq;"));
    }
    info.reInit(temp.path());
    auto writer = openWriter();
    EXPECT_EQ(uuid, info.getDeviceUuid());
    EXPECT_EQ(2, info.getMaxVersion());
    EXPECT_EQ(3, writer->getAndSetNextMaxVersionNumber());
}

TEST_F(SyncCacheWriterTest, StoredVersionOnlyGrows) {
    auto writer = openWriter();
    writer->setMaxVersionNumber(7);
    writer->setMaxVersionNumber(5);
    EXPECT_EQ(7, SideConnection(dbPath()).number("SELECT seq FROM maxfileseq;"));
}

TEST_F(SyncCacheWriterTest, AnOvertakenStampIsRenewed) {
    auto writer = openWriter();
    writer->setMaxVersionNumber(9);
    info.setMaxVersion(9);
    long long current = 9;
    writer->updateAndSetNextMaxVersionNumber(current);
    EXPECT_EQ(9, current);
    long long overtaken = 8;
    writer->updateAndSetNextMaxVersionNumber(overtaken);
    EXPECT_EQ(10, overtaken);
    EXPECT_EQ(10, SideConnection(dbPath()).number("SELECT seq FROM maxfileseq;"));
}

TEST_F(SyncCacheWriterTest, KnowledgeAndStateRows) {
    auto writer = openWriter();
    writer->setSyncKnowledge(3, "a:1", "Range.a:1-1");
    writer->setSyncKnowledge(3, "", "");
    writer->setPortalKnowledge(3, "p:4", "");
    SideConnection side(dbPath());
    EXPECT_EQ((std::vector<std::string>{"3|blob|0|blob|0"}),
              side.rows("SELECT folder_id, typeof(versionsVector), length(versionsVector), typeof(exceptionsVector), "
                        "length(exceptionsVector) FROM syncKnowledge;"));
    writer->deleteFromPortalKnowledge(3);
    writer->deleteFromPortalKnowledge(4);
    writer->deleteFromScanStatus(4);
    EXPECT_EQ(0, side.number("SELECT count(*) FROM portalKnowledge;"));
    writer->setLastUsnJournal(1, 10);
    writer->setLastUsnJournal(2, 20);
    writer->setLastUsnJournal(1, 11);
    EXPECT_EQ((std::vector<std::string>{"1|11", "2|20"}), side.rows("SELECT id, usn FROM lastUsnJournal ORDER BY id;"));
    writer->resetLastUsnJournal();
    EXPECT_EQ((std::vector<std::string>{"1|0", "2|0"}), side.rows("SELECT id, usn FROM lastUsnJournal ORDER BY id;"));
    writer->setPinningVersion(12);
    writer->setPinningVersion(13);
    EXPECT_EQ((std::vector<std::string>{"0|13"}), side.rows("SELECT id, pinning_version FROM pinningVersion;"));
}

TEST_F(SyncCacheWriterTest, WaitOnLockHoldsBatchesUntilCleared) {
    auto writer = openWriter();
    writer->waitForWriterMutex();
    writer->setWaitOnLock(true);
    auto batch = std::async(std::launch::async, [&] { writer->waitForWriterMutex(); });
    EXPECT_EQ(std::future_status::timeout, batch.wait_for(kLook));
    writer->setWaitOnLock(false);
    EXPECT_EQ(std::future_status::ready, batch.wait_for(kBound));
}

}  // namespace
