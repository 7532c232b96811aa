/*
 * Runs the folder cache against real directories: a root holding folders a and b, and a second
 * tree outside it holding x. The tests ask the cache for folders by relative path, the empty path
 * being the root, and check the outcome through ordinary paths. Files go in without a name at
 * first and are linked to one by descriptor once their bytes are written.
 */
#include "fileSync/TargetFolder.h"
#include "fileSync/TargetFolderCache.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    // Tells an absent file from an empty one, which would give an empty string.
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes text into a new unnamed file of folder and names it name; 0 or the errno.
int placeUnnamed(const TargetFolder& folder, const std::string& name, const std::string& text) {
    FILE* file = folder.createUnnamedFile();
    if (!file) return errno;
    // The flush moves the text from the stdio buffer to the descriptor, so a failed write shows
    // before the file gets a name.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
    // Naming works on the descriptor that file still owns, so the close has to come after it.
    const int error = written ? folder.nameUnnamed(fileno(file), name) : EIO;
    std::fclose(file);
    return error;
}

class TargetFolderCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, mkdir((mRoot / "a").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mRoot / "b").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mOutside / "x").c_str(), 0755));
    }
    TempDir mRoot;
    TempDir mOutside;
};

TEST_F(TargetFolderCacheTest, EachFileLandsInTheFolderAskedForWhateverCameBefore) {
    TargetFolderCache cache(mRoot.path());
    // Covers a repeat, a switch, a return to an earlier folder, the root, a nested folder that
    // SetUp does not make, and last the parent of the folder just used.
    const std::vector<std::string> folders = {"a", "a", "b", "a", "", "b/c", "b/c", "b"};
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_EQ(0, placeUnnamed(*cache.open(folders[i], true), name, name)) << folders[i];
        const std::string where = folders[i].empty() ? name : folders[i] + "/" + name;
        EXPECT_EQ(name, contentOf(mRoot / where)) << where;
    }
}

TEST_F(TargetFolderCacheTest, FilesOfOneFolderInARowShareOneOpenFolder) {
    TargetFolderCache cache(mRoot.path());
    const std::shared_ptr<const TargetFolder> first = cache.open("a", false);
    EXPECT_EQ(first, cache.open("a", false));
    // Holding first keeps its object alive, so the folder for b cannot sit at the same address and
    // pass for it.
    EXPECT_NE(first, cache.open("b", false));
}

TEST_F(TargetFolderCacheTest, AFolderHeldStaysUsableAfterTheCacheMovesOn) {
    TargetFolderCache cache(mRoot.path());
    const std::shared_ptr<const TargetFolder> held = cache.open("a", false);
    cache.open("b", false);
    cache.open("", false);
    ASSERT_EQ(0, placeUnnamed(*held, "late", "late"));
    EXPECT_EQ("late", contentOf(mRoot / "a/late"));
}

TEST_F(TargetFolderCacheTest, ALinkOnTheWayIsRefusedEvenAfterItsFolderWasOpen) {
    TargetFolderCache cache(mRoot.path());
    // Opening a first means that a/in is later tried below a folder the cache has already opened.
    cache.open("a", true);
    ASSERT_EQ(0, symlink(mOutside.path().c_str(), (mRoot / "out").c_str()));
    ASSERT_EQ(0, symlink((mOutside / "x").c_str(), (mRoot / "a/in").c_str()));
    // The link is the last part of the path in out and a/in, and a middle part in out/x and
    // a/in/new.
    for (const std::string rel : {"out", "out/x", "a/in", "a/in/new"})
        EXPECT_THROW(cache.open(rel, true), std::exception) << rel;
    struct stat info;
    // Following a/in would have made new inside x, outside the root; lstat failing shows that
    // nothing was made there.
    EXPECT_NE(0, lstat((mOutside / "x/new").c_str(), &info));
}

// A process without CAP_DAC_READ_SEARCH, as the agent run by a plain user,
// still names its files, the first and every later one. The first file is
// made before the capabilities go: newer kernels let a process link by
// descriptor a file it opened with the credentials it has now.
TEST_F(TargetFolderCacheTest, AProcessWithoutTheCapabilityToLinkByDescriptorStillNamesItsFiles) {
    // Dropped capabilities cannot be regained, so a child gives them up and the test process keeps
    // its own. The child leaves by _exit, which skips the destructors that belong to the parent's
    // run.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TargetFolderCache cache(mRoot.path());
        const std::shared_ptr<const TargetFolder> folder = cache.open("a", false);
        FILE* first = folder->createUnnamedFile();
        if (!first || std::fputs("one", first) < 0 || std::fflush(first) != 0) _exit(90);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the call takes two 32-bit halves of each capability set; zeros in both
        // clear them all.
        __user_cap_data_struct none[2] = {};
        if (syscall(SYS_capset, &header, none) != 0) _exit(91);
        if (folder->nameUnnamed(fileno(first), "one") != 0) _exit(92);
        std::fclose(first);
        // This file is both created and named after the capabilities are gone, unlike the first.
        if (placeUnnamed(*cache.open("a", false), "two", "two") != 0) _exit(93);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // A status of 90 to 93 tells which step in the child failed.
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("one", contentOf(mRoot / "a/one"));
    EXPECT_EQ("two", contentOf(mRoot / "a/two"));
}

}  // namespace
