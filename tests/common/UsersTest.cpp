/*
 * Checks user and group lookups against the system's own accounts, the limit on repeated login
 * attempts on a fake clock, and file access checks made for a session user. The access checks go
 * through one shared AuthZAccess instance whose client context persists between calls, so each
 * test sets the context before it checks and the fixture resets it afterwards.
 */
#include "common/Users.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/AuthZAccess.h"
#include "common/BadLogin.h"
#include "common/Uptime.h"
#include "tests/common/FsTestSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

namespace {

std::string currentUserName() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

}  // namespace

TEST(UsersTest, LookupsOfRootAndOfMissingNames) {
    posix_credentials_cxx creds;
    ASSERT_EQ(0, ZVGetCredsByName("root", creds));
    EXPECT_EQ(0u, creds.uid);
    EXPECT_EQ(0u, creds.gid);
    EXPECT_FALSE(creds.groups.empty());
    std::string name;
    ASSERT_EQ(0, ZVGetCredsByUID(0, creds, name));
    EXPECT_EQ("root", name);
    // A value no lookup here would give: it shows that a failed lookup leaves the output alone.
    unsigned uid = 4242;
    EXPECT_EQ(1, ZVUserNameToUID("no-such-user-h10", &uid));
    EXPECT_EQ(4242u, uid);
    EXPECT_EQ(1, ZVGetCredsByName("no-such-user-h10", creds));
    posix_credentials plain;
    ZVPosixCredentialsCXXtoC(creds, plain);
    EXPECT_EQ(static_cast<int32_t>(creds.groups.size()), plain.ngroups);
    // The C form points into the vector of creds instead of copying it, so it is usable only while
    // creds lives and its groups are not changed.
    EXPECT_EQ(creds.groups.data(), plain.groups);
}

TEST(UsersTest, GroupLookupIsExactUnlessAskedToIgnoreCase) {
    unsigned gid = 99;
    ASSERT_EQ(0, ZVGroupNameToGID("root", &gid));
    EXPECT_EQ(0u, gid);
    // Set back to a non-zero value, so that the 0 expected below must come from the lookup that
    // ignores case.
    gid = 99;
    EXPECT_EQ(1, ZVGroupNameToGID("ROOT", &gid));
    EXPECT_EQ(0, ZVGroupNameToGIDIgnoreCase("ROOT", &gid));
    EXPECT_EQ(0u, gid);
    EXPECT_EQ(1, ZVGroupNameToGIDIgnoreCase("no-such-group-h10", &gid));
}

TEST(BadLoginTest, ThreeAttemptsThenAWaitOf61SecondsAfterTheLastAllowed) {
    FakeClock clock;
    BadLogin tracker;
    time_t elapsed = 0;
    struct Step {
        time_t at;
        // The wait counts from the last allowed attempt, at 20: 80 is 60 seconds later and still
        // refused, 81 is 61 seconds later and allowed. The refused attempts at 30 and 80 do not
        // prolong it.
        bool allowed;
    } steps[] = {{0, true}, {10, true}, {20, true}, {30, false}, {80, false}, {81, true}};
    for (const Step& s : steps) {
        // The steps hold absolute times but the clock moves by differences, hence the running
        // elapsed.
        clock.advance(s.at - elapsed);
        elapsed = s.at;
        EXPECT_EQ(s.allowed, tracker.canLogin("alice")) << "at " << s.at;
    }
    EXPECT_TRUE(tracker.canLogin(""));
}

TEST(BadLoginTest, GoodLoginStartsANewCount) {
    FakeClock clock;
    BadLogin tracker;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tracker.canLogin("bob"));
    EXPECT_FALSE(tracker.canLogin("bob"));
    tracker.delGoodLogin("bob");
    EXPECT_TRUE(tracker.canLogin("bob"));
    for (int i = 0; i < 5; ++i) tracker.canLogin("");
    EXPECT_TRUE(tracker.canLogin("carol"));
}

