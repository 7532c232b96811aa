/*
 * Reads rows of a cache database back through iterators and checks the records they fill, the lock
 * they give back and how they end. The fixture writes three rows through a writer, then opens a
 * separate reader whose connection prepares the test queries. An iterator either takes over a
 * statement or borrows one, and may be handed a lock that the caller has already taken. The last
 * suite needs no database and compares attribute texts directly.
 */
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using synccachetest::SyncCacheTest;

// kBound limits what must happen, kLook is how long to watch for what must not. A longer kLook
// only slows the test down.
constexpr auto kBound = std::chrono::seconds(60);
constexpr auto kLook = std::chrono::milliseconds(200);

// The iterator reads columns by position, so their order matters. "synced" stays last so that a
// test can cut it off, and the sort by name puts "a.txt" before "b".
const char* const kRowsOfFolder =
    "SELECT guid_device, guid_version, gvsn_device, gvsn_version, path, name, attr, deleted, modified_date, synced "
    "FROM files WHERE folder_id = ?1 ORDER BY name;";

class FilesIteratorTest : public SyncCacheTest {
protected:
    void SetUp() override {
        writer = openWriter();
        // The \n escapes are real line breaks by the time SQLite sees them, so each attr holds one
        // key=value pair per line. Folder 1 gets two rows and folder 2 gets one, with synced
        // values 2, 1 and 0.
        SqliteStatement::execute(
            writer->db(),
            "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, path, name, attr, "
            "deleted, modified_date, synced) VALUES "
            "(1, 'g', 1, 'v', 2, 'p', 'a.txt', 'Size=12\nWriteTime=5\nType=file\n', 'false', 99, 2), "
            "(1, 'g', 3, 'v', 4, 'p', 'b', 'Size=0\nWriteTime=5\nType=Directory\n', 'true', 98, 1), "
            "(2, 'g', 5, 'v', 6, '', 'other', '', 'false', 0, 0);");
        reader = SyncCacheReader::createSyncCacheReader(&info, false);
    }
    // The statement is prepared on the reader's connection and must be gone before the reader is.
    std::unique_ptr<SqliteStatement> boundQuery(const std::string& sql, long long folder) {
        auto query = std::make_unique<SqliteStatement>(reader->db(), sql);
        query->bind(1, folder);
        return query;
    }
    // The mutex is recursive, so a try from the thread that holds it would succeed. The probe
    // therefore runs on a thread of its own, gives back whatever it took as the lambda returns,
    // and get() waits for that.
    bool lockedElsewhere() {
        return std::async(std::launch::async, [&] {
                   std::unique_lock<std::recursive_mutex> lock(reader->getLock(), std::try_to_lock);
                   return !lock.owns_lock();
               })
            .get();
    }

    // Members are destroyed in reverse order, so the reader closes before the writer.
    std::unique_ptr<SyncCacheWriter> writer;
    std::unique_ptr<SyncCacheReader> reader;
};

TEST_F(FilesIteratorTest, FillsTheRecordFromEachRow) {
    // The test locks once and never unlocks: that one level passes to the iterator, which gives it
    // back when destroyed. An extra lock taken inside without a matching unlock would show in the
    // last check.
    reader->getLock().lock();
    auto it = reader->createFilesIteratorFinalizeCommand(1, boundQuery(kRowsOfFolder, 1), &reader->getLock());
    ASSERT_TRUE(it->nextImpl());
    // Fetched once and read again after the second step: the iterator refills the same record, so
    // values needed later must be copied out first.
    const CloudFile* file = it->getCloudFile();
    EXPECT_EQ("g", file->mGuid.device);
    EXPECT_EQ(1, file->mGuid.version);
    EXPECT_EQ("v", file->mGvsn.device);
    EXPECT_EQ(2, file->mGvsn.version);
    EXPECT_EQ("p", file->mPath);
    EXPECT_EQ("a.txt", file->mName);
    EXPECT_EQ(FSUtils::FILE_TYPE, file->mFileInfo.type);
    EXPECT_EQ(12, file->mSize);
    EXPECT_FALSE(file->mDeleted);
    EXPECT_EQ(99, file->mModifiedDate);
    EXPECT_EQ(FILE_SYNC_OUT_OF_QUOTA, file->mSyncStatus);
    ASSERT_TRUE(it->nextImpl());
    EXPECT_TRUE(file->mDeleted);
    EXPECT_EQ(FSUtils::DIR_TYPE, file->mFileInfo.type);
    EXPECT_FALSE(it->nextImpl());
    // Running out of rows does not release the lock; only the end of the iterator does.
    EXPECT_TRUE(lockedElsewhere());
    it.reset();
    EXPECT_FALSE(lockedElsewhere());
}

