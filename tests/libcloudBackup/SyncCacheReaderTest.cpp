/*
 * Checks how the sync cache reader finds rows and turns them into values: by GUID, by place, by
 * inode with file-system id, by stepping through a directory, and from the knowledge and journal
 * tables. ReaderLookupTest shares one set of rows among the lookup tests, while the other tests
 * add their own. A recurring rule is that a failed lookup leaves the caller's output as it was, so
 * the tests fill outputs beforehand with values that differ from the expected ones. The last test
 * covers a reader created without its statements.
 */
#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "common/StringUtils.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using synccachetest::FileRow;
using synccachetest::SyncCacheReaderTest;

// Builds an identity from an inode and the raw bytes of a file-system id. Both parts take part in
// a match, so tests vary one while keeping the other.
FileUniqueId identity(long long inode, const std::string& bytes) {
    return FileUniqueId(inode, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

const std::string kDirAttr = "Size=0\nWriteTime=5\nType=Directory\n";

class ReaderLookupTest : public SyncCacheReaderTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because add() and the reader used below belong to it.
        SyncCacheReaderTest::SetUp();
        // GUID version 1 and GVSN version 2 differ on purpose: a lookup that mixed up the two
        // stamps would find the wrong row or none.
        add(FileRow("p", "live.txt").guid("dev", 1).gvsn("dev", 2).inode(10, std::string("fs")).synced(1).modified(7));
        add(FileRow("p", "gone.txt").guid("dev", 3).gvsn("dev", 4).inode(11, std::string("fs")).isDeleted());
        // Without a second argument to inode() the fs_id stays NULL, while the next row stores an
        // empty one. The identity lookups treat the two differently.
        add(FileRow("p", "nullid").guid("dev", 5).inode(12));
        add(FileRow("p", "emptyid").guid("dev", 6).inode(13, std::string()));
        add(FileRow("q", "dir").guid("dev", 7).inode(14, std::string("fs")).attributes(kDirAttr));
    }
};

TEST_F(ReaderLookupTest, ByGuidFindsDeletedRowsWithoutParsingThem) {
    CloudFile file;
    // Set beforehand to show that the lookup resets it: for a deleted row the attributes are not
    // parsed and the type comes back as NO_INFO.
    file.mFileInfo.type = FSUtils::FILE_TYPE;
    ASSERT_TRUE(reader->getLocalFile(1, FileGuid("dev", 3), file));
    EXPECT_TRUE(file.mDeleted);
    EXPECT_EQ(FSUtils::NO_INFO, file.mFileInfo.type);
    EXPECT_EQ("gone.txt", file.mName);
    EXPECT_EQ("p", file.mPath);
    EXPECT_EQ(11, file.mUniqueId.inode);

    // The same object is used again, so the live row has to overwrite the deleted flag and the
    // type left by the lookup before.
    ASSERT_TRUE(reader->getLocalFile(1, FileGuid("dev", 1), file));
    EXPECT_FALSE(file.mDeleted);
    EXPECT_EQ(FSUtils::FILE_TYPE, file.mFileInfo.type);
    EXPECT_EQ(10u, file.mFileInfo.size);
    EXPECT_EQ("dev", file.mGuid.device);
    EXPECT_EQ(1, file.mGuid.version);
    EXPECT_EQ(2, file.mGvsn.version);
    EXPECT_EQ(7, file.mModifiedDate);
    EXPECT_EQ(FILE_SYNC_IN_SYNC, file.mSyncStatus);
    EXPECT_EQ(identity(10, "fs"), file.mUniqueId);

    CloudFile untouched;
    untouched.mName = "keep";
    // One call misses by version, the other asks the wrong folder for a GUID that exists in folder
    // 1. Both leave the object alone.
    EXPECT_FALSE(reader->getLocalFile(1, FileGuid("dev", 99), untouched));
    EXPECT_FALSE(reader->getLocalFile(2, FileGuid("dev", 1), untouched));
    EXPECT_EQ("keep", untouched.mName);
}

