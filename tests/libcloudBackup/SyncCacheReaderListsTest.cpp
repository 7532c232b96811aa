/*
 * Checks the reader's list queries, which come back either as iterators stepped with nextImpl or
 * as complete DataSets. The tests add rows that should match next to near misses (deleted, in
 * another folder, deeper in the tree, of another device) and compare what is returned. Where a
 * test does not rely on the order of rows, it sorts them first. A live iterator keeps other
 * threads off the reader, so the tests release iterators with reset, and one test checks that hold
 * itself.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "common/StringUtils.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

namespace {

using synccachetest::FileRow;
using synccachetest::SyncCacheReaderTest;

// Upper limit for something that must happen; reaching it means failure.
constexpr auto kBound = std::chrono::seconds(60);
// How long to watch that something does not happen. The test that uses it spends this time on each
// successful run, so it is kept short.
constexpr auto kLook = std::chrono::milliseconds(200);

// Each row as "path/name".
std::vector<std::string> places(CloudFilesIterator& it) {
    // Starts at the iterator's current position and uses it up: rows already stepped over are not
    // in the result.
    std::vector<std::string> out;
    while (it.nextImpl()) out.push_back(it.getCloudFile()->mPath + "/" + it.getCloudFile()->mName);
    return out;
}

std::vector<long long> gvsnVersions(CloudFilesIterator& it) {
    std::vector<long long> out;
    while (it.nextImpl()) out.push_back(it.getCloudFile()->mGvsn.version);
    return out;
}

using Places = std::vector<std::string>;

TEST_F(SyncCacheReaderTest, FailedAndReadOnlyLists) {
    // The failed states are 2, 3 and 4, and the read-only list takes 4 alone. Deleted rows and
    // rows of other folders are in neither list.
    add(FileRow("p", "quota").synced(2).modified(42));
    add(FileRow("p", "policy").synced(3));
    add(FileRow("p", "readOnly").synced(4));
    add(FileRow("p", "deletedReadOnly").synced(4).isDeleted());
    add(FileRow("p", "ok").synced(1));
    add(FileRow("p", "otherFolder").synced(4).folder(2));
    auto failed = reader->getFailedFilesList(1);
    ASSERT_TRUE(failed->nextImpl());
    EXPECT_EQ("quota", failed->getCloudFile()->mName);
    EXPECT_EQ(FILE_SYNC_OUT_OF_QUOTA, failed->getCloudFile()->mSyncStatus);
    EXPECT_EQ(42, failed->getCloudFile()->mModifiedDate);
    EXPECT_EQ(10, failed->getCloudFile()->mSize);
    // The first row was taken above, so only the remaining two are left.
    EXPECT_EQ((Places{"p/policy", "p/readOnly"}), places(*failed));
    // The helper has already run into the end; a further step must still report the end and not
    // start the query again.
    EXPECT_FALSE(failed->nextImpl());
    failed.reset();
    auto readOnly = reader->getReadOnlyFailedFilesList(1);
    EXPECT_EQ((Places{"p/readOnly"}), places(*readOnly));
    readOnly.reset();
    auto none = reader->getFailedFilesList(3);
    EXPECT_FALSE(none->nextImpl());
}

TEST_F(SyncCacheReaderTest, SyncedListTakesTheRowsDirectlyAtThePath) {
    add(FileRow("", "top"));
    // The quote in the path would break a statement that pasted the path into its SQL text.
    add(FileRow("a'b", "quoted").synced(1));
    add(FileRow("A'B", "caseless"));
    add(FileRow("a'b/deeper", "no"));
    add(FileRow("a'b", "deleted").isDeleted());
    add(FileRow("a'c", "sibling"));
    auto top = reader->getFileSyncedList(1, "");
    EXPECT_EQ((Places{"/top"}), places(*top));
    top.reset();
    auto quoted = reader->getFileSyncedList(1, "a'b");
    auto rows = places(*quoted);
    // Upper case sorts before lower case, hence A'B first. Both spellings are found because paths
    // are compared without regard to case.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ((Places{"A'B/caseless", "a'b/quoted"}), rows);
}

TEST_F(SyncCacheReaderTest, DuplicatesAndAllRowsAtAPlace) {
    add(FileRow("p", "Same").modified(1));
    add(FileRow("P", "same").modified(2));
    add(FileRow("p", "same").isDeleted());
    add(FileRow("p", "single"));
    add(FileRow("q", "x"));
    add(FileRow("q", "x"));
    add(FileRow("q", "x").folder(2));
    auto duplicates = reader->getDuplicateFilesList(1);
    Places pairs = places(*duplicates);
    duplicates.reset();
    // One row comes back for each group of live rows sharing folder, path and name without regard
    // to case. The p rows form one group, the two q/x rows of folder 1 the other; the row in
    // folder 2 does not join them.
    ASSERT_EQ(2u, pairs.size());
    // Either spelling may stand for the group, so the comparison is made in lower case.
    EXPECT_EQ("p/same", StringUtils::toLower(pairs[0]));
    EXPECT_EQ("q/x", pairs[1]);
    auto all = reader->getAllFilesUsingPathAndName(1, "p", "SAME");
    std::vector<long long> dates;
    while (all->nextImpl()) dates.push_back(all->getCloudFile()->mModifiedDate);
    std::sort(dates.begin(), dates.end());
    EXPECT_EQ((std::vector<long long>{1, 2}), dates);
}

class ExcludedItemsTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        // A row's position in this table, counted from 1, becomes its version, and the tests name
        // the expected rows by that number. Inserting a row in the middle shifts the expected
        // numbers.
        const char* rows[][2] = {
            {"a/b", "x"},
            {"a/b/c", "y"},
            {"a", "b"},
            {"a", ".zovra.deleted.b.1"},
            {"a", "bc"},
            {"a", ".zovra.deleted.bc.1"},
            {"a/bc", "z"},
            {"ab", "q"},
            {"a", "b_c"},
            {"a", ".zovra.deleted.b_c.2"},
            {"a", ".zovra.deleted.bxc.2"},
            {"", "b"},
            {"b", "x"},
            {"b/c", "y"},
            {"", ".zovra.deleted.b.2"},
        };
        long long version = 0;
        for (const auto& row : rows) {
            ++version;
            // ?1 is used twice, so the GUID version and the GVSN version are equal; excludedOf
            // checks that both are read back alike.
            SqliteStatement insert(writer->db(), "INSERT INTO excludeFiles VALUES (1, 'g', ?1, 'v', ?1, ?2, ?3);");
            insert.bind(1, version).bind(2, std::string(row[0])).bind(3, std::string(row[1])).run();
        }
        // Its path would match a/b and its version is 1 again, so a query that ignored the folder
        // would return a second 1.
        exec("INSERT INTO excludeFiles VALUES (2, 'g', 1, 'v', 1, 'a/b', 'otherFolder');");
    }
    std::vector<long long> excludedOf(const std::string& path) {
        auto it = reader->getDeletedExcludeFilesList(1, path);
        std::vector<long long> versions;
        while (it->nextImpl()) {
            EXPECT_EQ(it->getCloudFile()->mGuid.version, it->getCloudFile()->mGvsn.version);
            versions.push_back(it->getCloudFile()->mGvsn.version);
        }
        return versions;
    }
};

TEST_F(ExcludedItemsTest, TheItemItsSubTreeAndItsDeletedCopies) {
    // Rows 1 and 2 lie at and below a/b, row 3 is the item b in a, and row 4 is its deleted copy.
    // Rows 5 to 7 belong to bc, which merely begins with the same letter.
    EXPECT_EQ((std::vector<long long>{1, 2, 3, 4}), excludedOf("a/b"));
    // Empty parts do not count for the parent and name; the path itself
    // is taken as given.
    EXPECT_EQ((std::vector<long long>{3, 4}), excludedOf("/a//b/"));
    // The underscore is a wildcard in an SQL LIKE pattern. Here it must stand for itself, or row
    // 11, the deleted copy of bxc, would be returned as well.
    EXPECT_EQ((std::vector<long long>{9, 10}), excludedOf("a/b_c"));
    // Row 3 is also named b but lies in a, so it is not part of this item.
    EXPECT_EQ((std::vector<long long>{12, 13, 14, 15}), excludedOf("b"));
    EXPECT_EQ(15u, excludedOf("").size());
}

TEST_F(SyncCacheReaderTest, FilesWithoutALocalCopyComeInPagesByName) {
    const int kRows = 2500;
    exec("BEGIN;");
    // The zero padding makes the order by name equal to the order by number; without it n10 would
    // sort before n2.
    for (int i = 0; i < kRows; ++i) add(FileRow("dir", StringUtils::formatString(0, "n%05d", i)).modified(i));
    add(FileRow("dir", "local").inode(5));
    add(FileRow("dir", "deleted").isDeleted());
    add(FileRow("dir/sub", "deeper"));
    exec("COMMIT;");
    std::vector<size_t> pages;
    std::string after;
    int next = 0;
    for (;;) {
        auto it = reader->getFilesZeroInodeInPath(1, "dir", after);
        size_t rows = 0;
        while (it->nextImpl()) {
            const CloudFile& file = *it->getCloudFile();
            // A fatal check, because a query that ignored the start name would serve the first
            // page again and the loop would not end. At row 1000 it would give n00000 instead of
            // n01000 and stop here.
            ASSERT_EQ(StringUtils::formatString(0, "n%05d", next), file.mName);
            EXPECT_EQ(next, file.mModifiedDate);
            EXPECT_EQ(10, file.mSize);
            EXPECT_EQ(FSUtils::FILE_TYPE, file.mFileInfo.type);
            EXPECT_FALSE(file.mDeleted);
            // The last name of a page is where the next one continues, and that name itself is not
            // repeated: a page ending at n00999 is followed by one starting at n01000.
            after = file.mName;
            ++next;
            ++rows;
        }
        pages.push_back(rows);
        // Only an empty page ends the walk, not a short one, so 2500 rows take four calls and the
        // last entry in pages is 0.
        if (rows == 0) break;
    }
    EXPECT_EQ((std::vector<size_t>{1000, 1000, 500, 0}), pages);
}

TEST_F(SyncCacheReaderTest, FilesWithoutAFileSystemId) {
    add(FileRow("p", "null").inode(1));
    add(FileRow("p", "empty").inode(2, std::string()));
    add(FileRow("p", "has").inode(3, std::string("id")));
    add(FileRow("p", "noInode"));
    add(FileRow("p", "deleted").inode(4).isDeleted());
    // A missing and an empty file system id count alike, but only for live rows that have an
    // inode.
    auto it = reader->getAllFilesWithoutFsId(1);
    Places rows = places(*it);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ((Places{"p/empty", "p/null"}), rows);
}

class ChangesTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        SyncCacheReaderTest::SetUp();
        // Versions 1 to 5 belong to kDevice in folder 1, with 3 deleted. The two rows added after
        // the loop reuse version 4 under another device and in another folder, so a missing filter
        // shows up as a second 4.
        for (long long v = 1; v <= 5; ++v) {
            FileRow row("p", "own" + std::to_string(v));
            row.gvsn(kDevice, v);
            if (v == 3) row.isDeleted();
            add(row);
        }
        add(FileRow("p", "other").gvsn("otherDevice", 4));
        add(FileRow("p", "otherFolder").gvsn(kDevice, 4).folder(2));
    }
};

TEST_F(ChangesTest, ChangedFilesAboveAVersionUpToALimit) {
    struct Case {
        long long above;
        int limit;
        std::vector<long long> versions;
    } cases[] = {
        {0, 0, {}}, {0, -1, {1, 2, 3, 4, 5}}, {1, 2, {2, 3}}, {5, -1, {}}, {2, 100, {3, 4, 5}},
    };
    for (const auto& c : cases) {
        auto it = reader->getChangedFilesForUpload(1, kDevice, c.above, c.limit);
        EXPECT_EQ(c.versions, gvsnVersions(*it)) << c.above << " " << c.limit;
    }
    // Version 3 is the first above 2, and it is the deleted row: deletions are among the changes
    // to upload.
    auto withDeleted = reader->getChangedFilesForUpload(1, kDevice, 2, 1);
    ASSERT_TRUE(withDeleted->nextImpl());
    EXPECT_TRUE(withDeleted->getCloudFile()->mDeleted);
}

TEST_F(ChangesTest, ExceptionRangesAreClosed) {
    // Both ends belong to the range, unlike the exclusive lower bound of getChangedFilesForUpload.
    auto it = reader->getExceptionsForUpload(1, kDevice, 2, 4);
    EXPECT_EQ((std::vector<long long>{2, 3, 4}), gvsnVersions(*it));
    it.reset();
    auto other = reader->getExceptionsForUpload(1, "otherDevice", 0, 100);
    EXPECT_EQ((std::vector<long long>{4}), gvsnVersions(*other));
}

TEST_F(SyncCacheReaderTest, PendingUploadsOfEveryFolderByFolder) {
    add(FileRow("p", "three").folder(3));
    add(FileRow("p", "one").folder(1));
    add(FileRow("p", "synced").folder(1).synced(1));
    add(FileRow("p", "deleted").folder(2).isDeleted());
    add(FileRow("p", "two").folder(2).guid("gd", 7).gvsn("vd", 8));
    auto it = reader->getNotSyncedFilesList();
    // Before the first step there is no current row, and the folder id reads -1. After that it
    // follows the row, as this list runs across folders.
    EXPECT_EQ(-1, it->getFolderId());
    std::vector<std::pair<long long, std::string>> rows;
    while (it->nextImpl()) rows.emplace_back(it->getFolderId(), it->getCloudFile()->mName);
    EXPECT_EQ((std::vector<std::pair<long long, std::string>>{{1, "one"}, {2, "two"}, {3, "three"}}), rows);
}

TEST_F(SyncCacheReaderTest, ALiveIteratorHoldsTheReaderForItsThread) {
    add(FileRow("p", "a").synced(2));
    add(FileRow("p", "b").synced(2));
    auto it = reader->getFailedFilesList(1);
    ASSERT_TRUE(it->nextImpl());
    // The creating thread goes on using the reader.
    EXPECT_TRUE(reader->isFolderOutOfQuota(1));
    // A second thread is needed, because the hold does not stop the thread that created the
    // iterator. This call waits until the iterator is gone.
    auto elsewhere = std::async(std::launch::async, [&] { return reader->isFolderOutOfQuota(1); });
    EXPECT_EQ(std::future_status::timeout, elsewhere.wait_for(kLook));
    ASSERT_TRUE(it->nextImpl());
    // Must come before the wait below, since the other thread cannot finish while the iterator
    // lives.
    it.reset();
    ASSERT_EQ(std::future_status::ready, elsewhere.wait_for(kBound));
    EXPECT_TRUE(elsewhere.get());
}

TEST_F(SyncCacheReaderTest, FilesOfAFolderAndOfAPathAsDataSets) {
    add(FileRow("p", "a").guid("gd", 5).gvsn("vd", 6).inode(7).modified(8).synced(1));
    add(FileRow("p", "gone").isDeleted());
    add(FileRow("p/q", "deeper"));
    add(FileRow("p", "otherFolder").folder(2));
    DataSet all = reader->getAllFilesInFolder(1);
    // Unlike the iterator lists above, this one includes the deleted row, and it also takes the
    // row below p.
    EXPECT_TRUE(all.listLenEquals(3));
    DataSet atPath = reader->getNonRecursiveFilesByPath(1, "P");
    ASSERT_TRUE(atPath.listLenEquals(2));
    DataSet first = atPath.get(0);
    DataSet second = atPath.get(1);
    // The two rows may come in either order, so they are put in place by name before the columns
    // are compared.
    if (std::string(first.get("name").value()) != "a") std::swap(first, second);
    EXPECT_EQ(1, first.get("folderId").int64Value());
    EXPECT_STREQ("gd", first.get("guidDevice").value());
    EXPECT_EQ(5, first.get("guidVersion").int64Value());
    EXPECT_STREQ("vd", first.get("gvsnDevice").value());
    EXPECT_EQ(6, first.get("gvsnVersion").int64Value());
    EXPECT_EQ(7, first.get("inode").int64Value());
    EXPECT_STREQ("p", first.get("path").value());
    EXPECT_STREQ("Size=10\nWriteTime=100\nType=file\n", first.get("attr").value());
    EXPECT_EQ(0, first.get("deleted").intValue());
    EXPECT_EQ(8, first.get("modifiedDate").int64Value());
    EXPECT_EQ(1, first.get("synced").int64Value());
    EXPECT_EQ(1, second.get("deleted").intValue());
}

// Reports closing once the reader asked a given number of times.
class ClosingAfter : public SyncCacheInfo {
public:
    ClosingAfter(const std::string& path, int openAnswers) : SyncCacheInfo(path, nullptr), mLeft(openAnswers) {}
    // Counts down on each call: starting from 3 it answers false at 3, 2 and 1, then true at 0 and
    // from there on. The counter is mutable because the method is const.
    bool getShouldClose() const override { return mLeft-- <= 0; }

private:
    mutable std::atomic<int> mLeft;
};

TEST_F(SyncCacheReaderTest, AFolderListStopsWhenTheCacheStartsClosing) {
    for (int i = 0; i < 5; ++i) add(FileRow("p", std::to_string(i)));
    ClosingAfter closing(temp.path(), 3);
    auto closingReader = SyncCacheReader::createSyncCacheReader(&closing, false);
    // The reader asks once for each row, so three open answers give three of the five rows. The
    // rows read so far are returned and closing raises no error. An additional question elsewhere
    // in the reader would change this number.
    EXPECT_TRUE(closingReader->getAllFilesInFolder(1).listLenEquals(3));
}

}  // namespace
