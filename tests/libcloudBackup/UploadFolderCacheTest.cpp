// The upload's open folder kept for the next file: whatever happened to the
// folder between two uploads, a file is read from where its path leads now,
// below the root and through no link, or not at all.
#include "libcloudBackup/syncTransfer/UploadFolderCache.h"

#include "common/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace {

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next step runs. An existing file is overwritten.
void write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// The file's content read through the open folder; "<none>" when it cannot be opened.
std::string readThrough(const TargetFolder& folder, const std::string& name) {
    // The file is opened by name through the folder object, not by its full path, so a folder that
    // has gone stale would show its old content here.
    FILE* file = folder.openForReading(name);
    if (!file) return "<none>";
    std::string out;
    char buffer[256];
    // fread returns 0 at the end of the file, which ends the loop. Only the n bytes just read are
    // appended, as the last piece is usually shorter than the buffer.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    std::fclose(file);
    return out;
}

TEST(UploadFolderCacheTest, TheNextFileOfTheSameFolderIsReadThroughTheFolderAlreadyOpen) {
    TempDir temp;
    ASSERT_EQ(0, ::mkdir((temp / "a").c_str(), 0755));
    write(temp / "a/f", "one");
    write(temp / "a/g", "two");
    UploadFolderCache cache;
    const TargetFolder& first = cache.open(temp.path(), "a");
    // Taken as a copy, because the second open() may change the object that first refers to.
    const std::string bound = first.boundPath();
    EXPECT_EQ("one", readThrough(first, "f"));
    const TargetFolder& next = cache.open(temp.path(), "a");
    // An equal bound path is the sign that the second open() reused the folder.
    EXPECT_EQ(bound, next.boundPath());
    EXPECT_EQ("two", readThrough(next, "g"));
}

