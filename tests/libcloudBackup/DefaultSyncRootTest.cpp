// The sync root a device gets when none is configured: the per-user data
// root's "/Users/<user>/Cumulo", the paths table's root, or the session
// user's home + "/Cumulo"; nothing without a user or a home that is there.
#include "libcloudBackup/syncEngine/DefaultSyncRoot.h"

#include "common/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

class DefaultSyncRootTest : public ::testing::Test {
protected:
    void TearDown() override { Paths::clearOverrides(); }
};

TEST_F(DefaultSyncRootTest, TheRootFollowsTheUserRootTheTableAndTheHome) {
    std::string rootHome;
    ASSERT_TRUE(DefaultSyncRoot::homeOf("root", rootHome));
    const struct {
        const char* userRoot;
        const char* user;
        const char* table;
        std::string expected;
    } cases[] = {
        {"", "", "", ""},
        {"/cache", "", "", ""},
        {"", "", "/data/Sync", ""},
        {"/cache", "alice", "", "/Users/alice/Cumulo"},
        {"/cache", "alice", "/data/Sync", "/Users/alice/Cumulo"},
        {"", "alice", "/data/Sync", "/data/Sync"},
        {"", "root", "", rootHome + "/Cumulo"},
        {"", "no-such-user-of-zovra", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("userRoot=") + c.userRoot + " user=" + c.user + " table=" + c.table);
        Paths::setOverride(PathId::SyncRoot, c.table);
        EXPECT_EQ(DefaultSyncRoot::forSessionUser(c.userRoot, c.user), c.expected);
    }
}

// A system user's home that is not there ("/nonexistent") gets no root, so
// nothing is made in its place.
TEST_F(DefaultSyncRootTest, AHomeThatIsNotThereGivesNoRoot) {
    std::string home;
    if (!DefaultSyncRoot::homeOf("nobody", home) || home != "/nonexistent" || ::access(home.c_str(), F_OK) == 0)
        GTEST_SKIP() << "no user nobody whose home /nonexistent is missing here";
    Paths::setOverride(PathId::SyncRoot, "");
    EXPECT_EQ(DefaultSyncRoot::forSessionUser("", "nobody"), "");
}

}  // namespace
