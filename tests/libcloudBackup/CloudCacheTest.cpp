/*
 * Checks a SQLite database that holds the cloud rows and local rows of a backup, the path order
 * its listings follow, a wrapper that opens such a database per volume, and a dummy cache that
 * makes its files up. Most tests open a cache in a fresh temporary directory, fill it with rows
 * and compare what the listings return. Rows go in through the insert calls and come out through
 * an iterator, which drain turns into comparable text. Several tests close the cache and then
 * reopen or stat its file, because the state on disk is what matters there.
 */
#include "libcloudBackup/backupSets/CloudCacheDB.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"
#include "libcloudBackup/backupSets/DummyCloudCache.h"
#include "libcloudBackup/backupSets/PathCompare.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kDb = "cloudCache.db";

// lstat does not follow links, so a dangling symbolic link counts as existing. A failed call, for
// instance under a missing parent directory, reads as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Rows of a listing as "path|name".
std::vector<std::string> drain(CloudCacheIterator& it) {
    // Rows keep the iterator's order, so a test that does not care about order sorts the result
    // itself. A row in the root folder has an empty path and starts with the bar, as in "|top".
    std::vector<std::string> rows;
    while (it.nextImpl()) rows.push_back(it.getCloudFile()->mPath + "|" + it.getCloudFile()->mName);
    return rows;
}

// Lets a test name just the fields it compares. Outside a transaction each call is a write of its
// own, which is why the bulk loops put one transaction around it.
void addCloud(CloudCacheDB& cache, const std::string& path, const std::string& name, const std::string& md5 = "m",
              long long size = 10) {
    cache.insertFileCloudData(path, name, 1, "attr", md5, size);
}

// A slash sorts below even byte 0x01, so what a folder holds comes before siblings such as x-y.
// Plain byte order would put x-y before x/z, because '-' is 0x2d and '/' is 0x2f.
TEST(PathCompareTest, FoldersComeBeforeSiblingsThatShareTheirBytes) {
    struct Case {
        std::string left, right;
        int sign;
    } cases[] = {
        {"x", "x", 0},           {"x", "x/z", -1},          {"x/z", "x-y", -1},        {"x/z", "x.y", -1},
        {"x/z", "x\x01y", -1},   {"x\x01y", "x\x08y", -1},  {"x/z", "x\x08y", -1},     {"ab", "abc", -1},
        {"a/b/c", "a/b", 1},     {"a/\xff", "a\x01", -1},   {"", "a", -1},             {"b", "a/z", 1},
    };
    for (const Case& c : cases) {
        const int r = pathCompare(c.left.data(), static_cast<int>(c.left.size()), c.right.data(),
                                  static_cast<int>(c.right.size()));
        // Just the sign of the result counts, so it is folded to -1, 0 or 1; a result of -46
        // passes where -1 is expected.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.left << " vs " << c.right;
        // Swapping the arguments has to flip the sign, since a sort or an index built on a
        // lopsided comparison would have no consistent order.
        const int back = pathCompare(c.right.data(), static_cast<int>(c.right.size()), c.left.data(),
                                     static_cast<int>(c.left.size()));
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.right << " vs " << c.left;
    }
}

// Compares the database's own ordering with the same paths sorted in memory by PathLess, so that
// the two have to agree on arbitrary bytes.
TEST(PathCompareTest, CollatedListingFollowsTheComparator) {
    TempDir dir;
    CloudCacheDB cache(dir.path(), kDb, false);
    // The fixed seed gives the same paths on every run with one standard library, so a failure can
    // be repeated.
    std::mt19937 rng(4711);
    std::uniform_int_distribution<int> byte(1, 255), parts(1, 4), length(1, 6);
    std::set<std::string> paths;
    // The set drops duplicates, so the loop runs until there are 5000 distinct paths, however many
    // rounds that takes.
    while (paths.size() < 5000) {
        std::string path;
        const int n = parts(rng);
        for (int p = 0; p < n; ++p) {
            if (p) path += '/';
            const int len = length(rng);
            for (int i = 0; i < len; ++i) {
                char c = static_cast<char>(byte(rng));
                // A random slash would add a separator of its own, perhaps a doubled or trailing
                // one, so it becomes 'a'. Byte 0 cannot occur, as the range starts at 1.
                path += c == '/' ? 'a' : c;
            }
        }
        paths.insert(path);
    }
    cache.beginTransaction();
    for (const std::string& path : paths) addCloud(cache, path, "n");
    cache.commitTransaction();
    // Built after the bulk load, so the 5000 inserts do not have to keep these indexes up to date.
    cache.createIndexes(true);

    std::vector<std::string> expected(paths.begin(), paths.end());
    // The set ordered the paths by plain bytes, which differs from the path order wherever a slash
    // meets a lower byte.
    std::sort(expected.begin(), expected.end(), PathLess());
    std::vector<std::string> listed;
    auto it = cache.list("", true);
    while (it->nextImpl()) listed.push_back(it->getCloudFile()->mPath);
    EXPECT_EQ(listed, expected);
}

