/*
 * Checks how the reader serves the download queue: getNextFileToDownload offers the lowest queued
 * id above a given one whose GUID is not in the skipped set, and getFileFromDownloadQueue finds
 * one row by GUID. An offered entry gets its path from the local row of its parent, and the
 * caller's local file is filled from the matching local row. The tests commit rows between calls
 * to check that a call sees the newest state, while a ReadSnapshot keeps one state for several
 * calls. Transactions and locks must be gone after each step, even a failed one. The last test
 * covers folder ids, populate paths and pins.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

namespace {

using synccachetest::FileRow;
using synccachetest::SyncCacheReaderTest;

class DownloadQueueTest : public SyncCacheReaderTest {};

TEST_F(DownloadQueueTest, AnEmptyQueue) {
    CloudFile local;
    // An empty queue is an ordinary answer, not an error: null for an entry and 0 for the highest
    // id.
    EXPECT_EQ(nullptr, reader->getNextFileToDownload(0, {}, local));
    EXPECT_EQ(0, reader->getMaxIdInDownloadQueue());
    EXPECT_EQ(nullptr, reader->getFileFromDownloadQueue(FileGuid("g", 1)));
    EXPECT_FALSE(lockedElsewhere());
}

TEST_F(DownloadQueueTest, ParentsFoundMissingAndDeleted) {
    add(FileRow("docs", "folder").guid("parentDev", 1).attributes("Type=Directory\n"));
    add(FileRow("", "old").guid("parentDev", 2).isDeleted());
    // The arguments are the queue id, the GUID, the parent's GUID, the name and, where given, the
    // force flag. Parent version 9 has no local row, while version 2 has a deleted one.
    queue(10, "f", 1, "", 0, "atTop");
    queue(11, "f", 2, "parentDev", 1, "inFolder", 1);
    queue(12, "f", 3, "parentDev", 9, "orphan");
    queue(13, "f", 4, "parentDev", 2, "underDeleted");
    // Each case skips the rows before it, as downloads in flight do.
    struct Case {
        std::set<FileGuid, GuidComp> skipped;
        long long queueId;
        const char* name;
        bool parentFound;
        const char* path;
    } cases[] = {
        {{}, 10, "atTop", true, ""},
        {{FileGuid("f", 1)}, 11, "inFolder", true, "docs/folder"},
        {{FileGuid("f", 1), FileGuid("f", 2)}, 12, "orphan", false, ""},
        {{FileGuid("f", 1), FileGuid("f", 2), FileGuid("f", 3)}, 13, "underDeleted", true, "old"},
    };
    for (const auto& c : cases) {
        CloudFile local;
        auto entry = reader->getNextFileToDownload(0, c.skipped, local);
        ASSERT_NE(nullptr, entry) << c.name;
        EXPECT_EQ(c.name, entry->mName);
        EXPECT_EQ(c.parentFound, entry->parentFound) << c.name;
        EXPECT_EQ(c.path, entry->mPath) << c.name;
        EXPECT_EQ(c.queueId, entry->queueId);
        EXPECT_EQ(1, entry->folderId);
        EXPECT_EQ("portal", entry->mGvsn.device);
        EXPECT_EQ(77u, entry->mFileInfo.size);
        EXPECT_EQ(77, entry->mSize);
        EXPECT_EQ(55, entry->mModifiedDate);
        EXPECT_FALSE(entry->mDeleted);
    }
    CloudFile local;
    EXPECT_EQ(nullptr,
              reader->getNextFileToDownload(0, {FileGuid("f", 1), FileGuid("f", 2), FileGuid("f", 3), FileGuid("f", 4)},
                                            local));
    // Looked up by GUID alone, so neither the position in the queue nor a skipped set matters.
    auto forced = reader->getFileFromDownloadQueue(FileGuid("f", 2));
    ASSERT_NE(nullptr, forced);
    EXPECT_TRUE(forced->forceDownload);
    EXPECT_EQ(FileGuid("parentDev", 1), forced->parentGuid);
    EXPECT_EQ("docs/folder", forced->mPath);
    // Not parsed by this look-up.
    EXPECT_EQ(FSUtils::NO_INFO, forced->mFileInfo.type);
    EXPECT_FALSE(reader->getFileFromDownloadQueue(FileGuid("f", 1))->forceDownload);
    // The device part of a GUID is compared with regard to case, unlike paths and names.
    EXPECT_EQ(nullptr, reader->getFileFromDownloadQueue(FileGuid("F", 2)));
    EXPECT_EQ(13, reader->getMaxIdInDownloadQueue());
}

TEST_F(DownloadQueueTest, NewFilesAreThoseWithoutALiveRowByGuidOrPlace) {
    // Local rows for the cases below: a live one under the queued GUID, a deleted one whose place
    // is held by a live row with another GUID, and a deleted one with nothing live at its place.
    add(FileRow("", "byGuid").guid("known", 1).inode(5));
    add(FileRow("", "deletedGuid").guid("known", 2).isDeleted());
    add(FileRow("", "deletedGuid").guid("known", 3).inode(6));
    add(FileRow("", "deletedBoth").guid("known", 4).isDeleted());
    queue(1, "known", 1, "", 0, "renamedOnPortal");
    queue(2, "known", 2, "", 0, "deletedGuid");
    queue(3, "known", 4, "", 0, "deletedBoth");
    queue(4, "unknown", 1, "", 0, "brandNew");
    const FileGuid queued[] = {FileGuid("known", 1), FileGuid("known", 2), FileGuid("known", 4),
                               FileGuid("unknown", 1)};
    struct Case {
        int index;
        bool isNew;
        long long localInode;
    } cases[] = {{0, false, 5}, {1, false, 6}, {2, true, 0}, {3, true, -1}};
    // Entry 1 has only a deleted row under its GUID, but the live row at its place makes it known
    // and supplies inode 6. Entry 2 counts as new although its deleted row still fills local,
    // which shows as 0. For entry 3 nothing is found and local stays untouched.
    for (const auto& c : cases) {
        CloudFile local;
        // A mark that none of the rows added here carries, to tell an untouched local from one
        // that was filled.
        local.mUniqueId.inode = -1;
        // Skips the GUIDs before this index, so with index 2 the first two are passed over and the
        // third is offered.
        auto entry = reader->getNextFileToDownload(0, {queued, queued + c.index}, local);
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(c.isNew, entry->mIsNew) << c.index;
        EXPECT_EQ(c.localInode, local.mUniqueId.inode) << c.index;
    }
}

TEST_F(DownloadQueueTest, OnlyTheSkippedRowsArePassedWhereverTheyStand) {
    queue(1, "f", 1, "", 0, "first");
    queue(2, "f", 2, "", 0, "second");
    queue(3, "f", 3, "", 0, "third");
    struct Case {
        std::set<FileGuid, GuidComp> skipped;
        const char* expected;
    } cases[] = {
        {{FileGuid("f", 1), FileGuid("f", 3)}, "second"},
        {{FileGuid("f", 2)}, "first"},
        {{FileGuid("f", 1), FileGuid("f", 2)}, "third"},
        // A download that ended and left the queue skips nothing.
        {{FileGuid("gone", 7)}, "first"},
        {{FileGuid("f", 1), FileGuid("f", 2), FileGuid("f", 3)}, nullptr},
    };
    for (const auto& c : cases) {
        CloudFile local;
        auto entry = reader->getNextFileToDownload(0, c.skipped, local);
        if (!c.expected) {
            EXPECT_EQ(nullptr, entry);
            continue;
        }
        ASSERT_NE(nullptr, entry) << c.expected;
        EXPECT_EQ(c.expected, entry->mName);
    }
    EXPECT_FALSE(lockedElsewhere());
}

TEST_F(DownloadQueueTest, RowsUpToTheGivenIdAreNotOffered) {
    queue(3, "f", 1, "", 0, "first");
    queue(7, "f", 2, "", 0, "second");
    queue(8, "f", 3, "", 0, "third");
    struct Case {
        long long afterId;
        std::set<FileGuid, GuidComp> skipped;
        const char* expected;
    } cases[] = {
        {0, {}, "first"},     {2, {}, "first"},   {3, {}, "second"}, {6, {}, "second"},
        {7, {}, "third"},     {8, {}, nullptr},   {100, {}, nullptr},
        // Skipped rows past the id are passed over as well.
        {3, {FileGuid("f", 2)}, "third"},
    };
    for (const auto& c : cases) {
        CloudFile local;
        auto entry = reader->getNextFileToDownload(c.afterId, c.skipped, local);
        if (!c.expected) {
            EXPECT_EQ(nullptr, entry) << c.afterId;
            continue;
        }
        ASSERT_NE(nullptr, entry) << c.afterId;
        EXPECT_EQ(c.expected, entry->mName) << c.afterId;
    }
}

// The queue thread takes a row, then waits until the feed commits the next:
// the step after that commit must find it, whatever the step before read.
TEST_F(DownloadQueueTest, ARowCommittedBetweenStepsIsTakenByTheNextStep) {
    add(FileRow("docs", "folder").guid("parentDev", 1).attributes("Type=Directory\n"));
    queue(1, "f", 1, "parentDev", 1, "first");
    CloudFile local;
    auto first = reader->getNextFileToDownload(0, {}, local);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("first", first->mName);
    // Finds nothing on purpose. If this step kept its read transaction open, the next one would
    // still see the queue without the second row.
    EXPECT_EQ(nullptr, reader->getNextFileToDownload(0, {FileGuid("f", 1)}, local));
    queue(2, "f", 2, "parentDev", 1, "second");
    auto second = reader->getNextFileToDownload(0, {FileGuid("f", 1)}, local);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("second", second->mName);
    EXPECT_EQ("docs/folder", second->mPath);
    // A row removed meanwhile is not offered again.
    exec("DELETE FROM downloadQueue WHERE id=1;");
    // Id 0 and no skipped GUIDs would have offered the first row again; it is gone, so the second
    // one comes.
    auto after = reader->getNextFileToDownload(0, {}, local);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ("second", after->mName);
    EXPECT_EQ(nullptr, reader->getFileFromDownloadQueue(FileGuid("f", 1)));
    // Changes a row that was read before, so a value remembered from the earlier step would show.
    exec("UPDATE downloadQueue SET gvsn_version=77 WHERE id=2;");
    EXPECT_EQ(77, reader->getFileFromDownloadQueue(FileGuid("f", 2))->mGvsn.version);
    // No step leaves its read transaction or its lock behind.
    EXPECT_NE(0, sqlite3_get_autocommit(reader->db()));
    EXPECT_FALSE(lockedElsewhere());
}

// A step's reads see one state: a commit in between is seen by the next
// step, and no other thread's read joins the step while it lasts.
TEST_F(DownloadQueueTest, ASnapshotHoldsOneStateAndTheReaderUntilItEnds) {
    queue(1, "f", 1, "", 0, "first");
    CloudFile local;
    {
        SyncCacheReader::ReadSnapshot snapshot(*reader);
        // After a plain BEGIN, SQLite fixes the view at the first read, so this look-up has to
        // come before the second row is committed.
        ASSERT_NE(nullptr, reader->getFileFromDownloadQueue(FileGuid("f", 1)));
        queue(2, "f", 2, "", 0, "second");
        EXPECT_EQ(nullptr, reader->getFileFromDownloadQueue(FileGuid("f", 2)));
        // The step runs inside the snapshot and must neither end it nor see a newer state, so the
        // committed second row stays hidden.
        EXPECT_EQ(nullptr, reader->getNextFileToDownload(0, {FileGuid("f", 1)}, local));
        EXPECT_TRUE(lockedElsewhere());
    }
    // Leaving the block destroyed the snapshot, which ends the transaction and frees the reader
    // for other threads.
    EXPECT_FALSE(lockedElsewhere());
    ASSERT_NE(nullptr, reader->getFileFromDownloadQueue(FileGuid("f", 2)));
    auto next = reader->getNextFileToDownload(0, {FileGuid("f", 1)}, local);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ("second", next->mName);
}

// A failed read inside a step still ends the step's transaction.
TEST_F(DownloadQueueTest, AStepThatFailsEndsItsReadTransaction) {
    queue(1, "f", 1, "", 0, "first");
    // The queue row reads; the look-up of its local row then fails.
    exec("DROP TABLE files;");
    CloudFile local;
    EXPECT_THROW(reader->getNextFileToDownload(0, {}, local), std::exception);
    // Autocommit is off while a transaction is open, so a non-zero value means the failed step
    // ended its own.
    EXPECT_NE(0, sqlite3_get_autocommit(reader->db()));
    queue(2, "f", 2, "", 0, "second");
    // The row was committed after the failure; finding it shows that the old view is not kept.
    EXPECT_NE(nullptr, reader->getFileFromDownloadQueue(FileGuid("f", 2)));
    EXPECT_FALSE(lockedElsewhere());
}

TEST_F(DownloadQueueTest, QueueIdsAreSixtyFourBit) {
    // 2 to the power of 33 has only zeros in its low 32 bits, so an id cut to 32 bits would become
    // 0 and fail the comparisons below.
    const long long big = 1LL << 33;
    queue(big, "f", 1, "", 0, "far");
    EXPECT_EQ(big, reader->getMaxIdInDownloadQueue());
    CloudFile local;
    EXPECT_EQ(big, reader->getNextFileToDownload(0, {}, local)->queueId);
    EXPECT_EQ(big, reader->getNextFileToDownload(big - 1, {}, local)->queueId);
    EXPECT_EQ(nullptr, reader->getNextFileToDownload(big, {}, local));
}

TEST_F(SyncCacheReaderTest, FolderIdsPopulatePathsAndPins) {
    // Starts with 99 to show that the ids read are added to the set and the caller's content is
    // kept.
    std::set<long long> active{99}, deleted;
    std::vector<PopulatePath> populate;
    std::set<PinnedSubFolder> pins;
    // True with an empty set means that the table was read and has no rows. A pinning version that
    // is not stored reads as -1.
    EXPECT_TRUE(reader->getPinnedFolders(pins));
    EXPECT_TRUE(pins.empty());
    EXPECT_EQ(-1, reader->getPinningVersion());

    exec("INSERT INTO syncKnowledge (folder_id) VALUES (3), (1);");
    exec("INSERT INTO foldersToDelete VALUES (7);");
    exec("INSERT INTO populatePaths VALUES (1, 'a/b', 'dev', 12), (2, '', 'dev2', 3);");
    // The last column differs between these rows, yet all three are expected back with pinned set.
    exec("INSERT INTO pinnedFolders VALUES (1, 'x', 0), (1, 'y', 1), (2, 'x', 1);");
    // Needs more than 32 bits, so a narrowed read would not give the same number back.
    exec("INSERT INTO pinningVersion VALUES (0, 8589934592);");
    reader->getAllActiveFolderIdsFromDB(active);
    reader->getAllDeletedFolderIdsFromDB(deleted);
    reader->getPopulatePathsFromDB(populate);
    EXPECT_EQ((std::set<long long>{1, 3, 99}), active);
    EXPECT_EQ((std::set<long long>{7}), deleted);
    ASSERT_EQ(2u, populate.size());
    EXPECT_EQ(1, populate[0].folderId);
    EXPECT_EQ("a/b", populate[0].path);
    EXPECT_EQ(FileGuid("dev", 12), populate[0].gvsn);
    EXPECT_EQ("", populate[1].path);
    EXPECT_TRUE(reader->getPinnedFolders(pins));
    std::vector<std::pair<long long, std::string>> pinned;
    for (const auto& pin : pins) {
        EXPECT_TRUE(pin.pinned);
        pinned.emplace_back(pin.folderId, pin.path);
    }
    EXPECT_EQ((std::vector<std::pair<long long, std::string>>{{1, "x"}, {1, "y"}, {2, "x"}}), pinned);
    EXPECT_EQ(8589934592LL, reader->getPinningVersion());

    info.setShouldClose(true);
    std::set<PinnedSubFolder> stopped;
    // False tells a read stopped by closing from a table without pins: three rows are stored, but
    // none is delivered.
    EXPECT_FALSE(reader->getPinnedFolders(stopped));
    EXPECT_TRUE(stopped.empty());
}

}  // namespace
