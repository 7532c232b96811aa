// Excluded files, populate paths and pinned folders.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/SyncCacheTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace synccachetest;

// Checks the removal of file rows by exclusion and the tables for excluded files, populate paths
// and pinned folders. The side tables are written through the writer and read back over a second
// connection to the same database file, so the expected rows are those already committed.
// Exclusions are judged by the places left in the files table. Triggers that abort a statement
// provide the failures, which must reach the caller as exceptions.
class SyncCacheWriterSideTablesTest : public SyncCacheWriterRowsTest {
protected:
    std::vector<std::string> table(const std::string& sql) { return SideConnection(dbPath()).rows(sql); }
};

TEST_F(SyncCacheWriterSideTablesTest, AnExcludedFolderTakesItsRowsAndOnlyThose) {
    struct Case {
        std::string text;
        std::string normalised;
        std::vector<std::string> left;
    };
    // Excluding "docs/old" removes that row and everything below it, but not "docs/older", which
    // merely starts with the same text. Outer slashes are dropped, and case is ignored in matching
    // yet kept in the text.
    const Case cases[] = {
        {"docs/old", "docs/old", {"/docs", "docs/older", "docs/older/x"}},
        {"/docs/", "docs", {}},
        {"DOCS/OLD", "DOCS/OLD", {"/docs", "docs/older", "docs/older/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        exec("DELETE FROM files;");
        add(FileRow("", "docs"));
        add(FileRow("docs", "old"));
        add(FileRow("docs/old", "a"));
        add(FileRow("docs/old/sub", "b"));
        add(FileRow("docs", "older"));
        add(FileRow("docs/older", "x"));
        add(FileRow("docs", "old").folder(2));
        // The call rewrites its argument to the normalised form, so it gets a copy and the case
        // table stays as it is.
        std::string text = c.text;
        writer->deleteExcludeFolder(1, text);
        EXPECT_EQ(c.left, places());
        EXPECT_EQ(c.normalised, text);
        // Folder 2 holds the same place, which shows that the removal is bound to the folder id.
        EXPECT_EQ(std::vector<std::string>{"docs/old"}, places(2));
    }
}

TEST_F(SyncCacheWriterSideTablesTest, TopBetweenSlashesIsTopAndEmptyTextsOnlyLog) {
    add(FileRow("", "top"));
    add(FileRow("top", "a"));
    add(FileRow("", "topper"));
    std::string empty;
    writer->deleteExcludeFolder(1, empty);
    // Nothing remains once the slashes are stripped. Taken as a prefix, an empty path would cover
    // every row, so the call must remove none.
    std::string slashes = "//";
    writer->deleteExcludeFolder(1, slashes);
    EXPECT_EQ(3u, places().size());
    std::string top = "/top/";
    writer->deleteExcludeFolder(1, top);
    EXPECT_EQ(std::vector<std::string>{"/topper"}, places());
}

TEST_F(SyncCacheWriterSideTablesTest, AFailedRemovalIsRaised) {
    add(FileRow("", "docs"));
    // Aborts every delete on files, so both removal calls fail in SQLite while the row stays.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::string folder = "docs";
    EXPECT_THROW(writer->deleteExcludeFolder(1, folder), SyncCacheException);
    EXPECT_THROW(writer->deleteExcludeFile(1, "", "docs"), SyncCacheException);
    EXPECT_EQ(std::vector<std::string>{"/docs"}, places());
}

TEST_F(SyncCacheWriterSideTablesTest, ExcludedFilesReplaceOnEitherVersion) {
    writer->insertToExcludeFilesTable(1, FileGuid("g", 1), FileGuid("v", 1), "p", "a");
    // The GUID is new but the second version, v:1, is already held in folder 1, so "b" replaces
    // "a". The next insert repeats both values in folder 2 and replaces nothing.
    writer->insertToExcludeFilesTable(1, FileGuid("g", 2), FileGuid("v", 1), "p", "b");
    writer->insertToExcludeFilesTable(2, FileGuid("g", 2), FileGuid("v", 1), "p", "c");
    EXPECT_EQ((std::vector<std::string>{"1|2|b", "2|2|c"}),
              table("SELECT folder_id, guid_version, name FROM excludeFiles ORDER BY folder_id;"));
    // Folder 2 holds the same GUID, and its row must remain.
    writer->deleteFileFromExcludeTable(1, FileGuid("g", 2));
    EXPECT_EQ((std::vector<std::string>{"2|2|c"}),
              table("SELECT folder_id, guid_version, name FROM excludeFiles ORDER BY folder_id;"));
}

TEST_F(SyncCacheWriterSideTablesTest, PopulatePaths) {
    writer->insertToPopulatePaths(1, "a/b", FileGuid("d", 1));
    // Folder and path together form the key: the second insert for "a/b" replaces version 1 with
    // 2, while "c" is kept once for each folder.
    writer->insertToPopulatePaths(1, "a/b", FileGuid("d", 2));
    writer->insertToPopulatePaths(1, "c", FileGuid("d", 3));
    writer->insertToPopulatePaths(2, "c", FileGuid("d", 4));
    EXPECT_EQ((std::vector<std::string>{"1|a/b|2", "1|c|3", "2|c|4"}),
              table("SELECT folder_id, path, gvsn_version FROM populatePaths ORDER BY folder_id, path;"));
    writer->deleteFromPopulatePaths(1, "a/b");
    // Removes by folder alone, so "c" goes from folder 2 and stays in folder 1.
    writer->deleteFolderFromPopulatePaths(2);
    EXPECT_EQ((std::vector<std::string>{"1|c|3"}),
              table("SELECT folder_id, path, gvsn_version FROM populatePaths ORDER BY folder_id, path;"));
}

TEST_F(SyncCacheWriterSideTablesTest, PinnedFolders) {
    writer->insertToPinnedFolders(1, "Docs", true);
    // Pinning a path again overwrites its value, here from 1 to 0, without adding a row.
    writer->insertToPinnedFolders(1, "Docs", false);
    // Paths differing only in case are separate entries here, unlike in the exclusion of folders.
    writer->insertToPinnedFolders(1, "docs", true);
    writer->insertToPinnedFolders(2, "x", true);
    EXPECT_EQ((std::vector<std::string>{"1|Docs|0", "1|docs|1", "2|x|1"}),
              table("SELECT folder_id, path, pin FROM pinnedFolders ORDER BY folder_id, path;"));
    // The flag is up while a pin waits for the writer lock and has to be down again once the call
    // returns.
    EXPECT_FALSE(writer->getWaitOnLock());
    writer->deleteFromPinnedFolders(1, "Docs");
    writer->deleteFromPinnedFoldersByFolderId(2);
    EXPECT_EQ((std::vector<std::string>{"1|docs|1"}),
              table("SELECT folder_id, path, pin FROM pinnedFolders ORDER BY folder_id, path;"));
}

TEST_F(SyncCacheWriterSideTablesTest, AFailedPinClearsTheWaitFlag) {
    // The insert fails after the call has begun, so the flag must also be cleared on the way out
    // through the exception.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON pinnedFolders BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(writer->insertToPinnedFolders(1, "Docs", true), Exception);
    EXPECT_FALSE(writer->getWaitOnLock());
}

}  // namespace
