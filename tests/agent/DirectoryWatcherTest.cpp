/*
 * Runs a DirectoryWatcher on real temporary folders: each test starts one, changes files below it
 * and reads the outcome from waitForChanges. Subfolders count too, whether present at the start or
 * made while watching.
 */
#include "agent/reports/DirectoryWatcher.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

namespace {

// Limit for a notice that must come, wide enough for a loaded machine; waits expected to run out
// use 10 ms.
constexpr int kGenerousMs = 60000;

}  // namespace

TEST(DirectoryWatcherTest, ReportsChangesBelowTheFolderAndTimesOut) {
    TempDir dir;
    std::unique_ptr<DirectoryWatcher> watcher(DirectoryWatcher::createDirectoryWatcher(dir.path(), true));
    ASSERT_TRUE(watcher->startWatchDir());
    EXPECT_EQ(watcher->waitForChanges(10), DirectoryWatcher::TIMED_OUT);

    dir.writeFile("top.txt", "x");
    EXPECT_EQ(watcher->waitForChanges(kGenerousMs), DirectoryWatcher::CHANGED);
    EXPECT_TRUE(watcher->contWatchDir());

    ASSERT_EQ(mkdir((dir / "17").c_str(), 0777), 0);
    EXPECT_EQ(watcher->waitForChanges(kGenerousMs), DirectoryWatcher::CHANGED);
    EXPECT_EQ(watcher->waitForChanges(10), DirectoryWatcher::TIMED_OUT) << "one notice per burst read";

    // There is no second startWatchDir, so the running watcher must have taken in folder 17 by
    // itself when it appeared.
    dir.writeFile("17/copy.docx", "edited");
    EXPECT_EQ(watcher->waitForChanges(kGenerousMs), DirectoryWatcher::CHANGED) << "a per-file folder made later";
    EXPECT_TRUE(watcher->stopWatchDir());
    EXPECT_FALSE(watcher->contWatchDir());
}

TEST(DirectoryWatcherTest, FolderPresentAtTheStartIsWatched) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "5").c_str(), 0777), 0);
    std::unique_ptr<DirectoryWatcher> watcher(DirectoryWatcher::createDirectoryWatcher(dir.path(), true));
    ASSERT_TRUE(watcher->startWatchDir());
    dir.writeFile("5/a.txt", "x");
    EXPECT_EQ(watcher->waitForChanges(kGenerousMs), DirectoryWatcher::CHANGED);
}

TEST(DirectoryWatcherTest, AMissingFolderCannotBeWatched) {
    TempDir dir;
    std::unique_ptr<DirectoryWatcher> watcher(DirectoryWatcher::createDirectoryWatcher(dir / "none", true));
    EXPECT_FALSE(watcher->startWatchDir());
    // Only CHANGED is ruled out; a timeout or another result passes.
    EXPECT_NE(watcher->waitForChanges(10), DirectoryWatcher::CHANGED);
}
