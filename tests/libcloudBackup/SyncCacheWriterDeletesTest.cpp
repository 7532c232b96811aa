// Tombstones and removals: a directory marked row by row under rising
// versions in one transaction, marking by GUID and GVSN, removals by place,
// below a path and a whole folder in batches.
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace synccachetest;

class SyncCacheWriterDeletesTest : public SyncCacheWriterRowsTest {
protected:
    // Builds the folder d with the file f and the subfolder e, which holds g. Beside it stands dd
    // with h: the name begins with the same letter, so a match on the bare prefix would catch it
    // by mistake.
    void directory() {
        add(FileRow("", "d").attributes(kFolderAttr).inode(1, "fs"));
        add(FileRow("d", "f").inode(2, "fs"));
        add(FileRow("d", "e").attributes(kFolderAttr).inode(3, "fs"));
        add(FileRow("d/e", "g").inode(4, "fs"));
        add(FileRow("", "dd").attributes(kFolderAttr).inode(5, "fs"));
        add(FileRow("dd", "h").inode(6, "fs"));
    }
};

TEST_F(SyncCacheWriterDeletesTest, MarkingOneLiveRow) {
    add(FileRow("", "a").guid("g", 1).inode(9, "fs").synced(1));
    const long long before = time(nullptr);
    const long long n = writer->setFileDeleted(1, "", "a", FILE_SYNC_PENDING);
    EXPECT_EQ(info.getMaxVersion(), n);
    // The tombstone keeps its GUID but gets this device's new GVSN. Inode and file system id are
    // cleared, so a new file that is given inode 9 cannot be matched to it, and synced goes from 1
    // back to 0.
    EXPECT_EQ((std::vector<std::string>{"true|" + std::string(kDevice) + "|" + std::to_string(n) + "|0||0|g"}),
              rows("deleted, gvsn_device, gvsn_version, inode, fs_id, synced, guid_device"));
    EXPECT_GE(number("SELECT modified_date FROM files;"), before);
    // Nothing live stands there any more: the number is still taken.
    const auto tombstone = rows("*");
    // The call returns n + 1 although no row changes, so a returned number does not prove that
    // something was marked.
    EXPECT_EQ(n + 1, writer->setFileDeleted(1, "", "a", FILE_SYNC_PENDING));
    EXPECT_EQ(tombstone, rows("*"));
}

TEST_F(SyncCacheWriterDeletesTest, ADirectoryIsMarkedRowByRowWithRisingVersions) {
    directory();
    const long long n = info.getMaxVersion();
    writer->deleteFolder(1, "d", "", "d", FILE_SYNC_PENDING);
    const auto marked = rows("path || '/' || name || ' ' || gvsn_version", "deleted = 'true'");
    // What lies below a folder is marked before the folder: g gets n + 1, e gets n + 2, f gets n +
    // 3 and d itself comes last with n + 4.
    EXPECT_EQ((std::vector<std::string>{"/d " + std::to_string(n + 4), "d/e " + std::to_string(n + 2),
                                        "d/f " + std::to_string(n + 3), "d/e/g " + std::to_string(n + 1)}),
              marked);
    EXPECT_EQ((std::vector<std::string>{"/dd", "dd/h"}), rows("path || '/' || name", "deleted = 'false'"));
}

TEST_F(SyncCacheWriterDeletesTest, ADirectoryDeletionWhileClosingMarksNothingAndRaises) {
    directory();
    const auto before = rows("*");
    // With the closing flag set, the deletion stops by exception. The comparison of all columns
    // shows that no row stayed marked, and depth 0 that the transaction was ended.
    info.setShouldClose(true);
    try {
        writer->deleteFolder(1, "d", "", "d", FILE_SYNC_PENDING);
        FAIL() << "no exception";
    } catch (const TermSyncEx& e) {
        EXPECT_STREQ("Sync terminated: Delete canceled: Stop while deleting folder.", e.what());
    }
    EXPECT_EQ(before, rows("*"));
    EXPECT_EQ(0, writer->getTransactionDepth());
}

// An empty path stands for the top of the folder, so everything in folder 1 is marked while folder
// 2 is left alone.
TEST_F(SyncCacheWriterDeletesTest, EveryLiveRowOfTheFolderForAnEmptyPath) {
    directory();
    add(FileRow("", "other").folder(2));
    writer->setFileDeletedRecursive(1, "", FILE_SYNC_PENDING);
    EXPECT_EQ(0, number("SELECT count(*) FROM files WHERE folder_id = 1 AND deleted = 'false';"));
    EXPECT_EQ(std::vector<std::string>{"/other"}, places(2));
}

