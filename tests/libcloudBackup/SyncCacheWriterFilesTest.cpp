// Recording file changes: new versions, identity kept or given, moves that
// take the rows below along, live rows in the way, scanned items.
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/FileChangeListener.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace synccachetest;

// Adds helpers for version stamps and scanned items to the row fixture. Most tests read the
// highest version first and then expect the next numbers relative to it, so they do not depend on
// where the numbering starts.
class SyncCacheWriterFilesTest : public SyncCacheWriterRowsTest {
protected:
    std::string own(long long version) { return std::string(kDevice) + ":" + std::to_string(version); }
    // Gives the GUID, a space and the GVSN, the form in which versions() returns a row.
    std::string own(long long guid, long long gvsn) { return own(guid) + " " + own(gvsn); }
    // The scan's record of an item, stamped with this device's version.
    CloudFile scanned(const std::string& path, const std::string& name, long long inode, long long version,
                      const std::string& attr = kFileAttr) {
        CloudFile file;
        file.mPath = path;
        file.mName = name;
        file.mAttributes = attr;
        file.mUniqueId = uniqueId(inode);
        // GUID and GVSN start out equal, as for an item seen for the first time. A test about an
        // item that already has a row sets the GUID's version afterwards.
        file.mGuid.device = file.mGvsn.device = kDevice;
        file.mGuid.version = file.mGvsn.version = version;
        return file;
    }
    // Reports the scanned attributes as those on disk now, so the item does not count as changed
    // since the scan. The result is 0 when the item was written; other values tell why it was not.
    int store(CloudFile& file, long long scanVersion, FileChangeListener* listener = nullptr) {
        return writer->insertFromLocalFilesTableToFilesTable(
            1, &file, scanVersion, [&file] { return file.mAttributes; }, FILE_SYNC_PENDING, false, listener);
    }
};

TEST_F(SyncCacheWriterFilesTest, ANewFileIsItsOwnFirstVersion) {
    const long long before = info.getMaxVersion();
    EXPECT_TRUE(record("", "a.txt", 11));
    // A new file takes one number and uses it for both stamps: if the highest version was 8, GUID
    // and GVSN are both 9.
    const long long n = before + 1;
    EXPECT_EQ(own(n, n), versions("", "a.txt"));
    EXPECT_EQ((std::vector<std::string>{"11|fs|false|0|100|" + CloudUtils::calcMD5MetaDataSync(kFileAttr, false)}),
              rows("inode, fs_id, deleted, synced, modified_date, md5"));
    EXPECT_EQ(1, uploadCounter());
    EXPECT_EQ(1, info.getFilesToUploadCounter());
    EXPECT_EQ(n, storedMaxVersion());
    EXPECT_EQ((std::vector<std::pair<long long, std::string>>{{1, ""}}), handler.updates());

    // The item is recorded, but with this status it is not waiting for upload, so the count stays
    // at 1.
    EXPECT_TRUE(record("", "ro.txt", 12, kFileAttr, FILE_SYNC_FOLDER_READ_ONLY));
    EXPECT_EQ(1, uploadCounter());
}

