// The watch for missing folder roots on the platform's own events: a root
// made again or moved back, also below folders that were gone with it, is
// told; anything else made beside it is not.
#include "libcloudBackup/syncEngine/RootReturnWatch.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

// Events are queued by the call that caused them: once it returned, they
// wait; the bound is only against a watch that never tells.
bool eventsWait(const RootReturnWatch& watch, int ms) {
    pollfd ready{watch.descriptor(), POLLIN, 0};
    return ::poll(&ready, 1, ms) == 1;
}

class RootReturnWatchTest : public ::testing::Test {
protected:
    TempDir temp;
    std::unique_ptr<RootReturnWatch> watch = RootReturnWatch::create();
    const std::string sync = temp / "Sync";
    const std::string root = temp / "Sync/Docs";
};

TEST_F(RootReturnWatchTest, ARootBackInItsFolderIsTold) {
    ASSERT_GE(watch->descriptor(), 0);
    ASSERT_EQ(0, ::mkdir(sync.c_str(), 0700));
    const std::string away = temp / "Docs-away";
    ASSERT_EQ(0, ::mkdir(away.c_str(), 0700));
    const struct {
        const char* what;
        std::function<void()> comeBack;
    } cases[] = {
        {"made again", [&] { ASSERT_EQ(0, ::mkdir(root.c_str(), 0700)); }},
        {"moved back", [&] { ASSERT_EQ(0, ::rename(away.c_str(), root.c_str())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(watch->watch({root}));
        // Neither another name nor a file below the folder is the root.
        ASSERT_EQ(0, ::mkdir((sync + "/Other").c_str(), 0700));
        std::ofstream(sync + "/Docs.txt") << "not the root\n";
        EXPECT_FALSE(eventsWait(*watch, 0) && watch->takeEvents());
        c.comeBack();
        ASSERT_TRUE(eventsWait(*watch, 10000));
        EXPECT_TRUE(watch->takeEvents());
        EXPECT_TRUE(watch->watch({root})) << "there now";
        ASSERT_EQ(0, ::rename(root.c_str(), away.c_str()));
        ASSERT_EQ(0, ::rmdir((sync + "/Other").c_str()));
        ASSERT_EQ(0, ::unlink((sync + "/Docs.txt").c_str()));
    }
}

// The whole sync root went with the folder: the folder above it that is
// left is watched, and each step down is told until the root is there.
TEST_F(RootReturnWatchTest, ARootGoneWithTheFoldersAboveItIsFollowedDown) {
    ASSERT_FALSE(watch->watch({root}));
    ASSERT_EQ(0, ::mkdir(sync.c_str(), 0700));
    ASSERT_TRUE(eventsWait(*watch, 10000));
    EXPECT_TRUE(watch->takeEvents());
    ASSERT_FALSE(watch->watch({root}));
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
    ASSERT_TRUE(eventsWait(*watch, 10000));
    EXPECT_TRUE(watch->takeEvents());
    EXPECT_TRUE(watch->watch({root}));
}

// The folder watched went itself: the roots want watching anew from the
// folder above; the watches given up tell nothing afterwards.
TEST_F(RootReturnWatchTest, AWatchedFolderGoneAsksForWatchingAnew) {
    ASSERT_EQ(0, ::mkdir(sync.c_str(), 0700));
    ASSERT_FALSE(watch->watch({root}));
    ASSERT_EQ(0, ::rmdir(sync.c_str()));
    ASSERT_TRUE(eventsWait(*watch, 10000));
    EXPECT_TRUE(watch->takeEvents());
    ASSERT_FALSE(watch->watch({root}));
    EXPECT_FALSE(eventsWait(*watch, 0) && watch->takeEvents());
    ASSERT_FALSE(watch->watch({}));
    ASSERT_EQ(0, ::mkdir(sync.c_str(), 0700));
    EXPECT_FALSE(eventsWait(*watch, 0) && watch->takeEvents()) << "no longer watched";
}

}  // namespace