TEST_F(SyncCacheWriterDeletesTest, MarkingByGvsnNeedsALiveRowByGuidNot) {
    add(FileRow("", "dead").gvsn("p", 1).isDeleted().inode(0, "fs"));
    const auto before = rows("*");
    writer->setFileDeletedByGvsn(1, FileGuid("p", 1), FILE_SYNC_PENDING);
    EXPECT_EQ(before, rows("*"));

    add(FileRow("", "live").guid("g", 2).gvsn("p", 2).inode(5, "fs"));
    // Marking replaces the GVSN p:2 with this device's own, so the row can no longer be found by
    // the old one. The file system id stays, unlike with setFileDeleted.
    const long long n = writer->setFileDeletedByGvsn(1, FileGuid("p", 2), FILE_SYNC_PENDING);
    EXPECT_EQ(std::string(kDevice) + ":" + std::to_string(n) + "|fs",
              rows("gvsn_device || ':' || gvsn_version, fs_id", "name = 'live'").front());

    // The GUID did not change, so it still finds the row. It is a tombstone by now and
    // nevertheless gets a further, higher version.
    const long long m = writer->setFileDeletedByGuid(1, FileGuid("g", 2), FILE_SYNC_PENDING);
    EXPECT_GT(m, n);
    EXPECT_EQ(std::string(kDevice) + ":" + std::to_string(m) + "|fs|true",
              rows("gvsn_device || ':' || gvsn_version, fs_id, deleted", "name = 'live'").front());
}

TEST_F(SyncCacheWriterDeletesTest, Removals) {
    add(FileRow("a", "b").guid("g", 1).gvsn("v", 1));
    add(FileRow("a/b", "c").guid("g", 2).gvsn("v", 2));
    add(FileRow("a/b/x", "d").guid("g", 3).gvsn("v", 3));
    add(FileRow("a/bc", "e").guid("g", 4).gvsn("v", 4));
    add(FileRow("a/bc", "f").guid("g", 5).gvsn("v", 5).isDeleted());
    add(FileRow("a/bc", "f").guid("g", 6).gvsn("v", 6));
    add(FileRow("z", "y").guid("g", 7).gvsn("v", 7));
    // Takes a/b/c and a/b/x/d, which lie below the path. The row a/b itself stays, and so do the
    // rows in a/bc, which merely begin with the same text.
    writer->deleteFilesUnderPath(1, "a/b");
    EXPECT_EQ((std::vector<std::string>{"a/b", "a/bc/e", "a/bc/f", "a/bc/f(d)", "z/y"}), places());
    // Here an empty path removes nothing, whereas setFileDeletedRecursive takes it as the whole
    // folder.
    writer->deleteFilesUnderPath(1, "");
    EXPECT_EQ(5u, places().size());
    // Removes by place, so the live row f and the tombstone of the same name both go.
    writer->deleteFileFromFilesByName(1, "a/bc", "f");
    EXPECT_EQ((std::vector<std::string>{"a/b", "a/bc/e", "z/y"}), places());
    writer->deleteFileFromFilesByGvsn(1, FileGuid("v", 4));
    CloudFile file;
    // Only the GUID is filled in, which shows that the row z/y is found by it and not by path or
    // name. The GUID g:99 further down matches nothing and changes nothing.
    file.mGuid.device = "g";
    file.mGuid.version = 7;
    writer->deleteCloudFileFromTable(1, &file);
    writer->deleteFileFromFilesByGuid(1, FileGuid("g", 99));
    EXPECT_EQ((std::vector<std::string>{"a/b"}), places());
}

TEST_F(SyncCacheWriterDeletesTest, AWholeFolderGoesInBatches) {
    // One transaction around the inserts saves a commit per row. It has to be finished before the
    // removal starts.
    exec("BEGIN;");
    for (int i = 0; i < 2500; ++i) add(FileRow("", "f" + std::to_string(i)));
    add(FileRow("", "kept").folder(2));
    exec("COMMIT;");
    // True asks for another call. Two batches leave rows behind and the third takes the rest and
    // returns false, so a caller has to repeat the call until it gets false.
    EXPECT_TRUE(writer->deleteAllFilesOfFolder(1));
    EXPECT_TRUE(writer->deleteAllFilesOfFolder(1));
    EXPECT_FALSE(writer->deleteAllFilesOfFolder(1));
    EXPECT_TRUE(places(1).empty());
    EXPECT_EQ(std::vector<std::string>{"/kept"}, places(2));
}

}  // namespace