TEST_F(SyncCacheWriterFilesTest, RecordingCases) {
    // Each case starts from the file a.txt (inode 11) recorded as version n.
    struct Case {
        const char* label;
        const char* path;
        const char* name;
        long long inode;
        const char* attr;
        bool force;
        bool result;
        // Versions relative to n: the GUID's and the GVSN's.
        long long guid;
        // Of the cases below, a new name, new attributes or a forced recording raise this by 1. A
        // new inode alone is stored and reported as a change but keeps the version, and the GUID
        // stays the same in all of them.
        long long gvsn;
        const char* inodeAfter;
    };
    const Case cases[] = {
        {"unchanged", "", "a.txt", 11, kFileAttr, false, false, 0, 0, "11"},
        {"new inode only", "", "a.txt", 12, kFileAttr, false, true, 0, 0, "12"},
        {"renamed on disk", "", "b.txt", 11, kFileAttr, false, true, 0, 1, "11"},
        {"attributes changed", "", "a.txt", 11, kChangedFileAttr, false, true, 0, 1, "11"},
        {"forced", "", "a.txt", 11, kFileAttr, true, true, 0, 1, "11"},
    };
    long long folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A folder of its own for each case keeps inode 11 of one case from matching the row of
        // another.
        ++folder;
        ASSERT_TRUE(record("", "a.txt", 11, kFileAttr, FILE_SYNC_PENDING, folder));
        const long long n = info.getMaxVersion();
        EXPECT_EQ(c.result, record(c.path, c.name, c.inode, c.attr, FILE_SYNC_PENDING, folder, c.force));
        EXPECT_EQ(own(n + c.guid, n + c.gvsn), versions(c.path, c.name, folder));
        // Exactly one row is expected, so in the rename case the row was carried over to b.txt and
        // no second one was added.
        EXPECT_EQ(std::vector<std::string>{c.inodeAfter}, rows("inode", "folder_id = " + std::to_string(folder)));
        // The number taken for the second recording is used or skipped.
        EXPECT_EQ(n + 1, info.getMaxVersion());
    }
}

TEST_F(SyncCacheWriterFilesTest, AnInodeGivenAgainToAnItemOfAnotherKindIsANewItem) {
    // gone.txt was removed and its inode went to a new folder before the
    // removal was recorded: the folder is no move of the file.
    ASSERT_TRUE(record("", "gone.txt", 11));
    const std::string file = versions("", "gone.txt");
    long long n = info.getMaxVersion();
    // The inode matches gone.txt, but that is a file and this is a folder. The new item gets a
    // GUID of its own instead of taking over the file's.
    EXPECT_TRUE(record("sub", "new", 11, kFolderAttr));
    EXPECT_EQ(own(n + 1, n + 1), versions("sub", "new"));
    EXPECT_EQ(file, versions("", "gone.txt")) << "the file's row waits for its removal";

    CloudFile scannedFile;
    n = info.getMaxVersion();
    // Repeats the case through the other way of recording. The folder again gets a new GUID, and
    // both rows already holding inode 11 stay in place.
    FileInfoForDB folder{"dir", "", kFolderAttr, CloudUtils::calcMD5MetaDataSync(kFolderAttr, false), uniqueId(11), 1};
    EXPECT_TRUE(writer->insertToFilesTableIfFileUpdated(1, folder, scannedFile, FILE_SYNC_PENDING, false));
    EXPECT_EQ(own(n + 1, n + 1), versions("", "dir"));
    EXPECT_EQ((std::vector<std::string>{"/dir", "/gone.txt", "sub/new"}), places());
}

TEST_F(SyncCacheWriterFilesTest, AFolderMovedOnDiskTakesItsSubTreeAlong) {
    ASSERT_TRUE(record("", "a", 20, kFolderAttr));
    ASSERT_TRUE(record("", "b", 21, kFolderAttr));
    ASSERT_TRUE(record("a", "f", 22));
    ASSERT_TRUE(record("a/x", "g", 23));
    // The name begins with "a" but is not below it, so this row must stay put when the folder a
    // moves.
    ASSERT_TRUE(record("", "ab", 24, kFolderAttr));
    // Cuts the text at the space, which leaves the GUID part.
    const std::string guid = versions("", "a").substr(0, versions("", "a").find(' '));
    // The known inode 20 at a new place is taken as a move. The rows below get the new start of
    // their path: a/f becomes b/a/f, and a/x/g becomes b/a/x/g although a/x has no row of its own.
    EXPECT_TRUE(record("b", "a", 20, kFolderAttr));
    EXPECT_EQ((std::vector<std::string>{"/ab", "/b", "b/a", "b/a/f", "b/a/x/g"}), places());
    EXPECT_EQ(guid, versions("b", "a").substr(0, guid.size()));
}