// Gives each test an empty directory, so the tests can share one database name. Caches are locals
// of a test body and therefore close before dir, a fixture member, goes.
class CloudCacheTest : public ::testing::Test {
protected:
    std::string dbPath() const { return dir / kDb; }
    TempDir dir;
};

// A child process commits one row, starts a second transaction and stops; the parent must find the
// first write and not the second. Whether recovery ran is read from the log.
TEST_F(CloudCacheTest, WalLeftByAnUncleanStopIsRecoveredOnReopen) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CloudCacheDB cache(dir.path(), kDb, false);
        cache.beginTransaction();
        cache.insertFileCloudData("kept", "f", 1, "a", "m", 1);
        cache.commitTransaction();
        cache.beginTransaction();
        cache.setLastStartedSnapshot("unfinished");
        // _exit runs no destructors, so the connection is not closed and the write-ahead log stays
        // behind. It also keeps the child from running on into the other tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Without a log file left over there would be nothing to recover, and the checks below would
    // prove nothing.
    ASSERT_TRUE(exists(dbPath() + "-wal"));

    TempDir logs;
    const std::string trace = logs / "trace.txt";
    ASSERT_EQ(1, setOutFile(trace.c_str()));
    const unsigned oldLevel = gDLevel;
    gDLevel = DLOG_ERROR;
    {
        CloudCacheDB cache(dir.path(), kDb, false);
        // isEmpty goes by the snapshot ID, not by the file rows: it is true here although kept|f
        // is in the table, because the ID was never committed.
        EXPECT_TRUE(cache.isEmpty());
        auto it = cache.list("", true);
        EXPECT_EQ(drain(*it), std::vector<std::string>{"kept|f"});
    }
    // A clean reopening has nothing to recover.
    CloudCacheDB again(dir.path(), kDb, false);
    gDLevel = oldLevel;
    setOutFile(nullptr);
    const std::string text = logs.readFile("trace.txt");
    const size_t first = text.find("cloudCache.db needs recovery");
    EXPECT_NE(first, std::string::npos) << text;
    // Searching from one past the first hit finds a second message. Had the first search failed,
    // npos + 1 would wrap to 0 and the whole text would be searched again.
    EXPECT_EQ(text.find("cloudCache.db needs recovery", first + 1), std::string::npos) << text;
}

