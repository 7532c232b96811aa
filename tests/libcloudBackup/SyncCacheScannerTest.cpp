// The scan table: what a scanned tree reports against the files table.
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace synccachetest;

// Feeds scanned items into the scan table and compares them with the rows of the files table. A
// test usually stores rows with stored() or add(), records what a scan saw with scan(), and reads
// the differences through reported(). That last step is not a plain read: it can raise the stored
// maximum version and write tombstones, so expected stamps are taken before it.
class SyncCacheScannerTest : public SyncCacheWriterRowsTest {
protected:
    void SetUp() override {
        // The base set-up provides the writer, which the scanner receives as a plain pointer.
        SyncCacheWriterRowsTest::SetUp();
        scanner = SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(&info, false, writer.get());
    }
    // Lets go of the scanner while the writer it points to still exists.
    void TearDown() override { scanner.reset(); }
    // A stored row with a digest.
    long long stored(FileRow row, const std::string& md5 = "m1") {
        const long long id = add(std::move(row));
        // add() leaves a row without a digest, and such a row is reported even when nothing else
        // differs, so the digest is put in afterwards by row id.
        exec("UPDATE files SET md5 = '" + md5 + "' WHERE rowid = " + std::to_string(id) + ";");
        return id;
    }
    void scan(const std::string& path, const std::string& name, long long inode, const std::string& md5 = "m1",
              const std::string& attr = kFileAttr, bool fullScan = true) {
        scanner->insertToLocalFilesTable(1, path, name, uniqueId(inode), attr, 100, md5, fullScan);
    }
    // "path/name guidDev:n gvsnDev:m" of each reported item.
    std::vector<std::string> reported(bool fullScan = true,
                                      SyncCacheFileSystemScanner::NameMatch names =
                                          SyncCacheFileSystemScanner::NameMatch::Collated) {
        long long value = 0;
        // The iterator blocks inserts from other threads for as long as it lives. Being local, it
        // is gone when this returns, and the test can scan again.
        auto changed = scanner->queryChangedFiles(1, value, fullScan, false, names);
        std::vector<std::string> out;
        while (changed->nextImpl()) {
            const CloudFile& file = *changed->getCloudFile();
            // Reported items are those found on disk; a tombstone written along the way does not
            // appear among them.
            EXPECT_FALSE(file.mDeleted);
            out.push_back(file.mPath + "/" + file.mName + " " + file.mGuid.device + ":" +
                          std::to_string(file.mGuid.version) + " " + file.mGvsn.device + ":" +
                          std::to_string(file.mGvsn.version));
        }
        return out;
    }
    // The stamp the next new version will get. Take it before reported(), which uses it up;
    // recording a scan does not change it.
    std::string next() { return std::string(kDevice) + ":" + std::to_string(info.getMaxVersion() + 1); }

    std::unique_ptr<SyncCacheFileSystemScanner> scanner;
};

TEST_F(SyncCacheScannerTest, ANewItemIsItsOwnFirstVersion) {
    const std::string stamp = next();
    scan("docs", "new.txt", 9);
    EXPECT_EQ(std::vector<std::string>{"docs/new.txt " + stamp + " " + stamp}, reported());
    // The version handed out is also stored as the new maximum, so it will not be given to another
    // item.
    EXPECT_EQ(stamp, std::string(kDevice) + ":" + std::to_string(storedMaxVersion()));
}

// The inode and file-system id tie b.txt to the stored a.txt, so GUID g:1 stays and only the GVSN
// is new.
TEST_F(SyncCacheScannerTest, ARenamedItemKeepsItsIdentityAndGetsANewVersion) {
    stored(FileRow("docs", "a.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs"));
    const std::string stamp = next();
    scan("docs", "b.txt", 5);
    EXPECT_EQ(std::vector<std::string>{"docs/b.txt g:1 " + stamp}, reported());
}

// The inode matches, but the row is a file and the scanned item a folder. A shared inode therefore
// does not make them one item, and the folder gets a new GUID.
TEST_F(SyncCacheScannerTest, AnInodeGivenAgainToAnItemOfAnotherKindIsANewItem) {
    stored(FileRow("docs", "gone.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs").attributes(kFileAttr));
    const std::string stamp = next();
    scan("docs/sub", "new", 5, "m2", kFolderAttr);
    EXPECT_EQ(std::vector<std::string>{"docs/sub/new " + stamp + " " + stamp}, reported());
}