TEST_F(FilesIteratorTest, NineColumnsReadAsPending) {
    // ", synced" is 8 characters long. The row stores 2, so a pending status can only come from
    // the missing column.
    const std::string nine = std::string(kRowsOfFolder).replace(std::string(kRowsOfFolder).find(", synced"), 8, "");
    auto it = reader->createFilesIteratorFinalizeCommand(1, boundQuery(nine, 1), nullptr);
    ASSERT_TRUE(it->nextImpl());
    EXPECT_EQ(FILE_SYNC_PENDING, it->getCloudFile()->mSyncStatus);
}

TEST_F(FilesIteratorTest, ATableStatementIsLeftReusable) {
    auto query = boundQuery(kRowsOfFolder, 2);
    reader->getLock().lock();
    {
        // Here the iterator borrows the statement, and the inner scope ends it before the
        // statement is used again.
        FilesIterator it(2, *query, &reader->getLock(), *reader);
        ASSERT_TRUE(it.nextImpl());
        EXPECT_EQ("other", it.getCloudFile()->mName);
    }
    EXPECT_FALSE(lockedElsewhere());
    // SQLite refuses to bind on a statement that is still in the middle of a run, so this needs
    // the iterator to have reset it.
    query->bind(1, 2LL);
    ASSERT_TRUE(query->step());
    EXPECT_EQ("other", query->columnText(5));
}

TEST_F(FilesIteratorTest, AFailedStepRaises) {
    // The recursion has no end and count(*) must see all rows before it yields one, so the step
    // runs until it is interrupted.
    auto it = reader->createFilesIteratorFinalizeCommand(
        1, boundQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n WHERE i > ?1;", 1),
        nullptr);
    std::atomic<bool> done{false};
    auto interrupter = std::async(std::launch::async, [&] {
        // An interrupt sent while no statement runs has no effect, so it is repeated until the
        // step has surely met one.
        while (!done) {
            reader->interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    try {
        it->nextImpl();
        ADD_FAILURE() << "no failure";
    } catch (const SyncCacheException& e) {
        EXPECT_EQ(SQLITE_INTERRUPT, e.rc());
    }
    // The future of std::async waits in its destructor, so the loop has to be told to end before
    // the scope closes.
    done = true;
}

TEST_F(FilesIteratorTest, NewIterationsWaitForAForcedCheckpointUnlessTheThreadHoldsOne) {
    auto first = reader->createFilesIteratorFinalizeCommand(1, boundQuery(kRowsOfFolder, 1), nullptr);
    info.setShouldPerformWalCheckpoint(true);
    // This thread's second iterator would otherwise wait for its own first.
    auto second = reader->createFilesIteratorFinalizeCommand(2, boundQuery(kRowsOfFolder, 2), nullptr);
    // Another thread with its own reader holds no iterator yet, so it has to wait while the flag
    // is set.
    auto elsewhere = std::async(std::launch::async, [&] {
        auto other = SyncCacheReader::createSyncCacheReader(&info, false);
        auto query = std::make_unique<SqliteStatement>(other->db(), kRowsOfFolder);
        query->bind(1, 1LL);
        other->createFilesIteratorFinalizeCommand(1, std::move(query), nullptr);
    });
    EXPECT_EQ(std::future_status::timeout, elsewhere.wait_for(kLook));
    info.setShouldPerformWalCheckpoint(false);
    EXPECT_EQ(std::future_status::ready, elsewhere.wait_for(kBound));
    // A future is also ready when its task threw; get() brings such an exception into the test.
    elsewhere.get();
}

// A size going from 5 to 6 counts even without the flag, while Uid going from 1 to 2 counts only
// with it.
TEST(CheckAttrChangedTest, ComparesWhatTheFlagCounts) {
    const std::string base = "Uid=1\nGid=1\nStMode=420\nSize=5\nWriteTime=10\nType=file\nAdditionalAttr=none\n";
    struct Case {
        std::string other;
        bool withOwner;
        bool changed;
    } cases[] = {
        {base, true, false},
        {"Uid=1\nGid=1\nStMode=420\nSize=6\nWriteTime=10\nType=file\nAdditionalAttr=none\n", false, true},
        {"Uid=2\nGid=1\nStMode=420\nSize=5\nWriteTime=10\nType=file\nAdditionalAttr=none\n", true, true},
        {"Uid=2\nGid=1\nStMode=420\nSize=5\nWriteTime=10\nType=file\nAdditionalAttr=none\n", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.changed, SyncCacheBase::checkAttrChanged(base, c.other, c.withOwner)) << c.other;
}

}  // namespace