// Opening the damaged database has to succeed, a write has to throw, and closing has to remove the
// file together with its side files.
TEST_F(CloudCacheTest, DamagedFileFailsTheFirstWriteAndGoesAtClose) {
    {
        CloudCacheDB cache(dir.path(), kDb, false);
        cache.beginTransaction();
        // This many rows make the file far longer than the 8192 bytes spared below, so there is
        // enough left to damage.
        for (int i = 0; i < 3000; ++i) addCloud(cache, "folder/" + std::to_string(i), "name-" + std::to_string(i));
        cache.commitTransaction();
        cache.createIndexes(true);
    }
    struct stat st;
    ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
    {
        std::fstream file(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
        std::mt19937 rng(1);
        // The start of the file, where SQLite keeps its header, stays intact. The cache is opened
        // outside the try block, so an exception from its constructor would fail the test.
        file.seekp(8192);
        for (off_t i = 8192; i < st.st_size; ++i) file.put(static_cast<char>(rng()));
    }
    {
        CloudCacheDB cache(dir.path(), kDb, false);
        try {
            // One insert might touch undamaged pages alone, so up to 100 are tried and the first
            // exception ends the loop. FAIL returns from the test, so the file checks at the end
            // are not reached without a throw.
            for (int i = 0; i < 100; ++i) addCloud(cache, "folder/" + std::to_string(i), "other");
            FAIL() << "no write failed";
        } catch (const MsgException& e) {
            EXPECT_EQ(e.getCode(), 4);
            EXPECT_STREQ(e.what(), "Corrupted cloud backup database file");
        }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(exists(dbPath() + suffix)) << suffix;
}

// A row that cannot be written names the step that failed: here the write
// itself, refused while another connection holds the database.
TEST_F(CloudCacheTest, ARowThatCannotBeWrittenIsReportedByItsFailedStep) {
    CloudCacheDB cache(dir.path(), kDb, false);
    addCloud(cache, "p", "before");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
    // The second connection now holds the write lock, so the cache's insert gets as far as
    // executing and is refused there. The insert before it worked, which leaves the lock as the
    // cause.
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);
    try {
        cache.insertFileCloudData("p", "refused", 1, "a", "m", 1);
        // ADD_FAILURE carries on where FAIL would return, so the other connection is still rolled
        // back and closed.
        ADD_FAILURE() << "the write was not refused";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "stmt error: execute failed");
    }
    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The statement is usable again once the other connection is gone.
    EXPECT_NO_THROW(cache.insertFileCloudData("p", "after", 1, "a", "m", 1));
}

TEST_F(CloudCacheTest, DeletionPassesYieldAThousandRowsEach) {
    CloudCacheDB cache(dir.path(), kDb, false);
    cache.beginTransaction();
    for (int i = 0; i < 2500; ++i) addCloud(cache, "p", "f" + std::to_string(i));
    cache.commitTransaction();
    std::vector<int> passes;
    for (;;) {
        // Starts a pass over at most 1000 cloud rows that have no local counterpart;
        // getNextDeletedFile hands them out until it returns false. There are no local rows here,
        // so all 2500 qualify.
        cache.deleteRemovedFiles();
        std::string path, name;
        long long size = 0;
        std::vector<std::pair<std::string, std::string>> rows;
        while (cache.getNextDeletedFile(path, name, size)) rows.emplace_back(path, name);
        if (rows.empty()) break;
        passes.push_back(static_cast<int>(rows.size()));
        // Deletion waits until the pass has been read to its end. Deleted rows are not offered
        // again, so an empty pass finally ends the loop.
        for (const auto& row : rows) cache.deleteFile(row.first, row.second);
    }
    EXPECT_EQ(passes, (std::vector<int>{1000, 1000, 500}));
}

TEST_F(CloudCacheTest, DeletionPassesResumeAndComeBackForRowsLeftUndeleted) {
    CloudCacheDB cache(dir.path(), kDb, false);
    cache.beginTransaction();
    for (int i = 0; i < 1500; ++i) addCloud(cache, "p", "f" + std::to_string(i));
    cache.commitTransaction();
    // The full path splits into folder p and name f7, which gives that cloud row a local
    // counterpart and leaves 1500 - 1 = 1499 candidates.
    cache.insertFileLocalData("p/f7", 1, "a", "m", 1);
    std::vector<int> passes;
    std::set<std::string> yielded;
    // The limit stops the test if rows keep coming back; four rounds are enough, the last of them
    // empty.
    for (int pass = 0; pass < 10; ++pass) {
        cache.deleteRemovedFiles();
        std::string path, name;
        long long size = 0;
        std::vector<std::string> names;
        while (cache.getNextDeletedFile(path, name, size)) names.push_back(name);
        if (names.empty()) break;
        passes.push_back(static_cast<int>(names.size()));
        // The first pass deletes every other row only.
        for (size_t i = 0; i < names.size(); ++i) {
            yielded.insert(names[i]);
            if (pass > 0 || i % 2 == 0) cache.deleteFile("p", names[i]);
        }
    }
    // The first pass leaves 500 of its 1000 rows undeleted. The second goes on behind them and
    // finds 1499 - 1000 = 499, where a restart would give 999. The third begins again from the
    // front and brings the 500 that were left.
    EXPECT_EQ(passes, (std::vector<int>{1000, 499, 500}));
    EXPECT_EQ(yielded.size(), 1499u);
    EXPECT_EQ(yielded.count("f7"), 0u);
    auto it = cache.list("", true);
    EXPECT_EQ(drain(*it), std::vector<std::string>{"p|f7"});
}