// Nothing but the missing digest sets the row apart, so the item is reported, yet it keeps v:2 and
// takes no new version.
TEST_F(SyncCacheScannerTest, ARowWithoutDigestIsReportedWithItsOwnStamps) {
    add(FileRow("docs", "a.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs").attributes(kFileAttr));
    scan("docs", "a.txt", 5);
    EXPECT_EQ(std::vector<std::string>{"docs/a.txt g:1 v:2"}, reported());
}

TEST_F(SyncCacheScannerTest, AFolderInPlaceOfAFileTombstonesTheFile) {
    stored(FileRow("docs", "x").guid("g", 1).gvsn("v", 2).inode(5, "fs").attributes(kFileAttr));
    scan("docs", "x", 6, "m2", kFolderAttr);
    const std::vector<std::string> out = reported();
    ASSERT_EQ(1u, out.size());
    const std::string stamps = out.front().substr(std::string("docs/x ").size());
    const size_t blank = stamps.find(' ');
    // The version number itself is left open here; what counts is that both stamps are the same
    // and come from this device.
    EXPECT_EQ(stamps.substr(0, blank), stamps.substr(blank + 1)) << "GUID is the new GVSN";
    EXPECT_EQ(0u, stamps.find(kDevice));
    // The query has marked the old file as deleted but has not added a row for the folder.
    EXPECT_EQ(std::vector<std::string>{"docs/x(d)"}, places());
}

// Both inode and digest differ, as when a file is replaced by a newly written copy. A file at the
// same place continues the old one, so g:1 stays, in contrast to the folder case above.
TEST_F(SyncCacheScannerTest, AChangedFileKeepsItsIdentityAtItsPlace) {
    stored(FileRow("docs", "a.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs"));
    const std::string stamp = next();
    scan("docs", "a.txt", 7, "m2");
    EXPECT_EQ(std::vector<std::string>{"docs/a.txt g:1 " + stamp}, reported());
}

// Full scans and change scans share one table, told apart by the last argument of scan().
// Reporting and clearing each touch just the kind they are asked for.
TEST_F(SyncCacheScannerTest, TheOtherScanKindIsNeitherReportedNorCleared) {
    scan("docs", "full.txt", 1, "m1", kFileAttr, true);
    scan("docs", "change.txt", 2, "m1", kFileAttr, false);
    const std::vector<std::string> full = reported(true);
    ASSERT_EQ(1u, full.size());
    EXPECT_EQ(0u, full.front().find("docs/full.txt "));
    scanner->clearFromLocalFilesTable(true);
    EXPECT_TRUE(reported(true).empty());
    const std::vector<std::string> change = reported(false);
    ASSERT_EQ(1u, change.size());
    EXPECT_EQ(0u, change.front().find("docs/change.txt "));
}

// Clearing one kind empties the table whole once the other kind has gone,
// and keeps the other kind's rows again once it has some.
TEST_F(SyncCacheScannerTest, EachClearKeepsTheOtherKindsRowsOfTheMoment) {
    scan("docs", "full.txt", 1, "m1", kFileAttr, true);
    scan("docs", "change.txt", 2, "m1", kFileAttr, false);
    // Rows of the full scan are present at this point, so this clear has to spare them.
    scanner->clearFromLocalFilesTable(false);
    EXPECT_TRUE(reported(false).empty());
    ASSERT_EQ(1u, reported(true).size());
    // No rows of the other kind are left now, so the table can be emptied whole.
    scanner->clearFromLocalFilesTable(true);
    EXPECT_TRUE(reported(true).empty());
    // Both kinds come back after the table was emptied. If the scanner still believed the other
    // kind to be absent, the next clear would take later.txt along with again.txt.
    scan("docs", "later.txt", 3, "m1", kFileAttr, false);
    scan("docs", "again.txt", 4, "m1", kFileAttr, true);
    scanner->clearFromLocalFilesTable(true);
    EXPECT_TRUE(reported(true).empty());
    const std::vector<std::string> change = reported(false);
    ASSERT_EQ(1u, change.size());
    EXPECT_EQ(0u, change.front().find("docs/later.txt "));
}