TEST_F(ReaderLookupTest, ByPlaceAndIdentityOnlyLiveRows) {
    // Place and identity are tried separately for each row. In the second case the place matches
    // without regard to letter case, while inode 10 with other bytes fails, as an inode alone does
    // not identify a file.
    struct Case {
        std::string path, name;
        FileUniqueId id;
        bool byPlace, byIdentity;
    } cases[] = {
        {"p", "live.txt", identity(10, "fs"), true, true},
        {"P", "LIVE.TXT", identity(10, "xx"), true, false},
        {"p", "gone.txt", identity(11, "fs"), false, false},
        // A NULL fs_id never matches; an empty blob matches no bytes.
        {"p", "nullid", identity(12, ""), true, false},
        {"p", "emptyid", identity(13, ""), true, true},
        {"p", "emptyid", identity(13, "x"), true, false},
    };
    for (const auto& c : cases) {
        CloudFile file;
        EXPECT_EQ(c.byPlace, reader->getLocalFile(1, c.path, c.name, file)) << c.name;
        if (c.byPlace) {
            // The name comes back as stored, not as asked for: LIVE.TXT yields live.txt.
            EXPECT_EQ(c.path == "p" ? c.name : "live.txt", file.mName);
        }
        CloudFile byId;
        // The three ways of asking by identity have to agree, whether they fill a file or only
        // answer yes or no.
        EXPECT_EQ(c.byIdentity, reader->getLocalFile(1, c.id, byId)) << c.name;
        EXPECT_EQ(c.byIdentity, reader->getFileUsingInode(1, c.id)) << c.name;
        EXPECT_EQ(c.byIdentity, reader->isFileExists(1, c.id)) << c.name;
        if (c.byIdentity) {
            EXPECT_EQ(c.name, byId.mName);
        }
    }
    CloudFile dir;
    ASSERT_TRUE(reader->getFileUsingInode(1, identity(14, "fs"), dir));
    EXPECT_EQ(FSUtils::DIR_TYPE, dir.mFileInfo.type);
    EXPECT_EQ("q", dir.mPath);
}

// There is no separate failure result here: a caller has to compare with ZERO_UNIQUE_ID to learn
// that no live row was found.
TEST_F(ReaderLookupTest, InodeOfAFileAbsentOrDeletedIsTheZeroIdentity) {
    EXPECT_EQ(identity(10, "fs"), reader->getInodeUsingFile(1, "p", "live.txt"));
    EXPECT_EQ(FileUniqueId::ZERO_UNIQUE_ID, reader->getInodeUsingFile(1, "p", "gone.txt"));
    EXPECT_EQ(FileUniqueId::ZERO_UNIQUE_ID, reader->getInodeUsingFile(1, "p", "absent"));
}

TEST_F(ReaderLookupTest, FileAttrTriesIdentityBeforePlace) {
    SyncCacheReader::FileAttr found;
    // A stamp that no row carries, so the later comparison proves that the GUID was written.
    found.guid = FileGuid("x", 99);
    // Renamed on disk: the identity finds the stored place.
    ASSERT_TRUE(reader->getFileAttr(1, identity(10, "fs"), FileFullName{"new.txt", "elsewhere"}, found));
    EXPECT_EQ("p", found.path);
    EXPECT_EQ("live.txt", found.name);
    EXPECT_EQ(FileGuid("dev", 1), found.guid);
    // The deleted flag arrives here as text, not as a bool.
    EXPECT_EQ("false", found.deleted);
    EXPECT_EQ(identity(10, "fs"), found.uniqueId);
    EXPECT_NE(std::string::npos, found.attr.find("Type=file"));
    // An unknown identity falls back to the place.
    ASSERT_TRUE(reader->getFileAttr(1, identity(99, "fs"), FileFullName{"dir", "q"}, found));
    EXPECT_EQ(7, found.guid.version);
    EXPECT_TRUE(reader->isFileExists(1, "q", "dir", identity(99, "")));

    found.path = "untouched";
    // The place exists only as a deleted row, which neither step accepts, and the result keeps its
    // earlier content.
    EXPECT_FALSE(reader->getFileAttr(1, identity(99, "fs"), FileFullName{"gone.txt", "p"}, found));
    EXPECT_EQ("untouched", found.path);
    EXPECT_FALSE(reader->isFileExists(1, "p", "absent", identity(99, "")));
}

TEST_F(ReaderLookupTest, SyncedValueByNameGuidAndGvsn) {
    // Each status starts at a value the row does not hold, so a lookup that returned true without
    // writing would be noticed.
    eFileSyncStatus status = FILE_SYNC_FOLDER_READ_ONLY;
    ASSERT_TRUE(reader->getFileSyncedValueByName(1, "p", "live.txt", status));
    EXPECT_EQ(FILE_SYNC_IN_SYNC, status);
    // The int overload answers the same question as the enum one, and names match here without
    // regard to letter case.
    int value = -1;
    ASSERT_TRUE(reader->getFileSyncedValueByName(1, "P", "Live.txt", value));
    EXPECT_EQ(1, value);
    status = FILE_SYNC_FOLDER_READ_ONLY;
    ASSERT_TRUE(reader->getFileSyncedValueByGuid(1, FileGuid("dev", 5), status));
    EXPECT_EQ(FILE_SYNC_PENDING, status);
    status = FILE_SYNC_FOLDER_READ_ONLY;
    EXPECT_TRUE(reader->getFileSyncedValueByGvsn(1, FileGuid("dev", 2), status));
    EXPECT_EQ(FILE_SYNC_IN_SYNC, status);

    status = FILE_SYNC_OUT_OF_QUOTA;
    EXPECT_FALSE(reader->getFileSyncedValueByName(1, "p", "gone.txt", status));
    // Lookup by GUID skips deleted rows here, whereas getLocalFile finds this same row.
    EXPECT_FALSE(reader->getFileSyncedValueByGuid(1, FileGuid("dev", 3), status));
    EXPECT_FALSE(reader->getFileSyncedValueByGvsn(1, FileGuid("dev", 4), status));
    // Device names, unlike paths and file names, must match in letter case.
    EXPECT_FALSE(reader->getFileSyncedValueByGvsn(1, FileGuid("DEV", 2), status));
    EXPECT_EQ(FILE_SYNC_OUT_OF_QUOTA, status);
}

