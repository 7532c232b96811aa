/*
 * Checks what the sync cache reader answers about upload state: overlay codes for files and
 * folders, pending counts, flags of a whole folder and probes of a single path. The tests put rows
 * into the cache with the fixture's add(), in one case with raw SQL beside it, and then ask the
 * fixture's reader about them. A synced value of 0 means pending, 1 in sync, and 2, 3 or 4 a kind
 * of failure. Deleted rows are left out of these answers, except in the one probe that looks for
 * them.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using synccachetest::FileRow;
using synccachetest::SyncCacheReaderTest;

using Statuses = std::set<eFileSyncStatus>;

TEST_F(SyncCacheReaderTest, FileOverlayCodes) {
    // The two arrays run in parallel: statuses -1 and 0 both give code 4, 1 gives 3, and 2 to 4
    // all give 9. The code alone cannot tell one failure from another, so the loop also checks
    // that the exact status comes back through the last argument.
    const int statuses[] = {-1, 0, 1, 2, 3, 4};
    const int codes[] = {4, 4, 3, 9, 9, 9};
    for (int i = 0; i < 6; ++i) add(FileRow("p", "f" + std::to_string(i)).synced(statuses[i]));
    add(FileRow("p", "gone").synced(1).isDeleted());
    for (int i = 0; i < 6; ++i) {
        eFileSyncStatus status = FILE_SYNC_IN_SYNC;
        EXPECT_EQ(codes[i], reader->getFileSynced(1, "p", "f" + std::to_string(i), status)) << statuses[i];
        EXPECT_EQ(statuses[i], status);
    }
    // A deleted row and a missing one both answer 0 and leave the caller's status as it was, so
    // that argument carries news only when the code is not 0.
    eFileSyncStatus untouched = FILE_SYNC_OUT_OF_QUOTA;
    EXPECT_EQ(0, reader->getFileSynced(1, "p", "gone", untouched));
    EXPECT_EQ(0, reader->getFileSynced(1, "p", "absent", untouched));
    EXPECT_EQ(FILE_SYNC_OUT_OF_QUOTA, untouched);
}

// One pending row anywhere below the path outranks any failure: mixed holds status 0 and
// mixed/deep status 2, which gives 4 with no failure collected. Without a live pending row the
// failures of the whole subtree are gathered, and the code is 9.
TEST_F(SyncCacheReaderTest, FolderOverlayPendingBeforeFailed) {
    add(FileRow("mixed", "pending").synced(0));
    add(FileRow("mixed/deep", "failed").synced(2));
    add(FileRow("failed", "quota").synced(2));
    add(FileRow("failed/deep", "policy").synced(3));
    add(FileRow("failed", "synced").synced(1));
    add(FileRow("failed", "pendingButDeleted").synced(0).isDeleted());
    add(FileRow("clean", "synced").synced(1));
    add(FileRow("clean", "failedButDeleted").synced(4).isDeleted());
    // Shares the leading text of clean but is a different directory. Matching on the bare prefix
    // would turn the 3 expected for clean into a 4.
    add(FileRow("cleanX", "pending").synced(0));

    Statuses statuses;
    EXPECT_EQ(4, reader->getFolderSynced(1, "mixed", statuses));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(9, reader->getFolderSynced(1, "failed", statuses));
    EXPECT_EQ((Statuses{FILE_SYNC_OUT_OF_QUOTA, FILE_SYNC_REJECTED_BY_POLICY}), statuses);
    Statuses none;
    EXPECT_EQ(3, reader->getFolderSynced(1, "clean", none));
    EXPECT_TRUE(none.empty());
    // The empty path takes in the whole folder, so the pending rows in the directories below it
    // decide the answer.
    EXPECT_EQ(4, reader->getFolderSynced(1, "", none));
    // A set already holding a status answers failed.
    Statuses given{FILE_SYNC_FOLDER_READ_ONLY};
    EXPECT_TRUE(reader->isFolderContainsSyncedErrorFiles(1, "clean", given));
}

TEST_F(SyncCacheReaderTest, BoundPathsMatchOnlyTheirOwnRows) {
    // Each folder name holds a character with a meaning of its own in SQL or in a LIKE pattern. As
    // a pattern, 50% would also match 500 and a_b would match axb, and the sibling's pending and
    // failed rows would then leak into the folder's answers.
    struct Case {
        std::string folder;
        std::string sibling;
    } cases[] = {{"a'b", "a'c"}, {"50%", "500"}, {"a_b", "axb"}, {"a\\b", "a\\c"}};
    long long folderId = 10;
    for (const auto& c : cases) {
        // A folder id of its own for each pair, from 11 up, keeps one pair's rows out of the next
        // pair's answers.
        ++folderId;
        add(FileRow(c.folder, "x").folder(folderId).synced(1));
        add(FileRow(c.sibling, "pending").folder(folderId).synced(0));
        add(FileRow(c.sibling + "/deep", "failed").folder(folderId).synced(2));
        Statuses statuses;
        EXPECT_FALSE(reader->isFolderContainsNonSyncedFiles(folderId, c.folder)) << c.folder;
        EXPECT_FALSE(reader->isFolderContainsSyncedErrorFiles(folderId, c.folder, statuses)) << c.folder;
        EXPECT_EQ(3, reader->getFolderSynced(folderId, c.folder, statuses)) << c.folder;
        EXPECT_EQ(0, reader->countNotSyncedFilesUnderPath(folderId, c.folder)) << c.folder;
        EXPECT_TRUE(reader->isFolderContainsNonSyncedFiles(folderId, c.sibling)) << c.sibling;
        // The pending row is counted, the failed one in the sibling's deep directory is not.
        EXPECT_EQ(1, reader->countNotSyncedFilesUnderPath(folderId, c.sibling)) << c.sibling;
    }
}

TEST_F(SyncCacheReaderTest, CountUnderPathTakesThePathAndItsSubTree) {
    add(FileRow("a", "1"));
    add(FileRow("A/b", "2"));
    add(FileRow("a/b/c", "3"));
    add(FileRow("a/b", "synced").synced(1));
    add(FileRow("a/b", "deleted").isDeleted());
    add(FileRow("ab", "4"));
    // The characters . and 0 sort directly before and after the / that separates directories, so
    // a.b and a0 sit just outside the range a subtree of a can occupy.
    add(FileRow("a0", "5"));
    add(FileRow("a.b", "6"));
    add(FileRow("a", "otherFolder").folder(2));
    // Rows 1, 2 and 3 count: the path itself, A/b in another letter case, and a/b/c two levels
    // down.
    EXPECT_EQ(3, reader->countNotSyncedFilesUnderPath(1, "a"));
    EXPECT_EQ(2, reader->countNotSyncedFilesUnderPath(1, "a/b"));
    // Here the empty path does not widen to the whole folder as it does in getFolderSynced; no row
    // lies directly at it, so the count is 0.
    EXPECT_EQ(0, reader->countNotSyncedFilesUnderPath(1, ""));
    EXPECT_EQ(6, reader->getNumNotSyncedFilesFromDB(1));
}

TEST_F(SyncCacheReaderTest, FolderFlagsAndCounters) {
    EXPECT_EQ(0, reader->getTotalUploadingFiles());
    EXPECT_EQ(0, reader->getTotalDownloadingFiles());
    EXPECT_FALSE(reader->isCloudFolderUploading(1));
    add(FileRow("", "quota").synced(2));
    add(FileRow("", "pending").synced(0));
    add(FileRow("", "readOnlyDeleted").synced(4).isDeleted());
    add(FileRow("", "policy").folder(2).synced(3));
    add(FileRow("", "pending1").folder(2).synced(0));
    add(FileRow("", "pending2").folder(2).synced(0));
    add(FileRow("", "readOnly").folder(3).synced(4));
    // Its counter row stays, at 0.
    add(FileRow("", "uploaded").folder(3).synced(0));
    // Plain SQL moves the row from pending to in sync, so folder 3 must stop counting as uploading
    // although no writer method was called.
    exec("UPDATE files SET synced = 1 WHERE name = 'uploaded';");
    exec("INSERT INTO downloadQueue (id, folder_id, guid_device, guid_version, name) VALUES (1, 2, 'g', 1, 'n'), "
         "(2, 2, 'g', 2, 'm'), (3, 3, 'g', 3, 'o');");
    struct Case {
        long long folder;
        bool quota, policy, readOnly, downloading, uploading;
        int queued;
    } cases[] = {
        {1, true, false, false, false, true, 0},
        {2, false, true, false, true, true, 2},
        {3, false, false, true, true, false, 1},
        {4, false, false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.quota, reader->isFolderOutOfQuota(c.folder)) << c.folder;
        EXPECT_EQ(c.policy, reader->isFolderRejectByPolicy(c.folder)) << c.folder;
        EXPECT_EQ(c.readOnly, reader->isErrorExistOnReadOnlyFolder(c.folder)) << c.folder;
        EXPECT_EQ(c.readOnly, reader->isFolderContainsFilesWithStatus(c.folder, FILE_SYNC_FOLDER_READ_ONLY));
        EXPECT_EQ(c.downloading, reader->isCloudFolderDownloading(c.folder)) << c.folder;
        EXPECT_EQ(c.uploading, reader->isCloudFolderUploading(c.folder)) << c.folder;
        EXPECT_EQ(c.queued, reader->getNumOfFilesFromDownloadQueueForFolder(c.folder)) << c.folder;
    }
    // The totals span folders: two queued downloads in folder 2 and one in folder 3, then one
    // pending upload in folder 1 and two in folder 2.
    EXPECT_EQ(3, reader->getTotalDownloadingFiles());
    EXPECT_EQ(3, reader->getTotalUploadingFiles());
    // Once closing is requested the query gives up and answers false, even though folder 3 still
    // holds a matching row.
    info.setShouldClose(true);
    EXPECT_FALSE(reader->isFolderContainsFilesWithStatus(3, FILE_SYNC_FOLDER_READ_ONLY));
}

// The first two probes look for a live row with inode 0, the third for a deleted row whose inode
// is not 0. The deleted row with inode 0 in local therefore sets off none of them.
TEST_F(SyncCacheReaderTest, PathProbes) {
    add(FileRow("stub", "noCopy").inode(0));
    add(FileRow("local", "copy").inode(5));
    add(FileRow("local", "goneNoCopy").inode(0).isDeleted());
    add(FileRow("deletedKept", "x").inode(7).isDeleted());
    add(FileRow("stub/deeper", "noCopy").inode(0));
    struct Case {
        const char* path;
        bool noCopy, deletedWithInode;
    } cases[] = {
        {"stub", true, false},  {"STUB", true, false},  {"local", false, false},
        {"deletedKept", false, true}, {"stub/deeper", true, false}, {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.noCopy, reader->shouldFixPopulate(1, c.path)) << c.path;
        EXPECT_EQ(c.noCopy, reader->shouldUpdateInodesUnderPath(1, c.path)) << c.path;
        EXPECT_EQ(c.deletedWithInode, reader->isPathContainFile(1, c.path)) << c.path;
    }
}

}  // namespace