// The names are picked to trip a LIKE pattern: '_' would match the x in axb, '%' any ending, and
// LIKE ignores ASCII case, which would take A_b. Of the eight rows just the folder's own row,
// a_b|f and a_b/c|g may go.
TEST_F(CloudCacheTest, RecursiveDeletionTakesOnlyTheFolderAndWhatIsBelow) {
    CloudCacheDB cache(dir.path(), kDb, false);
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{{"", "a_b"},
                                                                             {"a_b", "f"},
                                                                             {"a_b/c", "g"},
                                                                             {"", "axb"},
                                                                             {"axb", "f"},
                                                                             {"A_b", "f"},
                                                                             {"a_b2", "f"},
                                                                             {"a_b%", "f"}})
        addCloud(cache, row.first, row.second);
    cache.deleteFileRecursive("", "a_b");
    auto it = cache.list("", true);
    std::vector<std::string> rows = drain(*it);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"A_b|f", "a_b%|f", "a_b2|f", "axb|f", "|axb"}));
}

// Committed files come in batches, in a transaction of their own unless the
// backup thread holds one open (a deletion batch): then they share its fate.
// Either way nothing is left open, and what was committed survives a reopen.
TEST_F(CloudCacheTest, CommittedFilesAreWrittenInOneBatchOrJoinAnOpenTransaction) {
    struct Case {
        const char* name;
        bool openBefore;
        bool rollBack;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"own transaction", false, false, {"d/e|c", "d|a", "d|b"}},
        {"inside a deletion batch that commits", true, false, {"d/e|c", "d|a", "d|b"}},
        {"inside a deletion batch rolled back", true, true, {}},
    };
    for (const Case& c : cases) {
        // All cases use one database path, so the file of the previous case is unlinked first and
        // its rows cannot show up here.
        SCOPED_TRACE(c.name);
        ::unlink(dbPath().c_str());
        std::vector<UploadedFile> files(3);
        files[0].path = "d", files[0].name = "a", files[0].type = 1;
        files[1].path = "d", files[1].name = "b", files[1].type = 1;
        files[2].path = "d/e", files[2].name = "c", files[2].type = 1;
        {
            CloudCacheDB cache(dir.path(), kDb, false);
            if (c.openBefore) cache.beginTransaction();
            cache.insertCommittedFiles(files);
            if (c.openBefore && c.rollBack) cache.rollbackTransaction();
            if (c.openBefore && !c.rollBack) cache.commitTransaction();
            // A transaction left open would refuse the next deletion batch.
            EXPECT_NO_THROW(cache.beginTransaction());
            cache.commitTransaction();
        }
        // A new cache object has to read the rows from the file, so state kept in memory by the
        // first cannot hide a lost commit.
        CloudCacheDB reopened(dir.path(), kDb, false);
        auto it = reopened.list("", true);
        std::vector<std::string> rows = drain(*it);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, c.expected);
    }
}

// Paths come back with the listed folder cut off: top/sub becomes sub, and top itself becomes an
// empty path. top_x shares the leading bytes but is a different folder, so it stays out.
TEST_F(CloudCacheTest, RecursiveListingIsRelativeToTheFolder) {
    CloudCacheDB cache(dir.path(), kDb, false);
    addCloud(cache, "", "top");
    addCloud(cache, "top", "a");
    addCloud(cache, "top/sub", "b");
    addCloud(cache, "top_x", "c");
    addCloud(cache, "Device Configuration/x", "d");
    auto it = cache.list("/top", true);
    EXPECT_EQ(drain(*it), (std::vector<std::string>{"|a", "sub|b"}));
    // Without recursion just rows directly in the root count. Device Configuration has no row of
    // its own there, only a file further down, so it is not listed.
    auto shares = cache.list("/", false);
    EXPECT_EQ(drain(*shares), std::vector<std::string>{"|top"});
    auto all = cache.list("Device Configuration", true);
    ASSERT_TRUE(all->nextImpl());
    // mFullPath is the listed folder here, not the path of the row, which lies in Device
    // Configuration/x.
    EXPECT_EQ(all->getCloudFile()->mFullPath, "Device Configuration");
}