class MoreUpdatedTest : public SyncCacheReaderTest {
protected:
    // An item as a scan would have seen it. Its attribute text must stay equal to the string
    // called same in the test below, which stands for an item unchanged since then.
    CloudFile scanned(const std::string& path, const std::string& name, long long inode) {
        CloudFile file;
        file.mPath = path;
        file.mName = name;
        file.mUniqueId = identity(inode, "fs");
        file.mAttributes = "Size=10\nWriteTime=100\nType=file\n";
        return file;
    }
};

// A row stamped by this device answers 1 when its version is above the scan's: 50 against 49 does,
// 50 against 50 does not. A row from another device is judged by attributes instead, and answers 2
// when the text read now has size 11 against the scanned 10.
TEST_F(MoreUpdatedTest, DecidesByDeviceVersionAndAttributes) {
    add(FileRow("p", "own").gvsn(kDevice, 50).inode(1, std::string("fs")));
    add(FileRow("p", "ownDeleted").gvsn(kDevice, 60).isDeleted());
    add(FileRow("p", "other").gvsn("otherDevice", 70).inode(3, std::string("fs")));
    const std::string same = "Size=10\nWriteTime=100\nType=file\n";
    const std::string changed = "Size=11\nWriteTime=100\nType=file\n";
    struct Case {
        const char* name;
        long long inode;
        long long scanVersion;
        std::string attr;
        int expected;
        // The item is read from disk again only against another device's row.
        int reads;
    } cases[] = {
        {"absent", 99, 0, changed, 0, 0},
        {"own", 1, 49, same, 1, 0},
        {"own", 1, 50, same, 0, 0},
        {"own", 99, 10, same, 1, 0},  // by place
        {"ownDeleted", 99, 59, same, 1, 0},
        {"other", 3, 0, changed, 2, 1},
        {"other", 3, 0, same, 0, 1},
    };
    for (const auto& c : cases) {
        int reads = 0;
        const auto attrNow = [&] {
            ++reads;
            return c.attr;
        };
        EXPECT_EQ(c.expected,
                  reader->isFilesTableMoreUpdated(1, scanned("p", c.name, c.inode), c.scanVersion, attrNow, false))
            << c.name << " " << c.scanVersion;
        EXPECT_EQ(c.reads, reads) << c.name << " " << c.scanVersion;
    }
    info.setShouldClose(true);
    // Version 50 against 0 would answer 1, so the 0 comes from the request to close.
    EXPECT_EQ(0, reader->isFilesTableMoreUpdated(1, scanned("p", "own", 1), 0, [&] { return same; }, false));
}

TEST_F(SyncCacheReaderTest, ChildWalkVisitsEveryLiveChildOnceInNoCaseOrder) {
    const int kChildren = 2500;
    std::vector<std::string> expected;
    // One transaction for all the inserts, as SQLite would otherwise commit each of the 2500 on
    // its own.
    exec("BEGIN;");
    for (int i = 0; i < kChildren; ++i) {
        // Mixed case, so NOCASE and byte order differ.
        const std::string name = StringUtils::formatString(0, i % 2 ? "File%05d" : "file%05d", i);
        // Every third row, from i = 0 on, gets inode 0, which separates the two walks below: the
        // first visits such rows, the second passes over them.
        add(FileRow("dir", name).inode(i % 3 ? i + 1 : 0));
        expected.push_back(name);
    }
    add(FileRow("dir", "deleted").isDeleted().inode(1));
    add(FileRow("dir/sub", "deeper").inode(1));
    exec("COMMIT;");

    std::vector<std::string> seen;
    CloudFile file;
    std::string name;
    // The name and row id together mark the place reached. An empty name starts the walk, and the
    // loop carries each returned name into the next call.
    long long rowId = 0;
    while (reader->getNextFileUsingPathAndNameNoCaching(1, "dir", name, file, rowId)) {
        seen.push_back(file.mName);
        // Stops the test if the walk returns more children than exist; a walk that failed to
        // advance would otherwise never end.
        ASSERT_LE(seen.size(), expected.size());
        name = file.mName;
    }
    EXPECT_EQ(expected, seen);

    int withInode = 0;
    name.clear();
    rowId = 0;
    while (reader->getNextFileUsingPathAndName(1, "dir", name, file, rowId)) {
        EXPECT_NE(0, file.mUniqueId.inode);
        ++withInode;
        name = file.mName;
    }
    // Multiples of 3 from 0 to 2499 number (2500 + 2) / 3 = 834, which leaves 1666 children with
    // an inode.
    EXPECT_EQ(kChildren - (kChildren + 2) / 3, withInode);
}

