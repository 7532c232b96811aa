/*
 * Exercises a table that maps a local file path to its server path, folder uid, eTag, last write
 * time and upload state, and keeps part of that in a .wyx file beside the local copy. Several
 * tests change one table and then load the folder into a second, empty one, so that whatever the
 * second knows must have come from disk. The others feed hand-written .wyx files, links and file
 * modes to the table and check what it refuses. The local copy has to be in place before a load,
 * since metadata that names a missing file is rejected.
 */
#include "agent/reports/FilesTable.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, the
// same as a file with no permission bits.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Because lstat does not follow links, a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The name is used for both the name and the end of href, and is not escaped, so it must hold no
// XML special characters.
std::string metadata(const std::string& name, const std::string& lastWrite = "5") {
    return "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"href\"><val>/Cloud/" + name +
           "</val></att><att id=\"parentUid\"><val>u1</val></att><att id=\"eTag\"><val>e1</val></att>"
           "<att id=\"lastWrite\"><val>" +
           lastWrite + "</val></att></obj>";
}

}  // namespace

class FilesTableTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The umask may take bits away from
    // 0777.
    void SetUp() override { ASSERT_EQ(mkdir(folder().c_str(), 0777), 0); }
    std::string folder() const { return mTemp / "7"; }

    TempDir mTemp;
    FilesTable table;
};

TEST_F(FilesTableTest, MetadataRoundTripKeepsEveryCharacter) {
    // The name mixes XML special characters, blanks and UTF-8 bytes, so a missing escape on
    // writing or a missing unescape on reading changes the text or breaks the document.
    const std::string name = "R&D <draft> \xC3\xA9t\xC3\xA9.docx";
    const std::string href = "/Cloud/R&D/<x>/\xC3\xA9t\xC3\xA9 \"q\".docx";
    ASSERT_TRUE(table.addEntry(name, folder(), href, "uid&<1>", "\"e&<1>\"", true));
    std::string path = folder() + "/" + name;
    // Without this copy the load into the second table would be refused.
    mTemp.writeFile("7/" + name, "copy");
    // The second table reads 1765000000 back, so this call has to update the .wyx file as well as
    // the entry in memory.
    table.setLastWrite(path, 1765000000);
    EXPECT_EQ(modeOf(folder() + "/.wyx"), 0644u);

    FilesTable restored;
    ASSERT_TRUE(restored.addEntryFromMetaDataFile(folder()));
    FilesTable::FileEntry entry = restored.getEntry(path);
    EXPECT_EQ(entry.serverFilePath, href);
    EXPECT_EQ(entry.folderUid, "uid&<1>");
    EXPECT_EQ(entry.eTag, "\"e&<1>\"");
    EXPECT_EQ(entry.lastWrite, 1765000000);
    EXPECT_FALSE(entry.isReadOnly) << "not kept in the metadata file";
    EXPECT_EQ(entry.numOfUploadTries, 0u);
}