TEST_F(SyncCacheWriterFilesTest, ALiveRowOfAnotherItemAtThePlaceIsReplacedATombstoneIsNot) {
    add(FileRow("", "a.txt").guid("old", 1).gvsn("old", 1).inode(50, "fs"));
    // Stands at the same place as the live row. A place may hold tombstones beside its live row,
    // so this one has to survive when the live row is replaced.
    add(FileRow("", "a.txt").guid("gone", 1).gvsn("gone", 2).inode(0).isDeleted());
    // A portal file of another GUID takes the place of the live row.
    CloudFile portal;
    portal.mName = "a.txt";
    portal.mAttributes = kFileAttr;
    portal.mGuid.device = portal.mGvsn.device = "portal";
    portal.mGuid.version = portal.mGvsn.version = 7;
    writer->insertCloudFileToFilesTable(1, &portal, uniqueId(60), nullptr, FILE_SYNC_IN_SYNC, false);
    EXPECT_EQ((std::vector<std::string>{"portal|false", "gone|true"}), rows("guid_device, deleted"));
    // A deleted record written there removes nothing.
    CloudFile tombstone = portal;
    // A different identity at the same place: had the record been live it would have displaced the
    // portal's row. Being deleted, it is added as a third row.
    tombstone.mGuid.device = tombstone.mGvsn.device = "other";
    tombstone.mDeleted = true;
    writer->insertCloudFileToFilesTable(1, &tombstone, FileUniqueId::ZERO_UNIQUE_ID, nullptr, FILE_SYNC_IN_SYNC,
                                        false);
    EXPECT_EQ((std::vector<std::string>{"portal|false", "gone|true", "other|true"}), rows("guid_device, deleted"));
}

// The attribute text "0" is stored with the digest "0" and not with a digest calculated from that
// text.
TEST_F(SyncCacheWriterFilesTest, AttributesZeroHaveTheDigestZero) {
    ASSERT_TRUE(record("", "z", 30, "0"));
    EXPECT_EQ(std::vector<std::string>{"0"}, rows("md5"));
}

TEST_F(SyncCacheWriterFilesTest, AnItemWithoutIdentityIsNeverWritten) {
    const long long before = info.getMaxVersion();
    TraceCapture trace;
    // A zero unique id could not be matched to the item later, so the insert is refused with false
    // and a log line. The version number passed along does not turn up in any row.
    EXPECT_FALSE(writer->insertFile(3, before + 1, {"p", "n", FileUniqueId::ZERO_UNIQUE_ID, kFileAttr, false, 1},
                                    FILE_SYNC_PENDING, false, false));
    const std::string log = trace.captured();
    EXPECT_NE(std::string::npos, log.find("insertFile: File p/n is with inode 0. Avoid insert to DB (folder 3)"));
    EXPECT_TRUE(places(3).empty());
}

TEST_F(SyncCacheWriterFilesTest, ClosingDuringAMoveUndoesTheWholeChangeAndRaises) {
    ASSERT_TRUE(record("", "a", 20, kFolderAttr));
    ASSERT_TRUE(record("a", "f", 22));
    ASSERT_TRUE(record("", "f2", 23));
    const auto before = rows("*");
    info.setShouldClose(true);
    try {
        // Folder a has a row below it, so the stop is noticed while that row is being moved, and
        // the message speaks of renaming a folder.
        record("", "c", 20, kFolderAttr);
        FAIL() << "no exception";
    } catch (const TermSyncEx& e) {
        EXPECT_STREQ("Sync terminated: Rename canceled: Stop while renaming folder.", e.what());
    }
    try {
        // A plain file has nothing below it to move. Here the stop is noticed in the insert, hence
        // the other message.
        record("", "g2", 23);
        FAIL() << "no exception";
    } catch (const TermSyncEx& e) {
        EXPECT_STREQ("Sync terminated: insertFile: Stop changing files in the folder", e.what());
    }
    // Covers both attempts: neither the folder a with its file nor f2 may have changed in any
    // column.
    EXPECT_EQ(before, rows("*"));
    EXPECT_EQ(0, writer->getTransactionDepth());
}