TEST_F(CloudCacheTest, SnapshotIdIsOneRow) {
    CloudCacheDB cache(dir.path(), kDb, false);
    EXPECT_TRUE(cache.isEmpty());
    cache.setLastStartedSnapshot("s1");
    cache.setLastStartedSnapshot("s2");
    EXPECT_EQ(cache.getLastStartedSnapshot(), "s2");
    EXPECT_FALSE(cache.isEmpty());
    // A separate connection counts the rows, because getLastStartedSnapshot would return s2 even
    // if the row of s1 were still there.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM snapshotid", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    cache.clear();
    EXPECT_TRUE(cache.isEmpty());
}

TEST(CloudCacheSplitTest, FullPathsLoseExtraSeparators) {
    struct Case {
        const char* fullPath;
        const char* folder;
        const char* name;
    } cases[] = {{"/a//b/c/", "a/b", "c"}, {"c", "", "c"}, {"///", "", ""}, {"a/b", "a", "b"}};
    for (const Case& c : cases) {
        // The outputs start with other values, so the test notices when an empty folder or name is
        // not written, as for "///".
        std::string folder = "x", name = "y";
        CloudCacheDB::splitFileFullPath(c.fullPath, folder, name);
        EXPECT_EQ(folder, c.folder) << c.fullPath;
        EXPECT_EQ(name, c.name) << c.fullPath;
    }
}

// One file is equal on both sides, one differs in digest, one is cloud-only, and two entries are
// local-only. The same rows then serve the upload direction and the restore direction.
TEST_F(CloudCacheTest, ChangeAndRestoreQueriesCompareByFolderNameAndDigest) {
    CloudCacheDB cache(dir.path(), kDb, false);
    // The unique indexes make INSERT OR REPLACE replace a row.
    cache.createIndexes(false);
    // Starting from -1 shows that the query writes zeros when no rows match instead of leaving its
    // arguments alone.
    long long size = -1;
    int count = -1;
    cache.getChangedFilesDetails(size, count);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(count, 0);

    addCloud(cache, "d", "same", "m1", 100);
    addCloud(cache, "d", "changed", "old", 200);
    addCloud(cache, "d", "gone", "m3", 400);
    cache.insertFileLocalData("/d/same", 1, "a", "m1", 100);
    cache.insertFileLocalData("/d/changed", 1, "a", "new", 250);
    cache.insertFileLocalData("/d/added", 1, "a", "m4", 1000);
    cache.insertFileLocalData("/d/folder", 2, "a", "m5", 7);

    auto updated = cache.listUpdatedFile();
    std::vector<std::string> rows;
    std::vector<bool> fresh;
    while (updated->nextImpl()) {
        rows.push_back(updated->getCloudFile()->mPath + "|" + updated->getCloudFile()->mName);
        fresh.push_back(updated->getCloudFile()->mIsNew);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"d|added", "d|changed", "d|folder"}));
    // A row is new when the cloud side has no entry for it. changed exists there with another
    // digest, so it is listed but not new.
    EXPECT_EQ(fresh, (std::vector<bool>{true, false, true}));
    updated.reset();

    auto restore = cache.listRestoreFiles();
    // Restoring looks from the cloud side: changed has another digest locally and gone is missing
    // there. added has no cloud row and cannot be restored.
    EXPECT_EQ(drain(*restore), (std::vector<std::string>{"d|changed", "d|gone"}));
    restore.reset();

    // The sums leave out the entry of type 2, so its size 7 is missing: 1000 + 250 = 1250 for
    // changes, with local sizes. Restoring adds up cloud sizes, 200 + 400 = 600.
    struct SumCase {
        bool changed;
        long long size;
        int count;
    } sums[] = {{true, 1250, 2}, {false, 600, 2}};
    for (const SumCase& c : sums) {
        if (c.changed)
            cache.getChangedFilesDetails(size, count);
        else
            cache.getRestoredFilesDetails(size, count);
        EXPECT_EQ(size, c.size) << c.changed;
        EXPECT_EQ(count, c.count) << c.changed;
    }

    // Afterwards the cloud row matches the local one, so changed drops out of the count and added
    // alone is left.
    cache.updateFileCloudData("d", "changed");
    cache.getChangedFilesDetails(size, count);
    EXPECT_EQ(count, 1);
}