TEST_F(FilesTableTest, MetadataThatCannotBeTrustedRebuildsNothing) {
    // Gives the "../outside" row a target that really exists, so that its refusal is due to the
    // name and not to a missing file.
    mTemp.writeFile("outside", "keep");
    const struct {
        const char* what;
        std::string wyx;  // empty: no metadata file
        bool copy;
        mode_t mode;
    } cases[] = {
        {"no metadata file", "", true, 0644},
        {"names a missing file", metadata("gone.txt"), false, 0644},
        {"name leaves the folder", metadata("../outside"), false, 0644},
        {"name with a slash", metadata("a/b"), false, 0644},
        {"name is a dot", metadata("."), false, 0644},
        {"not a document", "<obj><att id=", true, 0644},
        {"an attribute missing", "<obj><att id=\"name\"><val>f.txt</val></att></obj>", true, 0644},
        {"writable by others", metadata("f.txt"), true, 0666},
    };
    for (const auto& c : cases) {
        // The distance from the start of the array is the row's index, so each row has a folder of
        // its own and leaves nothing behind for the next.
        std::string dir = mTemp / (std::string("case-") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        // writeFile takes a path relative to the temp folder, so the folder's path and the slash
        // after it are cut off.
        if (c.copy) mTemp.writeFile(dir.substr(mTemp.path().size() + 1) + "/f.txt", "copy");
        if (!c.wyx.empty()) {
            mTemp.writeFile(dir.substr(mTemp.path().size() + 1) + "/.wyx", c.wyx);
            // The mode is set after writing because the umask could have removed the write bits
            // that the 0666 row depends on.
            ASSERT_EQ(chmod((dir + "/.wyx").c_str(), c.mode), 0);
        }
        EXPECT_FALSE(table.addEntryFromMetaDataFile(dir)) << c.what;
    }
    EXPECT_EQ(mTemp.readFile("outside"), "keep");
}

TEST_F(FilesTableTest, LinksAndForeignMetadataAreRefused) {
    mTemp.writeFile("elsewhere.txt", "secret");
    mTemp.writeFile("elsewhere.wyx", metadata("f.txt"));
    // The target exists and the metadata is well formed, which leaves the link as the one ground
    // for refusal.
    ASSERT_EQ(symlink((mTemp / "elsewhere.txt").c_str(), (folder() + "/f.txt").c_str()), 0);
    mTemp.writeFile("7/.wyx", metadata("f.txt"));
    EXPECT_FALSE(table.addEntryFromMetaDataFile(folder())) << "the copy is a link";

    ASSERT_EQ(unlink((folder() + "/f.txt").c_str()), 0);
    mTemp.writeFile("7/f.txt", "copy");
    ASSERT_EQ(unlink((folder() + "/.wyx").c_str()), 0);
    // Now the copy is a plain file and the metadata is the link, again to a file with good
    // content.
    ASSERT_EQ(symlink((mTemp / "elsewhere.wyx").c_str(), (folder() + "/.wyx").c_str()), 0);
    EXPECT_FALSE(table.addEntryFromMetaDataFile(folder())) << "the metadata file is a link";

    ASSERT_EQ(unlink((folder() + "/.wyx").c_str()), 0);
    // The same folder with two plain files is accepted, which shows that the refusals above hung
    // on the links.
    mTemp.writeFile("7/.wyx", metadata("f.txt"));
    EXPECT_TRUE(table.addEntryFromMetaDataFile(folder()));
    // The skip ends the test here and reports it as skipped, though the checks above have already
    // run.
    if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
    ASSERT_EQ(chown((folder() + "/.wyx").c_str(), 65534, 65534), 0);
    // A fresh table is needed, as the first one already holds this file from the successful load.
    FilesTable other;
    EXPECT_FALSE(other.addEntryFromMetaDataFile(folder())) << "another user's metadata file";
}

// A bad number does not stop the load. Leading digits count and the rest is dropped: "12abc" gives
// 12, while "abc" has none and gives 0.
TEST_F(FilesTableTest, LastWriteTextThatIsNotANumberGivesZero) {
    mTemp.writeFile("7/f.txt", "copy");
    const struct {
        const char* text;
        time_t lastWrite;
    } cases[] = {{"", 0}, {"abc", 0}, {"12abc", 12}, {"1765000000", 1765000000}};
    for (const auto& c : cases) {
        mTemp.writeFile("7/.wyx", metadata("f.txt", c.text));
        FilesTable restored;
        ASSERT_TRUE(restored.addEntryFromMetaDataFile(folder())) << c.text;
        EXPECT_EQ(restored.getEntry(folder() + "/f.txt").lastWrite, c.lastWrite) << c.text;
    }
}

TEST_F(FilesTableTest, SetFilePathMovesTheEntryAndTheFile) {
    ASSERT_TRUE(table.addEntry("Report.docx", folder(), "/Cloud/Docs/Report.docx", "u1", "e1", false));
    std::string oldPath = folder() + "/Report.docx";
    mTemp.writeFile("7/Report.docx", "edited");
    table.setLastWrite(oldPath, 10);
    table.setNumOfuploadTries(oldPath, 2);

    // An empty result means the name was refused, and the file must still be where it was.
    EXPECT_EQ(table.setFilePath(oldPath, "../escape.docx"), "");
    EXPECT_TRUE(exists(oldPath));

    std::string newPath = table.setFilePath(oldPath, "Report - Conflict.docx");
    ASSERT_EQ(newPath, folder() + "/Report - Conflict.docx");
    EXPECT_FALSE(table.isEntryExist(oldPath));
    EXPECT_FALSE(exists(oldPath));
    EXPECT_EQ(mTemp.readFile("7/Report - Conflict.docx"), "edited");
    FilesTable::FileEntry entry = table.getEntry(newPath);
    // The last part of the server path follows the new local name, while its folder /Cloud/Docs
    // stays.
    EXPECT_EQ(entry.serverFilePath, "/Cloud/Docs/Report - Conflict.docx");
    EXPECT_EQ(entry.lastWrite, 10);
    EXPECT_EQ(entry.numOfUploadTries, 2u);
    EXPECT_EQ(entry.fileTransfer, nullptr);

    // Loading finds the new path, so the rename must have rewritten the .wyx file too.
    FilesTable restored;
    ASSERT_TRUE(restored.addEntryFromMetaDataFile(folder()));
    EXPECT_TRUE(restored.isEntryExist(newPath));
}

TEST_F(FilesTableTest, DeleteEntryRemovesTheFolderAndAccessorsCreateEmptyEntries) {
    // Reading an unknown path is not neutral: it returns 0 and leaves an empty entry in the table,
    // as the next line shows, but writes nothing to disk.
    EXPECT_EQ(table.getLastWrite(mTemp / "8/none.txt"), 0);
    EXPECT_TRUE(table.isEntryExist(mTemp / "8/none.txt"));
    EXPECT_FALSE(exists(mTemp / "8/.wyx"));

    ASSERT_TRUE(table.addEntry("f.txt", folder(), "/f.txt", "u", "e", false));
    mTemp.writeFile("7/f.txt", "x");
    table.deleteEntry(folder() + "/f.txt");
    // The whole folder goes, metadata included, not just the file named in the call.
    EXPECT_FALSE(exists(folder()));
    EXPECT_FALSE(table.isEntryExist(folder() + "/f.txt"));
}

TEST_F(FilesTableTest, ReadOnlyFollowsTheFlagWithoutFollowingLinks) {
    mTemp.writeFile("7/f.txt", "x");
    table.setIsReadOnly(folder() + "/f.txt", true);
    EXPECT_EQ(modeOf(folder() + "/f.txt"), 0444u);
    table.setIsReadOnly(folder() + "/f.txt", false);
    EXPECT_EQ(modeOf(folder() + "/f.txt"), 0774u);

    mTemp.writeFile("target", "x");
    // 0600 differs from both modes the table sets, so a change made through the link would show.
    ASSERT_EQ(chmod((mTemp / "target").c_str(), 0600), 0);
    ASSERT_EQ(symlink((mTemp / "target").c_str(), (folder() + "/link").c_str()), 0);
    table.setIsReadOnly(folder() + "/link", true);
    EXPECT_EQ(modeOf(mTemp / "target"), 0600u);
}