TEST_F(SyncCacheWriterFilesTest, AFailedWriteIsRaisedAndRolledBack) {
    ASSERT_TRUE(record("", "a", 20, kFolderAttr));
    ASSERT_TRUE(record("a", "f", 22));
    const auto before = rows("*");
    // The rows below move, then the row's own write fails.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END;");
    // By then a/f has been given its place under c. The equal snapshot shows that this earlier
    // step was rolled back together with the refused one.
    EXPECT_THROW(record("", "c", 20, kFolderAttr), Exception);
    EXPECT_EQ(before, rows("*"));
    EXPECT_EQ(0, writer->getTransactionDepth());
}

TEST_F(SyncCacheWriterFilesTest, UpdatedItemsGetANewVersionUnchangedOnesNothing) {
    ASSERT_TRUE(record("", "a.txt", 11));
    const std::string stored = versions("", "a.txt");
    // Same inode, place, attributes and digest as the stored row, so the first call finds nothing
    // to do and returns false.
    FileInfoForDB item{"a.txt", "", kFileAttr, CloudUtils::calcMD5MetaDataSync(kFileAttr, false), uniqueId(11), 100};
    CloudFile file;
    EXPECT_FALSE(writer->insertToFilesTableIfFileUpdated(1, item, file, FILE_SYNC_PENDING, false));
    EXPECT_EQ(stored, versions("", "a.txt"));

    // The digest is changed along with the attributes, so the item stays consistent in itself.
    item.attr = kChangedFileAttr;
    item.md5 = CloudUtils::calcMD5MetaDataSync(kChangedFileAttr, false);
    EXPECT_TRUE(writer->insertToFilesTableIfFileUpdated(1, item, file, FILE_SYNC_PENDING, false));
    const long long n = info.getMaxVersion();
    // The GUID part is the stored one and the GVSN is new. The caller's file receives the same new
    // version, which the next check compares.
    EXPECT_EQ(stored.substr(0, stored.find(' ')) + " " + own(n), versions("", "a.txt"));
    EXPECT_EQ(n, file.mGvsn.version);
    EXPECT_EQ(std::vector<std::string>{kChangedFileAttr}, rows("attr"));

    // Neither inode 99 nor the name is known, so this becomes a new item and its GUID takes the
    // next number too.
    FileInfoForDB fresh{"new.txt", "", kFileAttr, item.md5, uniqueId(99), 1};
    EXPECT_TRUE(writer->insertToFilesTableIfFileUpdated(1, fresh, file, FILE_SYNC_PENDING, false));
    EXPECT_EQ(own(n + 1, n + 1), versions("", "new.txt"));
}

TEST_F(SyncCacheWriterFilesTest, ScannedItemsOutdatedByTheCacheWriteNothing) {
    ASSERT_TRUE(record("", "a.txt", 11, kChangedFileAttr));
    const long long n = info.getMaxVersion();
    const auto before = rows("*");
    // The row was written as version n after the scan stamped the item n - 1. The cache knows
    // better, so the call returns 1 and writes nothing.
    CloudFile older = scanned("", "a.txt", 11, n - 1);
    EXPECT_EQ(1, store(older, n - 1));
    add(FileRow("", "b.txt").guid("peer", 1).gvsn("peer", 2).inode(12, "fs").attributes(kFileAttr));
    // The scan read other attributes than the disk holds now.
    CloudFile other = scanned("", "b.txt", 12, n + 1, kFileAttr);
    const auto onDiskNow = [] { return std::string(kChangedFileAttr); };
    // The stamp n + 1 is new enough, but the attributes on disk no longer match what the scan
    // read. The result is 2, and the item is left for a later scan to pick up.
    EXPECT_EQ(2, writer->insertFromLocalFilesTableToFilesTable(1, &other, n + 1, onDiskNow, FILE_SYNC_PENDING, false,
                                                               nullptr));
    // The one additional row is b.txt, which the test added itself.
    EXPECT_EQ(before.size() + 1, rows("*").size());
}