// Each case: the tree root/p/a/f (and a tree "outside" with the same names),
// the folder opened for a first upload, a change, then the next upload's
// open: refused, or reading what the path names now.
TEST(UploadFolderCacheTest, AFolderChangedBetweenTwoUploadsIsNeverReadThroughTheStaleFolder) {
    const struct {
        const char* name;
        const char* dir;
        std::function<void(const std::string& root, const std::string& outside)> change;
        const char* expected;  // null: refused
    } cases[] = {
        {"renamed and another made in its place", "p/a",
         [](const std::string& root, const std::string&) {
             // The first folder lives on as p/old with "inside" in its file, so a stale folder
             // would read "inside" instead of "the new a".
             ASSERT_EQ(0, std::rename((root + "/p/a").c_str(), (root + "/p/old").c_str()));
             ASSERT_EQ(0, ::mkdir((root + "/p/a").c_str(), 0755));
             write(root + "/p/a/f", "the new a");
         },
         "the new a"},
        {"renamed away", "p/a",
         [](const std::string& root, const std::string&) {
             // A folder that is already open stays readable after a rename. The refusal must come
             // from the path, which now names nothing.
             ASSERT_EQ(0, std::rename((root + "/p/a").c_str(), (root + "/p/b").c_str()));
         },
         nullptr},
        {"moved out of the root", "p/a",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(0, std::rename((root + "/p/a").c_str(), (outside + "/moved").c_str()));
         },
         nullptr},
        {"replaced by a link to a folder outside", "p/a",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(0, std::rename((root + "/p/a").c_str(), (root + "/p/old").c_str()));
             // The link's target has a file f too, holding "outside", so following the link would
             // succeed and read the wrong file.
             ASSERT_EQ(0, ::symlink((outside + "/p/a").c_str(), (root + "/p/a").c_str()));
         },
         nullptr},
        {"moved out and linked back", "p/a",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(0, std::rename((root + "/p/a").c_str(), (outside + "/moved").c_str()));
             // The link leads to the very folder opened before, so a check that follows links and
             // compares only the folder's identity would accept it. It must be refused because the
             // path passes through a link.
             ASSERT_EQ(0, ::symlink((outside + "/moved").c_str(), (root + "/p/a").c_str()));
         },
         nullptr},
        {"a folder above it replaced by a link", "p/a",
         [](const std::string& root, const std::string& outside) {
             ASSERT_EQ(0, std::rename((root + "/p").c_str(), (outside + "/p-moved").c_str()));
             // Here the last level, a, is a real folder and the link sits one level higher, so
             // checking only the last part of the path would not be enough.
             ASSERT_EQ(0, ::symlink((outside + "/p-moved").c_str(), (root + "/p").c_str()));
         },
         nullptr},
        {"removed", "p/a",
         [](const std::string& root, const std::string&) {
             // rmdir removes only empty folders, so the file goes first.
             ASSERT_EQ(0, ::unlink((root + "/p/a/f").c_str()));
             ASSERT_EQ(0, ::rmdir((root + "/p/a").c_str()));
         },
         nullptr},
        {"the root itself replaced", "p/a",
         [](const std::string& root, const std::string&) {
             ASSERT_EQ(0, std::rename(root.c_str(), (root + "-old").c_str()));
             // The empty name creates the root itself, and parents come before children. A new
             // root at the same path is accepted and its content read, while the old tree still
             // says "inside" under its new name.
             for (const char* dir : {"", "/p", "/p/a"}) ASSERT_EQ(0, ::mkdir((root + dir).c_str(), 0755));
             write(root + "/p/a/f", "the new root");
         },
         "the new root"},
        {"the root's own file after the root was replaced", "",
         [](const std::string& root, const std::string&) {
             // The folder opened is the root itself, so there is no level below it whose change
             // could reveal the replacement.
             ASSERT_EQ(0, std::rename(root.c_str(), (root + "-old").c_str()));
             ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
             write(root + "/f", "the new root");
         },
         "the new root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and a new cache for each case keep renames and open folders from
        // carrying over.
        TempDir temp;
        const std::string root = temp / "root";
        const std::string outside = temp / "outside";
        for (const std::string& top : {root, outside}) {
            for (const char* dir : {"", "/p", "/p/a"}) ASSERT_EQ(0, ::mkdir((top + dir).c_str(), 0755));
            // Both trees have the same names and differ only in content, so the text read tells
            // which tree it came from.
            write(top + "/f", top == root ? "inside" : "outside");
            write(top + "/p/a/f", top == root ? "inside" : "outside");
        }
        UploadFolderCache cache;
        // This first open fills the cache before the change. Without it the second open would
        // start from nothing and prove nothing about stale folders.
        EXPECT_EQ("inside", readThrough(cache.open(root, c.dir), "f"));
        c.change(root, outside);
        // A null expectation needs its own branch: it stands for an exception and cannot be
        // compared as a string.
        if (c.expected) {
            EXPECT_EQ(c.expected, readThrough(cache.open(root, c.dir), "f"));
        } else {
            EXPECT_THROW(cache.open(root, c.dir), Exception);
        }
    }
}

// A sibling folder is opened below the levels kept, and the first folder
// again afterwards, each reading its own file.
TEST(UploadFolderCacheTest, FoldersTakenInTurnEachReadTheirOwnFiles) {
    TempDir temp;
    for (const char* dir : {"p", "p/a", "p/b", "q"}) ASSERT_EQ(0, ::mkdir((temp / dir).c_str(), 0755));
    // Each file holds the name of its own folder, so reading from the wrong folder gives the wrong
    // name.
    for (const char* dir : {"p/a", "p/b", "q", "p"}) write(temp / (std::string(dir) + "/f"), dir);
    UploadFolderCache cache;
    // The order moves between siblings (p/a, p/b), back again, to another branch (q), up to a
    // parent (p), down once more and finally to the root, so kept levels are both reused and
    // dropped.
    for (const char* dir : {"p/a", "p/b", "p/a", "q", "p", "p/b", ""}) {
        write(temp / "f", "");
        EXPECT_EQ(*dir ? dir : "", readThrough(cache.open(temp.path(), dir), "f")) << dir;
    }
}

}  // namespace
