/*
 * Checks that a SyncCacheReader whose SQLite call fails raises SyncCacheException with the SQLite
 * code, instead of answering as if there were no row. One test interrupts the connection and runs
 * a table of labelled reads against it; the other overwrites an index page on disk and looks a
 * file up through it. Both also count the handler's resets: an interruption asks for none, a
 * damaged file for exactly one.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

using synccachetest::FileRow;
using synccachetest::SyncCacheReaderTest;

class ReaderFailureTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        add(FileRow("p", "a").synced(2).inode(1, std::string("fs")));
        add(FileRow("p", "b").synced(3).inode(2, std::string("fs")));
        add(FileRow("p", "c").synced(0).inode(3, std::string("fs")));
        exec("INSERT INTO syncKnowledge VALUES (1, 'd:1', '');");
        exec("INSERT INTO pinnedFolders VALUES (1, 'p', 1);");
    }

    // Every kind of read, each expected to raise.
    std::vector<std::pair<const char*, std::function<void()>>> reads() {
        // Each closure owns its output variables and only borrows the fixture, so the reads do not
        // depend on one another. The label names the read in a failure message.
        return {
            {"by GUID",
             [&] {
                 CloudFile f;
                 reader->getLocalFile(1, FileGuid("guidDev", 1001), f);
             }},
            {"by place",
             [&] {
                 CloudFile f;
                 reader->getLocalFile(1, "p", "a", f);
             }},
            {"by identity", [&] { reader->isFileExists(1, FileUniqueId(1)); }},
            {"inode", [&] { reader->getInodeUsingFile(1, "p", "a"); }},
            {"synced",
             [&] {
                 eFileSyncStatus s;
                 reader->getFileSyncedValueByName(1, "p", "a", s);
             }},
            {"child",
             [&] {
                 CloudFile f;
                 long long r = 0;
                 reader->getNextFileUsingPathAndName(1, "p", "", f, r);
             }},
            {"knowledge",
             [&] {
                 VersionsVector v;
                 reader->getVersionsVector(1, v);
             }},
            {"usn", [&] { reader->getLastUsnJournal(1); }},
            {"folder flag", [&] { reader->isFolderOutOfQuota(1); }},
            {"folder synced",
             [&] {
                 std::set<eFileSyncStatus> s;
                 reader->getFolderSynced(1, "p", s);
             }},
            {"count", [&] { reader->getNumNotSyncedFilesFromDB(1); }},
            {"count under path", [&] { reader->countNotSyncedFilesUnderPath(1, "p"); }},
            {"total", [&] { reader->getTotalUploadingFiles(); }},
            {"probe", [&] { reader->shouldFixPopulate(1, "p"); }},
            {"whole table",
             [&] {
                 std::set<long long> ids;
                 reader->getAllActiveFolderIdsFromDB(ids);
             }},
            {"pins",
             [&] {
                 std::set<PinnedSubFolder> pins;
                 reader->getPinnedFolders(pins);
             }},
            {"pinning version", [&] { reader->getPinningVersion(); }},
            {"data set", [&] { reader->getAllFilesInFolder(1); }},
            {"queue",
             [&] {
                 // The queue has no rows here, and an empty queue answers with null, so only the
                 // exception tells a failed read from an empty one.
                 CloudFile f;
                 reader->getNextFileToDownload(0, {}, f);
             }},
        };
    }
};

TEST_F(ReaderFailureTest, AnInterruptedConnectionRaisesInsteadOfReadingNoRow) {
    // A statement left running keeps the interruption in force for every
    // statement the connection starts until it ends.
    auto holder = reader->getFailedFilesList(1);
    ASSERT_TRUE(holder->nextImpl());
    reader->interrupt();
    for (const auto& read : reads()) {
        // A missing exception is recorded without leaving the loop, so one run names each read
        // that did not raise. An exception of another type is not caught here and fails the test.
        try {
            read.second();
            ADD_FAILURE() << read.first << ": no failure";
        } catch (const SyncCacheException& e) {
            EXPECT_EQ(SQLITE_INTERRUPT, e.rc()) << read.first;
        }
    }
    EXPECT_THROW(holder->nextImpl(), SyncCacheException);
    // Ending the iterator ends the last running statement, which lifts the interruption, and gives
    // up its hold on the reader. The checks below depend on both.
    holder.reset();
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_EQ(0, handler.resets);
    // Nothing is left behind: the reader works again.
    CloudFile file;
    EXPECT_TRUE(reader->getLocalFile(1, "p", "a", file));
}

TEST_F(ReaderFailureTest, ADamagedFileAsksForOneReset) {
    exec("BEGIN;");
    for (int i = 0; i < 2000; ++i) add(FileRow("big", "file" + std::to_string(i)).inode(i + 10));
    exec("COMMIT;");
    // Moves the pages from the write-ahead log into the main file and empties the log. Otherwise
    // SQLite could go on reading the good copy of the index page from the log and miss the damage.
    SqliteStatement::execute(writer->db(), "PRAGMA wal_checkpoint(TRUNCATE);");
    const long long root = synccachetest::SideConnection(dbPath()).number(
        "SELECT rootpage FROM sqlite_master WHERE name = 'filesPathNameIndexNew';");
    const long long pageSize = synccachetest::SideConnection(dbPath()).number("PRAGMA page_size;");
    // Opened while the file is still intact, so the damage is met by the look-up and not on
    // opening.
    auto fresh = SyncCacheReader::createSyncCacheReader(&info, false);
    {
        const int fd = ::open(dbPath().c_str(), O_WRONLY);
        ASSERT_LE(0, fd);
        const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
        // SQLite numbers pages from 1, so page 5 with 4096-byte pages would start at 4 * 4096 =
        // 16384. The byte count is checked because a partly written page could leave usable
        // content.
        ASSERT_EQ(pageSize, ::pwrite(fd, garbage.data(), garbage.size(), (root - 1) * pageSize));
        ::close(fd);
    }
    CloudFile file;
    try {
        fresh->getLocalFile(1, "big", "file1500", file);
        ADD_FAILURE() << "no failure";
    } catch (const SyncCacheException& e) {
        EXPECT_EQ(SQLITE_CORRUPT, e.rc());
    }
    EXPECT_EQ(1, handler.resets);
}

}  // namespace