// Names equal but for case are separate files here: the walk visits each,
// so that the deletion check sees every one of them.
TEST_F(SyncCacheReaderTest, NamesDifferingInCaseAreEachVisited) {
    add(FileRow("", "a.txt").inode(1));
    add(FileRow("", "A.txt").inode(2));
    add(FileRow("", "b").inode(3));
    add(FileRow("", "B").inode(4));
    for (bool caching : {true, false}) {
        CloudFile file;
        long long rowId = -1;
        std::vector<std::string> seen;
        std::string name;
        while (caching ? reader->getNextFileUsingPathAndName(1, "", name, file, rowId)
                       : reader->getNextFileUsingPathAndNameNoCaching(1, "", name, file, rowId)) {
            seen.push_back(file.mName);
            ASSERT_LE(seen.size(), 4u);
            name = file.mName;
        }
        // Names that compare equal come in the order they were stored. Byte order would put A.txt
        // first, and stepping by name alone would skip one of each pair.
        EXPECT_EQ((std::vector<std::string>{"a.txt", "A.txt", "b", "B"}), seen) << caching;
    }
}

TEST_F(SyncCacheReaderTest, KnowledgeAndUsnReads) {
    // A stored NUL ends the text.
    exec("INSERT INTO syncKnowledge VALUES (1, 'devA:5,devB:7', CAST(x'52616e67652e646576413a312d33003a' AS BLOB));");
    exec("INSERT INTO portalKnowledge VALUES (1, 'devC:9', 'FileLocked.devC:4-4');");
    // Larger than 32 bits can hold, so a narrowed read would show.
    exec("INSERT INTO lastUsnJournal VALUES (1, 12345678901);");
    VersionsVector versions, portal, none;
    ExceptionsRangeMap exceptions, portalExceptions, noExceptions;
    reader->getVersionsVector(1, versions);
    reader->getExceptionsVector(1, exceptions);
    reader->getPortalVersionsVector(1, portal);
    reader->getPortalExceptionsVector(1, portalExceptions);
    reader->getVersionsVector(2, none);
    reader->getExceptionsVector(2, noExceptions);
    EXPECT_EQ((VersionsVector{{"devA", 5}, {"devB", 7}}), versions);
    EXPECT_EQ((VersionsVector{{"devC", 9}}), portal);
    ExceptionsRangeMap expected, expectedPortal;
    expected.insert(ExceptionsTypes::Range, "devA", 1, 3);
    // The stored range 4-4 equals an exception for the single version 4.
    expectedPortal.insert(ExceptionsTypes::FileLocked, "devC", 4);
    EXPECT_EQ(expected, exceptions);
    EXPECT_EQ(expectedPortal, portalExceptions);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(noExceptions.empty());
    EXPECT_EQ(12345678901LL, reader->getLastUsnJournal(1));
    // A folder without a journal row reads as 0.
    EXPECT_EQ(0, reader->getLastUsnJournal(2));
}

TEST_F(SyncCacheReaderTest, BlobTextEndsAtTheFirstNul) {
    exec("CREATE TEMP TABLE t (b BLOB);");
    // A temporary table is visible only to the connection that made it, so the insert and the
    // query both go through the writer's handle. NULL and an empty blob both read as empty text.
    SqliteStatement(writer->db(), "INSERT INTO temp.t VALUES (x'61620063'), (NULL), (x'');").run();
    SqliteStatement query(writer->db(), "SELECT b FROM temp.t ORDER BY rowid;");
    const char* expected[] = {"ab", "", ""};
    for (const char* text : expected) {
        ASSERT_TRUE(query.step());
        EXPECT_EQ(text, SyncCacheReader::readBlobFromDb(query, 0));
    }
}

TEST_F(SyncCacheReaderTest, StatementsHaveTheExpectedPlans) { EXPECT_TRUE(reader->validateStatements()); }

TEST_F(SyncCacheReaderTest, SkippedInitialisationHasNoStatements) {
    auto bare = SyncCacheReader::createSyncCacheReader(&info, true);
    CloudFile file;
    EXPECT_THROW(bare->getLocalFile(1, FileGuid("dev", 1), file), Exception);
    // The lock is free again.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                     std::unique_lock<std::recursive_mutex> lock(bare->getLock(), std::try_to_lock);
                     return !lock.owns_lock();
                 }).get());
}

}  // namespace