TEST_F(SyncCacheWriterFilesTest, AScannedItemOnAnInodeGivenAgainToAnotherKindMovesNothing) {
    // The user removed a folder and its file, then made a file and a folder
    // that the file system gave their inodes: neither new item is a move, so
    // the rows below the folder stay where they were until their removal.
    struct Case {
        const char* label;
        const char* path;
        const char* name;
        long long inode;
        const char* attr;
    };
    const Case cases[] = {
        {"a file on the folder's inode", "", "f.txt", 20, kFileAttr},
        {"a folder on the file's inode", "", "e", 21, kFolderAttr},
    };
    long long folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ++folder;
        ASSERT_TRUE(record("", "d", 20, kFolderAttr, FILE_SYNC_PENDING, folder));
        ASSERT_TRUE(record("d", "first.txt", 21, kFileAttr, FILE_SYNC_PENDING, folder));
        const long long n = writer->getAndSetNextMaxVersionNumber();
        // Stamped with the number just taken, so the item is not outdated, and a matching inode is
        // the one thing that could link it to an old row.
        CloudFile item = scanned(c.path, c.name, c.inode, n, c.attr);
        EXPECT_EQ(0, writer->insertFromLocalFilesTableToFilesTable(
                         folder, &item, n, [&c] { return std::string(c.attr); }, FILE_SYNC_PENDING, false, nullptr));
        // The old folder and its file both keep their places beside the new item. Treating the
        // first case as a move would have put first.txt below f.txt.
        EXPECT_EQ((std::vector<std::string>{"/d", std::string("/") + c.name, "d/first.txt"}), places(folder));
        EXPECT_EQ(own(n, n), versions(c.path, c.name, folder));
    }
}

TEST_F(SyncCacheWriterFilesTest, AScannedFileWithoutARowTakesOverThePlace) {
    ASSERT_TRUE(record("", "a.txt", 11));
    const std::string guid = versions("", "a.txt").substr(0, versions("", "a.txt").find(' '));
    const long long n = info.getMaxVersion();
    CloudFile file = scanned("", "a.txt", 77, n + 1, kChangedFileAttr);
    // Takes the very number the item was stamped with, so the scan's version is the newest one
    // when the item is stored.
    ASSERT_TRUE(writer->getAndSetNextMaxVersionNumber() == n + 1);
    FileChangeListener listener;
    TraceCapture trace;
    EXPECT_EQ(0, store(file, n + 1, &listener));
    EXPECT_NE(std::string::npos,
              trace.captured().find("Replacing a.txt since inode 11 is overwriting it "
                                                          "(fileStatusInFS=1)"));
    // Inode 77 has no row of its own, so the row at this place is replaced outright: one row
    // remains, without a tombstone, and it holds the new inode.
    EXPECT_EQ((std::vector<std::string>{"/a.txt"}), places());
    EXPECT_EQ(std::vector<std::string>{"77"}, rows("inode"));
}

TEST_F(SyncCacheWriterFilesTest, AScannedFileWithARowElsewhereMarksTheOccupantDeletedAndMoves) {
    ASSERT_TRUE(record("", "a.txt", 11));
    ASSERT_TRUE(record("", "b.txt", 12));
    const std::string guidB = versions("", "b.txt").substr(0, versions("", "b.txt").find(' '));
    // b.txt was moved over a.txt on disk; the scan's stamp was overtaken since.
    const long long stamp = writer->getAndSetNextMaxVersionNumber();
    writer->getAndSetNextMaxVersionNumber();
    CloudFile file = scanned("", "a.txt", 12, stamp);
    // scanned() used the stamp as GUID version too. The item is b.txt, which already has a row, so
    // its real GUID version is put back from the text after the colon.
    file.mGuid.version = std::stoll(guidB.substr(guidB.find(':') + 1));
    TraceCapture trace;
    EXPECT_EQ(0, store(file, stamp));
    EXPECT_NE(std::string::npos,
              trace.captured().find("Deleting a.txt since inode 12 is overwriting it"));
    // In contrast to a file without a row, this one moves its own row here, so the former occupant
    // is kept as a tombstone, shown by "(d)".
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/a.txt(d)"}), places());
    const long long n = info.getMaxVersion();
    EXPECT_GT(file.mGvsn.version, stamp);
    // The later version is written back into the caller's item, which would otherwise go on
    // carrying the overtaken stamp.
    EXPECT_EQ(n, file.mGvsn.version);
    EXPECT_EQ(guidB + " " + own(n), versions("", "a.txt"));
}