// A flood of new keys within one minute: the table stays at its bound, a
// key that is held up stays held up, and once every key is held up a new
// one is refused rather than an old one forgotten.
TEST(BadLoginTest, AFloodOfKeysKeepsTheTableBoundedAndTheLockoutsHeld) {
    FakeClock clock;
    BadLogin tracker;
    // Three attempts are allowed and the fourth is refused, so this key is already held up when
    // the flood begins.
    for (int i = 0; i < 4; ++i) tracker.canLogin("admin@uid 1003");
    // Each of these names comes only once and so is never held up itself, which leaves entries
    // that can give way to new ones.
    for (int i = 0; i < 100000; ++i) tracker.canLogin("name" + std::to_string(i) + "@uid 1003");
    EXPECT_LE(tracker.size(), BadLogin::kMaxTracks);
    EXPECT_FALSE(tracker.canLogin("admin@uid 1003"));

    BadLogin full;
    // Three attempts use up a key's allowance, so every entry of the full table is held up and
    // none can make room for the newcomer's first attempt.
    for (size_t i = 0; i < BadLogin::kMaxTracks; ++i)
        for (int attempt = 0; attempt < 3; ++attempt) full.canLogin("held" + std::to_string(i));
    EXPECT_FALSE(full.canLogin("newcomer"));
    EXPECT_FALSE(full.canLogin("held0"));
    clock.advance(61);
    EXPECT_TRUE(full.canLogin("newcomer")) << "held keys age out as before";
}

class AuthZAccessTest : public ::testing::Test {
protected:
    // The instance outlives the fixture; without this a client name would carry over into later
    // tests.
    void TearDown() override { AuthZAccess::instance()->setAuthzClientContext(""); }
    bool check(const std::string& name, bool modify) {
        return AuthZAccess::instance()->checkAccessForCurrentUser(dir / name, modify, false);
    }
    TempDir dir;
};

TEST_F(AuthZAccessTest, TheAgentAloneUsesItsOwnRightsAndAnUnknownClientNone) {
    dir.writeFile("f", "x");
    AuthZAccess::instance()->setAuthzClientContext("");
    EXPECT_TRUE(check("f", false));
    EXPECT_TRUE(check("f", true));
    AuthZAccess::instance()->setAuthzClientContext("no-such-user-h10");
    EXPECT_FALSE(check("f", false));
    EXPECT_FALSE(check("f", true));
    AuthZAccess::instance()->setAuthzClientContext(currentUserName());
    EXPECT_TRUE(check("f", false));
    EXPECT_TRUE(check("f", true));
    EXPECT_FALSE(check("missing", false));
    // A file that does not exist can be modified in the sense of being created, so the directory's
    // permissions decide. Reading it has nothing to succeed on.
    EXPECT_TRUE(check("missing", true));
}

TEST_F(AuthZAccessTest, ChecksAsTheSessionUserNotAsRoot) {
    if (!fstest::isRoot()) GTEST_SKIP() << "taking another user's identity needs root";
    // Others may enter and list the directory but not write to it, which is why creating "new" as
    // nobody is refused below while "public" can be read.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    dir.writeFile("secret", "x");
    dir.writeFile("public", "x");
    ASSERT_EQ(0, chmod((dir / "secret").c_str(), 0600));
    ASSERT_EQ(0, chmod((dir / "public").c_str(), 0644));
    ASSERT_EQ(0, mkdir((dir / "open").c_str(), 0777));
    // mkdir's mode is reduced by the umask, so the write permission for others has to be set again
    // explicitly.
    ASSERT_EQ(0, chmod((dir / "open").c_str(), 0777));
    AuthZAccess::instance()->setAuthzClientContext("nobody");
    struct Case {
        const char* name;
        bool modify;
        bool allowed;
    } cases[] = {
        {"secret", false, false}, {"public", false, true},     {"public", true, false},
        {"new", true, false},     {"open/new", true, true},    {"open", false, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.allowed, check(c.name, c.modify)) << c.name;
    // The check left this thread's own identity intact.
    int fd = open((dir / "secret").c_str(), O_RDONLY);
    // The file is root's with mode 0600: the open would fail if the thread still ran as nobody.
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}