TEST_F(SyncCacheScannerTest, ACaseVariantIsReportedOnlyWhenItDiffers) {
    // Both folder and name differ from the scanned docs/a.TXT in letter case alone. With collated
    // matching that is no change in itself, so only a different digest or identity gets the item
    // reported.
    stored(FileRow("Docs", "A.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs"), "m1");
    struct Case {
        const char* what;
        long long inode;
        const char* md5;
        bool reported;
    } cases[] = {
        {"same item", 5, "m1", false},
        {"other digest", 5, "m2", true},
        {"other inode", 6, "m1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scanner->clearFromLocalFilesTable(true);
        scan("docs", "a.TXT", c.inode, c.md5);
        EXPECT_EQ(c.reported ? 1u : 0u, reported().size());
    }
    scanner->clearFromLocalFilesTable(true);
    // The inode is the stored one but the file-system id is not, which is enough to make it a
    // different item.
    scanner->insertToLocalFilesTable(1, "docs", "a.TXT", uniqueId(5, "other"), kFileAttr, 100, "m1", true);
    EXPECT_EQ(1u, reported().size()) << "other file-system id";
}

// Where the disk tells letter cases apart, the same item under a name or
// folder spelled in another case has been renamed: it keeps its identity
// and takes a new version, as any rename does.
TEST_F(SyncCacheScannerTest, WhereCaseCountsACaseVariantIsARename) {
    stored(FileRow("Docs", "A.txt").guid("g", 1).gvsn("v", 2).inode(5, "fs"), "m1");
    struct Case {
        const char* path;
        const char* name;
        bool reported;
    } cases[] = {
        {"Docs", "A.txt", false},
        {"Docs", "a.txt", true},
        {"docs", "A.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + "/" + c.name);
        scanner->clearFromLocalFilesTable(true);
        scan(c.path, c.name, 5);
        // Worked out anew for each case, since every reported rename raises the maximum version.
        const std::string stamp = next();
        const std::vector<std::string> expected =
            c.reported ? std::vector<std::string>{std::string(c.path) + "/" + c.name + " g:1 " + stamp}
                       : std::vector<std::string>{};
        // Exact matching makes the case of the folder count as much as that of the name:
        // docs/A.txt is a rename of Docs/A.txt.
        EXPECT_EQ(expected, reported(true, SyncCacheFileSystemScanner::NameMatch::Exact));
    }
}

// Only an item that every row at its place holds exactly as scanned goes
// without a row; anything the query could tell apart still gets one.
TEST_F(SyncCacheScannerTest, OnlyAnItemHeldExactlyAsScannedGoesWithoutARow) {
    // The insert returns whether it recorded the item, and the query then decides whether to
    // report it. Recording is the stricter test: a missing file-system id or another letter case
    // gets a row, but the query finds no change in it.
    struct Case {
        const char* what;
        std::function<void()> store;
        bool recorded;
        bool reported;
    } cases[] = {
        {"held as it is", [this] { stored(FileRow("docs", "a.txt").inode(5, "fs")); }, false,
         false},
        {"other digest", [this] { stored(FileRow("docs", "a.txt").inode(5, "fs"), "m2"); },
         true, true},
        {"no digest", [this] { add(FileRow("docs", "a.txt").inode(5, "fs")); }, true, true},
        {"other inode", [this] { stored(FileRow("docs", "a.txt").inode(6, "fs")); }, true,
         true},
        {"other file system", [this] { stored(FileRow("docs", "a.txt").inode(5, "fs2")); },
         true, true},
        {"no file-system id", [this] { stored(FileRow("docs", "a.txt").inode(5)); }, true,
         false},
        {"name in another case", [this] { stored(FileRow("docs", "A.txt").inode(5, "fs")); },
         true, false},
        {"a tombstone of another item beside its row",
         [this] {
             stored(FileRow("docs", "a.txt").inode(5, "fs"));
             // One matching row at the place is not enough. The tombstone with inode 9 shares
             // docs/a.txt, so the item is recorded and reported.
             stored(FileRow("docs", "a.txt").guid("old", 1).gvsn("old", 1).inode(9, "fs").isDeleted());
         },
         true, true},
        {"only in another folder",
         [this] { stored(FileRow("docs", "a.txt").folder(2).inode(5, "fs")); }, true, true},
        {"only in another directory",
         [this] { stored(FileRow("docs/sub", "a.txt").inode(5, "fs")); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both tables are emptied before the case stores its rows, so that nothing of the
        // preceding case can take part in the match.
        exec("DELETE FROM files;");
        scanner->clearFromLocalFilesTable(true);
        c.store();
        EXPECT_EQ(c.recorded, scanner->insertToLocalFilesTable(1, "docs", "a.txt", uniqueId(5), kFileAttr, 100, "m1",
                                                               true));
        EXPECT_EQ(c.reported, !reported().empty());
    }
}

// The rows of a directory are matched by name as the cache orders names,
// whatever order or letter case they were stored in.
TEST_F(SyncCacheScannerTest, EveryItemOfADirectoryHeldAsItIsIsFound) {
    // Byte order and an order that ignores case disagree on these names: by bytes Z comes before
    // a2.txt and _x lies between them. A search that assumed a different order from the one the
    // rows come in would miss some names.
    const std::vector<std::string> names = {"b.txt", "A.txt", "_x", "a2.txt", "C.txt", "a.txt2", "Z"};
    long long inode = 10;
    for (const std::string& name : names) stored(FileRow("docs", name).inode(inode++, "fs"));
    // Numbering starts again at 10 so that each name meets the inode it was stored with.
    inode = 10;
    for (const std::string& name : names)
        EXPECT_FALSE(scanner->insertToLocalFilesTable(1, "docs", name, uniqueId(inode++), kFileAttr, 100, "m1", true))
            << name;
    EXPECT_TRUE(reported().empty());
}

// A batch writes rows: the next one compares with the rows as they are
// then, not as they were when its directory was first looked at.
TEST_F(SyncCacheScannerTest, ADirectorysRowsAreReadAgainAfterABatch) {
    stored(FileRow("docs", "a.txt").inode(5, "fs"));
    const long long other = stored(FileRow("docs", "b.txt").inode(6, "fs"));
    EXPECT_FALSE(scanner->insertToLocalFilesTable(1, "docs", "a.txt", uniqueId(5), kFileAttr, 100, "m1", true));
    // The query ends the batch. Up to here the scanner may go on using the rows of docs it has
    // already read.
    EXPECT_TRUE(reported().empty());
    // Changed behind the scanner's back. With the rows read earlier, b.txt would still look held
    // as scanned and its new state would be missed.
    exec("UPDATE files SET md5 = 'm2' WHERE rowid = " + std::to_string(other) + ";");
    EXPECT_TRUE(scanner->insertToLocalFilesTable(1, "docs", "b.txt", uniqueId(6), kFileAttr, 100, "m1", true));
    EXPECT_EQ(1u, reported().size());
}

// Each directory's rows stand alone: nothing of the directory looked at
// before (more rows, values where these have none) counts for them.
TEST_F(SyncCacheScannerTest, ADirectoryIsHeldOnlyByItsOwnRows) {
    // Each case gives bare a row that lacks something docs has under the same name and inode. A
    // digest, id, inode or extra row left over from docs would make the item in bare look held.
    struct Case {
        const char* what;
        std::function<void()> storeBare;
        const char* name;
        long long inode;
    } cases[] = {
        {"no digest", [this] { add(FileRow("bare", "a.txt").inode(15, "fs")); }, "a.txt", 15},
        {"no file-system id", [this] { stored(FileRow("bare", "a.txt").inode(15)); }, "a.txt", 15},
        {"no inode",
         [this] {
             const long long id = stored(FileRow("bare", "a.txt").inode(15, "fs"));
             exec("UPDATE files SET inode = NULL WHERE rowid = " + std::to_string(id) + ";");
         },
         "a.txt", 15},
        {"fewer rows", [this] { stored(FileRow("bare", "a.txt").inode(15, "fs")); }, "b.txt", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM files;");
        scanner->clearFromLocalFilesTable(true);
        stored(FileRow("docs", "a.txt").inode(15, "fs"));
        stored(FileRow("docs", "b.txt").inode(16, "fs"));
        c.storeBare();
        // Asking for docs first matters: it loads the complete rows just before bare is looked at.
        // The item is held there, so no row is recorded.
        EXPECT_FALSE(
            scanner->insertToLocalFilesTable(1, "docs", c.name, uniqueId(c.inode), kFileAttr, 100, "m1", true));
        // The same name, inode and digest now have to be recorded, since the rows of bare alone do
        // not hold them.
        EXPECT_TRUE(
            scanner->insertToLocalFilesTable(1, "bare", c.name, uniqueId(c.inode), kFileAttr, 100, "m1", true));
    }
}

TEST_F(SyncCacheScannerTest, TheIteratorHoldsTheScannerUntilItGoes) {
    scan("docs", "a.txt", 1);
    long long value = 42;
    auto changed = scanner->queryChangedFiles(1, value, true, false, SyncCacheFileSystemScanner::NameMatch::Collated);
    // The value passed in comes back unchanged from the iterator.
    EXPECT_EQ(42, changed->getValue());
    // Runs on another thread because the insert has to wait for the iterator, which this thread
    // still holds.
    auto inserted = std::async(std::launch::async, [&] { scan("docs", "b.txt", 2); });
    EXPECT_EQ(std::future_status::timeout, inserted.wait_for(std::chrono::milliseconds(100)));
    // Must come before get(): waiting for the insert while holding the iterator would never end.
    changed.reset();
    inserted.get();
    // Both items are there, so the insert was delayed and not lost.
    EXPECT_EQ(2u, reported().size());
}

TEST_F(SyncCacheScannerTest, TheJoinUsesThePathIndex) { EXPECT_TRUE(scanner->validateStatements()); }

}  // namespace