TEST_F(SyncCacheWriterFilesTest, ScannedFolderMovesTakeTheirRowsAlong) {
    ASSERT_TRUE(record("", "a", 20, kFolderAttr));
    ASSERT_TRUE(record("a", "f", 22));
    const std::string stored = versions("", "a");
    CloudFile file = scanned("", "z", 20, writer->getAndSetNextMaxVersionNumber(), kFolderAttr);
    // std::stoll stops at the space, so the GVSN that follows in the stored text does not disturb
    // the GUID version.
    file.mGuid.version = std::stoll(stored.substr(stored.find(':') + 1));
    EXPECT_EQ(0, store(file, file.mGvsn.version));
    EXPECT_EQ((std::vector<std::string>{"/z", "z/f"}), places());
}

// Fixes what the base class answers when nothing is overridden: no watch, a scan version left at
// 5, status 0 for the file, no newer path, and an item whose name is untouched.
TEST_F(SyncCacheWriterFilesTest, TheBaseListenerKnowsNothing) {
    FileChangeListener listener;
    long long scan = 5;
    CloudFile file;
    file.mName = "x";
    EXPECT_EQ(nullptr, listener.addWatchDir(1, "/tmp", scan));
    EXPECT_EQ(5, scan);
    EXPECT_EQ(0, listener.isFileExistInFileSystem(&file));
    EXPECT_EQ(FileChangeListener::NO_NEWER_PATH, listener.updatePathAndNameFromInodeIfExists(1, &file));
    EXPECT_EQ("x", file.mName);
}

}  // namespace

// The count of files waiting for upload is what a status read reports: it
// counts a batch's new rows once the uploader can see them, and never the
// rows of a batch that rolls back.
TEST_F(SyncCacheWriterFilesTest, TheUploadCountFollowsTheCommitOfItsRows) {
    using End = BatchEnd;
    // The third case commits on the outside after an inner level has rolled back. Nothing was
    // stored, so nothing may be counted either.
    const struct {
        const char* name;
        End end;
        int counted;
    } cases[] = {
        {"committed", End::Commit, 3},
        {"rolled back", End::Rollback, 0},
        {"rolled back inside, committed outside", End::InnerRollbackThenCommit, 0},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every round at 0, so the check after the batch sees the rows of this round alone.
        info.setFilesToUploadCounter(0);
        // The stored total keeps growing over the rounds, so it is compared as a difference from
        // its value before the batch.
        const int committedBefore = reader->getTotalUploadingFiles();
        writer->beginTransaction();
        // Inodes are kept apart by round, 100 to 102 in the first and 200 to 202 in the second. A
        // repeated inode could be taken for a move of an earlier file instead of a new one.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(record("r" + std::to_string(round), "f" + std::to_string(i), 100 * (round + 1) + i));
        EXPECT_EQ(0, info.getFilesToUploadCounter()) << "counted inside the open batch";
        endBatch(c.end);
        EXPECT_EQ(c.counted, info.getFilesToUploadCounter());
        // The total from the reader and the shared counter must agree on the outcome: both rise by
        // 3 after the commit and by 0 after either rollback.
        EXPECT_EQ(c.counted, reader->getTotalUploadingFiles() - committedBefore);
        ++round;
    }
}

// With no batch open, the recording commits by itself, so there is nothing to wait for and the
// count is 1 as soon as the call returns.
TEST_F(SyncCacheWriterFilesTest, AWriteOutsideATransactionIsCountedAtOnce) {
    info.setFilesToUploadCounter(0);
    ASSERT_TRUE(record("", "a.txt", 11));
    EXPECT_EQ(1, info.getFilesToUploadCounter());
}
