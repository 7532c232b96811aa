/*
 * Starts child processes that write to the sync cache, ends them with SIGKILL in the middle of
 * their work, and checks from the parent what the database holds afterwards. A child opens its own
 * writer on the test's folder and sends one byte through a pipe once it has reached the state the
 * parent waits for. The parent then kills and reaps it, calls reInit and opens a new writer, in
 * that order, so that what it checks has been read back from disk. One test kills at random
 * moments and compares the counters with the rows; the other kills inside an open batch and
 * replays the lost entries.
 */
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <random>
#include <thread>

namespace {

using synccachetest::SideConnection;
using synccachetest::SyncCacheTest;

// Writes rows, version numbers and knowledge in transactions until killed;
// writes one byte to `ready` after its first commit. Runs in a child.
[[noreturn]] void writeForever(const std::string& folder, int ready, unsigned seed) {
    SyncCacheInfo info(folder, nullptr);
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    std::mt19937 random(seed);
    const std::string uuid = info.getDeviceUuid();
    bool signalled = false;
    for (;;) {
        writer->beginTransaction();
        VersionsVector versions;
        for (int i = 0; i < 5; ++i) {
            // The version also picks the folder: versions 1 to 5 go to folders 1, 2, 0, 1, 2. The
            // vector keeps one entry per device, so after the loop it holds the last version of
            // the batch, here 5.
            const long long version = writer->getAndSetNextMaxVersionNumber();
            SqliteStatement& insert = writer->getStmtFromMap(WriterStmt::InsertFilesDB);
            insert.bind(1, static_cast<long long>(version % 3)).bind(2, uuid).bind(3, version).bind(4, uuid);
            insert.bind(5, version).bind(6, std::string("dir")).bind(7, "f" + std::to_string(version));
            insert.bind(8, version).bindBlob(9, nullptr, 0).bind(10, std::string("Size=1\nWriteTime=1\nType=file\n"));
            insert.bind(11, std::string("false")).bind(12, version).bind(13, static_cast<int>(random() % 2));
            insert.bind(14, std::string("0")).run();
            // The statement is shared through the map, and SQLite refuses new bindings on a
            // statement that is still in execution.
            insert.reset();
            versions[uuid] = version;
        }
        // The max version is a divisor here and must not be zero, which is why the inserts come
        // first. With a max version of 5 and a draw of 5, row 5 has its synced flag flipped, row 2
        // is marked deleted and row 1 is removed. These are the changes that the parent's upload
        // counter check depends on.
        const long long someVersion = 1 + static_cast<long long>(random() % info.getMaxVersion());
        SqliteStatement::execute(writer->db(), "UPDATE files SET synced = 1 - synced WHERE guid_version = " +
                                                   std::to_string(someVersion) + ";");
        SqliteStatement::execute(writer->db(), "UPDATE files SET deleted = 'true' WHERE guid_version = " +
                                                   std::to_string(someVersion / 2) + ";");
        SqliteStatement::execute(writer->db(), "DELETE FROM files WHERE guid_version = " +
                                                   std::to_string(someVersion / 3) + ";");
        std::string versionsText;
        writer->createVersionsBlob(versions, versionsText);
        // Written in the same transaction as the rows, so a kill takes either both or neither.
        writer->setSyncKnowledge(someVersion % 3, versionsText, "");
        writer->commitTransaction(false);
        if (!signalled) {
            // A failed write leaves the flag false, so the byte is tried again after the next
            // commit.
            signalled = write(ready, "r", 1) == 1;
        }
    }
}

// Reads (folder, count) pairs and drops zero counts, since a counter row of 0 and a folder without
// matching rows mean the same. Counter rows 1:4 and 2:0 thus equal a grouped result that has only
// 1:4.
std::map<long long, long long> countsOf(SideConnection& side, const std::string& sql) {
    std::map<long long, long long> counts;
    SqliteStatement query(side.db(), sql);
    while (query.step())
        if (query.columnInt64(1) != 0) counts[query.columnInt64(0)] = query.columnInt64(1);
    return counts;
}

// The portal's news for folder 1, in the order it sends it: a version of
// the portal's device per entry, queued for download as the download side
// does, with the sync knowledge that says how far the news was taken.
struct PortalNews {
    const char* guid;
    long long version;
};
// Versions must ascend, as the last entry serves as the upper bound of the second batch. File a
// returns in a later batch than its first entry and file c returns within the same batch, so both
// kinds of requeuing occur.
const PortalNews kNews[] = {{"a", 1}, {"b", 2}, {"c", 3}, {"a", 4}, {"c", 5}, {"d", 6}};
// The first batch takes the news up to here; the second the rest.
constexpr long long kFirstBatchEnd = 2;

// Takes the versions above `after` up to and including `upTo`: 0 and 2 give a:1 and b:2, while 2
// and 6 give the other four. It opens no transaction itself; the caller must hold one, or the
// entries and the knowledge could be committed apart.
void applyNews(SyncCacheWriter& writer, long long after, long long upTo) {
    for (const PortalNews& news : kNews) {
        if (news.version <= after || news.version > upTo) continue;
        writer.insertFileToDownloadQueue(1, FileGuid(news.guid, 1), FileGuid("portal", news.version), FileGuid(),
                                         news.guid, "Size=1\nWriteTime=1\nType=file\n", 1, false);
    }
    std::string versionsText;
    writer.createVersionsBlob({{"portal", upTo}}, versionsText);
    writer.setSyncKnowledge(1, versionsText, "");
}

// Commits the first batch, then queues the rest in an open batch, writes
// one byte to `ready` and waits to be killed. Runs in a child.
[[noreturn]] void crashInTheSecondBatch(const std::string& folder, int ready) {
    SyncCacheInfo info(folder, nullptr);
    auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    writer->beginTransaction();
    applyNews(*writer, 0, kFirstBatchEnd);
    writer->commitTransaction(false);
    writer->beginTransaction();
    applyNews(*writer, kFirstBatchEnd, kNews[std::size(kNews) - 1].version);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process. The parent then reads end of file instead of a byte and fails.
    if (write(ready, "r", 1) != 1) _exit(2);
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
}

class SyncCacheCrashTest : public SyncCacheTest {};

// The rounds share one database, so each child goes on from what the former kill left behind.
TEST_F(SyncCacheCrashTest, KilledWritersLeaveAConsistentCache) {
    { openWriter(); }
    // The fixed seed repeats the child seeds and the delays from run to run; where a kill lands
    // still depends on scheduling.
    std::mt19937 random(40);
    for (int round = 0; round < 50; ++round) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const unsigned seed = static_cast<unsigned>(random());
        // A SQLite connection must not be carried across a fork. The writer and the side
        // connection are local to the loop body, so those of the former round are closed by now.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            writeForever(temp.path(), ready[1], seed);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // return 0 instead of blocking forever.
        close(ready[1]);
        char byte;
        ASSERT_EQ(1, read(ready[0], &byte, 1)) << "round " << round;
        close(ready[0]);
        // Up to 19999 microseconds, so that kills fall at different points of a batch or between
        // batches.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        // The flag is static and outlives the round; clearing it first means that a true value
        // seen below was set by this reopening.
        SyncCacheInfo::mFirstRun = false;
        info.reInit(temp.path());
        auto writer = openWriter();
        EXPECT_FALSE(SyncCacheInfo::mFirstRun) << "round " << round;
        SqliteStatement integrity(writer->db(), "PRAGMA integrity_check;");
        ASSERT_TRUE(integrity.step());
        EXPECT_EQ("ok", integrity.columnText(0)) << "round " << round;

        SideConnection side(dbPath());
        EXPECT_LT(0, side.number("SELECT count(*) FROM files;"));
        EXPECT_EQ(countsOf(side, "SELECT folder_id, count(*) FROM files WHERE deleted = 'false' AND synced = 0 "
                                 "GROUP BY folder_id;"),
                  countsOf(side, "SELECT folder_id, counter FROM uploadCounters;"))
            << "round " << round;
        SqliteStatement newest(side.db(), "SELECT max(gvsn_version) FROM files WHERE gvsn_device = ?1;");
        newest.bind(1, info.getDeviceUuid());
        ASSERT_TRUE(newest.step());
        // A sequence behind the stored rows would hand out a version twice: with 10 in the
        // sequence and 12 in a row, the second next number would be 12 again.
        EXPECT_GE(side.number("SELECT seq FROM maxfileseq;"), newest.columnInt64(0)) << "round " << round;
        EXPECT_EQ(side.number("SELECT seq FROM maxfileseq;"), info.getMaxVersion());
    }
}


