// Renames and moves of rows: a folder's sub-tree follows in two statements,
// case-only renames, names in other Unicode forms, closing mid-way.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace synccachetest;

// Builds small trees of rows, runs one of the writer's rename or move calls and compares the
// resulting places with a full list, so a row wrongly moved or left behind shows up. In these
// lists an item at the top reads "/a", one in a folder "a/f", and a tombstone ends in "(d)". Some
// tests also compare identities: a local rename keeps the GUID but takes a new version, while
// portal moves keep both the rows and their versions.
class SyncCacheWriterRenamesTest : public SyncCacheWriterRowsTest {
protected:
    // Holds near misses on purpose: "ab" begins like "a" but is not below it, and folder 2 has an
    // "a/f" of its own that must stay.
    void tree() {
        add(FileRow("", "a").attributes(kFolderAttr));
        add(FileRow("a", "f"));
        add(FileRow("a/x", "g"));
        add(FileRow("a/x/y", "h"));
        add(FileRow("", "ab").attributes(kFolderAttr));
        add(FileRow("ab", "k"));
        add(FileRow("", "b").attributes(kFolderAttr));
        add(FileRow("a", "f").folder(2));
    }
};

TEST_F(SyncCacheWriterRenamesTest, FolderRenamesAndMoves) {
    struct Case {
        const char* newPath;
        const char* newName;
        std::vector<std::string> after;
    };
    // Renaming "a" to "c" turns a/x/y/h into c/x/y/h; moving it into "b" turns the same row into
    // b/a/x/y/h.
    const Case cases[] = {
        {"", "c", {"/ab", "/b", "/c", "ab/k", "c/f", "c/x/g", "c/x/y/h"}},
        {"b", "a", {"/ab", "/b", "ab/k", "b/a", "b/a/f", "b/a/x/g", "b/a/x/y/h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.newPath) + "/" + c.newName);
        exec("DELETE FROM files;");
        tree();
        const std::string before = versions("", "a");
        // The arguments run new path, old path, new name, old name.
        EXPECT_TRUE(writer->renameFile(1, c.newPath, "", c.newName, "a", true));
        EXPECT_EQ(c.after, places());
        EXPECT_EQ(std::vector<std::string>{"a/f"}, places(2));
        const std::string after = versions(c.newPath, c.newName);
        // versions() gives the GUID, a space, then the version. The part before the space must
        // survive the rename, and the part after it must be the newest version handed out.
        EXPECT_EQ(before.substr(0, before.find(' ')), after.substr(0, after.find(' ')));
        EXPECT_EQ(std::string(kDevice) + ":" + std::to_string(info.getMaxVersion()),
                  after.substr(after.find(' ') + 1));
    }
}

TEST_F(SyncCacheWriterRenamesTest, AnUnchangedPlaceOpensNoTransaction) {
    tree();
    // The mutex is recursive, so this thread can lock it again inside the writer's calls.
    std::lock_guard<std::recursive_mutex> held(SyncCacheWriterBase::sWriterMutex);
    EXPECT_FALSE(writer->renameFileRecursiveIfNeeded(1, "a", "a", "", ""));
    EXPECT_EQ(0, writer->getTransactionDepth());
}

TEST_F(SyncCacheWriterRenamesTest, ACaseOnlyRenameMovesTheCaseVariantsTheRulesName) {
    add(FileRow("", "Docs").attributes(kFolderAttr));
    add(FileRow("Docs", "a"));
    add(FileRow("Docs", "b"));
    // Spelled in another case: moves only where the name also stands in
    // the exactly spelled folder.
    add(FileRow("DOCS", "A"));
    // "Docs" holds an "a" but no "c", so DOCS/A follows to docs/A and this row stays.
    add(FileRow("DOCS", "c"));
    add(FileRow("DOCS/sub", "d"));
    writer->renameFileRecursiveIfNeeded(1, "Docs", "docs", "", "");
    // Only paths below the folder change here; the folder's own row keeps its name "Docs".
    EXPECT_EQ((std::vector<std::string>{"/Docs", "DOCS/c", "docs/A", "docs/a", "docs/b", "docs/sub/d"}), places());
}

TEST_F(SyncCacheWriterRenamesTest, ChildrenSpelledInAnotherUnicodeFormAreCutAtTheirSeparator) {
    const std::string nfc = "caf\xC3\xA9";    // café, é as one code point
    const std::string nfd = "cafe\xCC\x81";   // café, e and a combining accent
    add(FileRow("", nfc).attributes(kFolderAttr));
    add(FileRow(nfc, "f"));
    // The two spellings differ in length, 5 bytes against 6. Cutting this path by the length of
    // the other form would leave part of the accent in front of "/sub".
    add(FileRow(nfd + "/sub", "g"));
    add(FileRow(nfc + "/sub", "h"));
    EXPECT_TRUE(writer->renameFileRecursiveIfNeeded(1, nfc, "bar", "", ""));
    EXPECT_EQ((std::vector<std::string>{"/" + nfc, "bar/f", "bar/sub/g", "bar/sub/h"}), places());
}

TEST_F(SyncCacheWriterRenamesTest, ALocalRenameKeepsTheTombstoneAtTheOldPlace) {
    // Tombstone and live row share one place, and only the live one, g:2, may take the new name.
    add(FileRow("", "a.txt").guid("g", 1).isDeleted());
    add(FileRow("", "a.txt").guid("g", 2));
    EXPECT_TRUE(writer->renameFile(1, "", "", "b.txt", "a.txt", false));
    EXPECT_EQ((std::vector<std::string>{"/a.txt(d)", "/b.txt"}), places());
    EXPECT_EQ("g:2 " + std::string(kDevice) + ":" + std::to_string(info.getMaxVersion()), versions("", "b.txt"));
}

TEST_F(SyncCacheWriterRenamesTest, PortalMovesKeepTheVersionsAndTakeTombstonesAlong) {
    add(FileRow("", "a").attributes(kFolderAttr).gvsn("p", 1));
    add(FileRow("a", "f").gvsn("p", 2));
    add(FileRow("", "a").isDeleted().gvsn("p", 3));
    add(FileRow("", "b").attributes(kFolderAttr).gvsn("p", 4));
    EXPECT_TRUE(writer->updateFilePathRecursive(1, "b", "", "a", true));
    EXPECT_EQ((std::vector<std::string>{"/b", "b/a", "b/a(d)", "b/a/f"}), places());
    // Here the new path and name come before the old ones. The child stays at b/a/f because this
    // call does not descend.
    writer->updateFilePathAndNameNonRecursive(1, "", "c", "b", "a");
    EXPECT_EQ((std::vector<std::string>{"/b", "/c", "/c(d)", "b/a/f"}), places());
    // Listed in the order of the places above, each row still has the version it was added with.
    EXPECT_EQ((std::vector<std::string>{"p:4", "p:1", "p:3", "p:2"}), rows("gvsn_device || ':' || gvsn_version"));
}

TEST_F(SyncCacheWriterRenamesTest, ClosingStopsAFolderRenameWithNothingMoved) {
    tree();
    const auto before = rows("*");
    info.setShouldClose(true);
    try {
        writer->renameFile(1, "", "", "c", "a", true);
        FAIL() << "no exception";
    } catch (const TermSyncEx& e) {
        EXPECT_STREQ("Sync terminated: Rename canceled: Stop while renaming folder.", e.what());
    }
    // Whole rows are compared, so a version renewed before the stop would show as well as a
    // changed path.
    EXPECT_EQ(before, rows("*"));
    EXPECT_EQ(0, writer->getTransactionDepth());
}

}  // namespace
