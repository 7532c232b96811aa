/*
 * Builds small zip archives with libarchive and unpacks them with unzipFile, checking contents,
 * times, entries that point outside the folder, and unreadable archives. unzipFile is given no
 * destination, so the fixture makes "out" the working directory and entry paths are resolved from
 * there. Failures are expected as an Exception whose what() is the description passed in, with the
 * cause in getFullText().
 */
#include "agent/UnzipFile.h"
#include "common/Exception.h"
#include "tests/support/TempDir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Two strings alone make a regular file. If both flags were set, writeZip would treat the entry as
// a link.
struct Entry {
    std::string path;
    std::string content;     // file data, or the target of a link
    bool isLink = false;
    bool isDir = false;
};

// Returns void because the ASSERT macros need it; a failed one leaves only this helper, and the
// calling test goes on.
void writeZip(const std::string& zipPath, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, zipPath.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        if (e.isLink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            archive_entry_set_perm(entry, 0777);
        } else if (e.isDir) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // Has to be set before the header is written, since libarchive takes no more data than
            // the size declared there.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        // A fixed time in the past, so a restored time can be told from the moment of unpacking.
        archive_entry_set_mtime(entry, 1500000000, 0);
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
        if (!e.isLink && !e.isDir)
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so even a dangling link left at the path counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Unpacks inside folder "out" of the temporary folder.
class UnzipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir((temp / "out").c_str(), 0755), 0);
        // A sibling of "out" that really exists, so an escaping write could not fail merely for
        // want of a folder.
        ASSERT_EQ(mkdir((temp / "outside").c_str(), 0755), 0);
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        // The working directory belongs to the whole process, so it is kept here for TearDown to
        // restore before temp is destroyed.
        mCwd = buffer;
        ASSERT_EQ(chdir((temp / "out").c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(mCwd.c_str()), 0); }

    TempDir temp;
    std::string mCwd;
};

}  // namespace

TEST_F(UnzipTest, UnpacksFilesAndFoldersWithTheirTimes) {
    // "admingui/common" has no entry of its own, so unpacking app.js must create that folder.
    writeZip(temp / "gui.zip", {{"admingui/", "", false, true},
                                {"admingui/main-agent.html", "<html>main</html>"},
                                {"admingui/common/app.js", "var x;"}});
    unzipFile(temp / "gui.zip", "Unpacking web files");
    EXPECT_EQ(temp.readFile("out/admingui/main-agent.html"), "<html>main</html>");
    EXPECT_EQ(temp.readFile("out/admingui/common/app.js"), "var x;");
    struct stat st;
    ASSERT_EQ(stat((temp / "out/admingui/main-agent.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
}

TEST_F(UnzipTest, EntriesLeavingTheFolderWriteNothingOutside) {
    const std::string absolute = temp / "outside/abs.txt";
    // In the last case the first entry plants a link to "outside" and the second writes through
    // it, so a name without ".." or a leading slash would still land there.
    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::string victim;
    } cases[] = {
        {"dot-dot", {{"../outside/evil.txt", "x"}}, temp / "outside/evil.txt"},
        {"absolute", {{absolute, "x"}}, absolute},
        {"through a link",
         {{"link", temp / "outside", true}, {"link/evil.txt", "x"}},
         temp / "outside/evil.txt"},
    };
    for (const auto& c : cases) {
        const std::string zip = temp / (std::string("bad-") + c.name + ".zip");
        writeZip(zip, c.entries);
        try {
            unzipFile(zip, "Unpacking web files");
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unpacking web files") << c.name;
            // Shows that the entry itself was refused, not that the archive failed to open.
            EXPECT_NE(e.getFullText().find("Failed starting file"), std::string::npos)
                << c.name << ": " << e.getFullText();
        }
        // Checked after the throw too, because an exception alone does not prove that nothing was
        // written first.
        EXPECT_FALSE(exists(c.victim)) << c.name;
    }
}

TEST_F(UnzipTest, DamagedOrMissingArchiveThrowsTheDescription) {
    // Starts with the signature of a zip entry, so only the bytes after it give the damage away.
    temp.writeFile("damaged.zip", "PK\x03\x04 this is not really a zip archive at all");
    for (const std::string& zip : {temp / "damaged.zip", temp / "missing.zip"}) {
        try {
            unzipFile(zip, "Unpacking web files");
            ADD_FAILURE() << zip;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unpacking web files");
            // rfind from position 0 can match only at the start, so this is a prefix test:
            // description, line break, then the failed step.
            EXPECT_EQ(e.getFullText().rfind("Unpacking web files\nFailed ", 0), 0u) << e.getFullText();
        }
    }
}