TEST_F(CloudCacheTest, TemporaryCacheStartsEmptyAndLeavesNoFiles) {
    {
        CloudCacheDB cache(dir.path(), "cloudCache.db.restore", true);
        addCloud(cache, "a", "b");
        cache.setLastStartedSnapshot("s");
    }
    EXPECT_FALSE(exists(dir / "cloudCache.db.restore"));
}

// With an empty base directory the cache goes into a hidden directory inside the volume's own
// folder. The lookup ignores case.
TEST_F(CloudCacheTest, TempDirectoryWithAQuoteAndPrivateModes) {
    // The quote would end an SQL string literal early if the path were put into a statement
    // unescaped.
    const std::string folder = dir / "it's";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    CloudCacheWrapper wrapper({{"Device Configuration", folder}}, "", kDb, false);
    CloudCacheDB* cache = wrapper.getCloudCacheByVolName("device configuration");
    ASSERT_NE(cache, nullptr);
    wrapper.setTempDirectory("Device Configuration");
    addCloud(*cache, "x", "y");
    struct stat st;
    ASSERT_EQ(::stat((folder + "/.zovra").c_str(), &st), 0);
    // The mask drops the file type bits. Directory and database have to be open to their owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder + "/.zovra/" + kDb).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(wrapper.caches().size(), 1u);
}

TEST_F(CloudCacheTest, WrapperPutsVolumeNamesIntoOneComponent) {
    // The override must be in place while the wrapper is constructed, because the database for
    // Device Configuration is created there. It can be cleared straight afterwards.
    Paths::setOverride(PathId::DeviceConfigCacheDir, dir / "devconf");
    const std::string base = dir / "cache/";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    // A slash in a volume name would make nested directories, so it is written as %2F. The percent
    // sign is escaped too, 100% becoming 100%25, which keeps a name that already contains %2F
    // distinct.
    CloudCacheWrapper wrapper({{"/srv/data", "/srv/data"}, {"100%", "/x"}}, base, kDb, false);
    Paths::clearOverrides();
    EXPECT_NE(wrapper.getCloudCacheByVolName("/SRV/data"), nullptr);
    EXPECT_NE(wrapper.getCloudCacheByVolName("Device Configuration"), nullptr);
    EXPECT_TRUE(exists(base + ".zovra/%2Fsrv%2Fdata/" + kDb));
    EXPECT_TRUE(exists(base + ".zovra/100%25/" + kDb));
    EXPECT_TRUE(exists(dir / "devconf/cloudCache.db"));
}

TEST(DummyCloudCacheTest, FirstListingMakesUpPublicAndItsFilesOnce) {
    DummyCloudCache* cache = DummyCloudCache::getInstance("/sim");
    // The counts have to be set before the first listing, since that is when the files are made
    // up.
    cache->mFileCount = 2;
    cache->mFileSizeKB = 3;
    auto first = cache->list("anything", true);
    EXPECT_EQ(drain(*first), (std::vector<std::string>{"|public", "public|file1", "public|file2"}));
    // The first listing used the entries up, whatever folder it was given, so a later one finds
    // nothing.
    auto second = cache->list("", false);
    EXPECT_FALSE(second->nextImpl());
    long long size = 0;
    int count = 0;
    cache->getChangedFilesDetails(size, count);
    // Two files of 3 KB each: 2 * 3 * 1024 = 6144 bytes. The folder public is not counted.
    EXPECT_EQ(size, 6144);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(cache->isEmpty());
    cache->clear();
    cache->deleteFileRecursive("", "public");
    // One instance serves the whole process and keeps the path of the first call, so a later path
    // is ignored and its state carries over between tests.
    EXPECT_EQ(DummyCloudCache::getInstance("/other"), cache);
    EXPECT_EQ(cache->getCloudCachePath(), "/sim");
}

}  // namespace