// A crash inside a batch loses the batch's queue entries together with the
// knowledge that took their news; the portal sends that news again and the
// queue ends as if nothing had happened: every entry once, under the id it
// would have had, every file row kept.
TEST_F(SyncCacheCrashTest, ABatchCutByACrashIsQueuedAgainFromThePortalsNews) {
    {
        // The inner scope closes this writer before the fork. The row has nothing to do with the
        // queue and shows at the end that the replay leaves file rows alone.
        auto writer = openWriter();
        synccachetest::insertFile(writer->db(), synccachetest::FileRow("", "kept.txt").guid("k", 1).gvsn("k", 1));
    }
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        crashInTheSecondBatch(temp.path(), ready[1]);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    info.reInit(temp.path());
    auto writer = openWriter();
    auto reader = SyncCacheReader::createSyncCacheReader(&info, false);
    SideConnection side(dbPath());
    const std::string queue = "SELECT id || ':' || guid_device || ':' || gvsn_version FROM downloadQueue ORDER BY id;";
    EXPECT_EQ((std::vector<std::string>{"1:a:1", "2:b:2"}), side.rows(queue));
    VersionsVector known;
    reader->getVersionsVector(1, known);
    // An assertion that stops the test, because the replay below starts from this value.
    ASSERT_EQ(kFirstBatchEnd, known["portal"]);

    writer->beginTransaction();
    applyNews(*writer, known["portal"], kNews[std::size(kNews) - 1].version);
    writer->commitTransaction(false);
    // Replaying versions 3 to 6: c gets id 3, a:4 takes over row 1, c:5 takes over row 3 and d
    // gets id 4. The ids given out in the lost batch leave no gap.
    EXPECT_EQ((std::vector<std::string>{"1:a:4", "2:b:2", "3:c:5", "4:d:6"}), side.rows(queue));
    EXPECT_EQ(4, side.number("SELECT counter FROM downloadCounters WHERE folder_id = 1;"));
    EXPECT_EQ((std::vector<std::string>{"kept.txt|false"}), side.rows("SELECT name, deleted FROM files;"));
}

}  // namespace
