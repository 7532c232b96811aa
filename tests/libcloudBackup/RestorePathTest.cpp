// Where restored rows land: the mapping onto a share and a path below the
// target, its refusals, and the anchor that keeps the target inside the share.
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/backupSets/RestorePath.h"
#include "common/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace {

struct MapCase {
    const char* root;
    const char* skip;
    const char* folder;
    const char* name;
    RestorePath::Result result;
    const char* share;
    const char* full;
};

TEST(RestorePathTest, RowsMapOntoTheShareAndThePathBelowTheTarget) {
    const std::string nul("a\0b", 3);
    const MapCase cases[] = {
        // In place: the share is the row's first folder.
        {"/", "", "Users/alice/docs", "a.txt", RestorePath::MAPPED, "Users", "alice/docs/a.txt"},
        // Into another folder: the row's share folder is replaced by it.
        {"Archive/old", "", "Users/alice/docs", "a.txt", RestorePath::MAPPED, "Archive", "old/alice/docs/a.txt"},
        // The skip path's components are not recreated.
        {"Archive/old", "/Users/alice", "Users/alice/docs", "a.txt", RestorePath::MAPPED, "Archive", "old/docs/a.txt"},
        {"Archive", "/Users/alice", "Users/alice/docs", "a.txt", RestorePath::MAPPED, "Archive", "docs/a.txt"},
        // Rows above the skip path's depth are passed over.
        {"Archive", "/Users/alice/docs/deeper", "Users/alice/docs", "a.txt", RestorePath::PASSED_OVER, "", ""},
        // A share's own row is the share's root.
        {"/", "", "", "Users", RestorePath::MAPPED, "Users", ""},
        {"root/restored", "", "root/docs", "f", RestorePath::MAPPED, "root", "restored/docs/f"},
        // Hostile rows: refused, never joined.
        {"/", "", "root/..", "x", RestorePath::REFUSED, "", ""},
        {"root/restored", "", "root/a/../../x", "f", RestorePath::REFUSED, "", ""},
        {"root/restored", "", "root", "..", RestorePath::REFUSED, "", ""},
        {"root/restored", "", "root", "a/b", RestorePath::REFUSED, "", ""},
        {"root/../../tmp", "", "root", "f", RestorePath::REFUSED, "", ""},
        {"root/restored", "/root/..", "root/a", "f", RestorePath::REFUSED, "", ""},
        // A leading separator only adds an empty component.
        {"root/restored", "", "/abs", "f", RestorePath::MAPPED, "root", "restored/f"},
    };
    for (const MapCase& c : cases) {
        RestorePath::Mapping mapping;
        const RestorePath::Result result = RestorePath::map(c.root, c.skip, c.folder, c.name, mapping);
        EXPECT_EQ(c.result, result) << c.root << " " << c.skip << " " << c.folder << " " << c.name;
        if (result != RestorePath::MAPPED) continue;
        EXPECT_EQ(c.share, mapping.share) << c.folder << " " << c.name;
        EXPECT_EQ(c.full, mapping.fullPath()) << c.folder << " " << c.name;
    }
    RestorePath::Mapping mapping;
    EXPECT_EQ(RestorePath::REFUSED, RestorePath::map("/", "", "root/" + nul, "f", mapping));
    EXPECT_EQ(RestorePath::REFUSED, RestorePath::map("/", "", "root", nul, mapping));
    EXPECT_FALSE(RestorePath::isSafe("/root/../../tmp"));
    EXPECT_TRUE(RestorePath::isSafe("/root/restored"));
}

class RestoreAnchorTest : public ::testing::Test {
protected:
    void SetUp() override {
        share = temp.path() + "/share";
        outside = temp.path() + "/outside";
        ASSERT_EQ(0, ::mkdir(share.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(outside.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((share + "/real").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("real", (share + "/inside").c_str()));
        ASSERT_EQ(0, ::symlink(outside.c_str(), (share + "/out").c_str()));
    }
    TempDir temp;
    std::string share;
    std::string outside;
};

TEST_F(RestoreAnchorTest, ATargetBelowALinkInsideTheShareResolvesThere) {
    RestoreAnchor anchor(share, "inside/restored");
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath((share + "/real").c_str(), resolved));
    EXPECT_EQ(resolved, anchor.base());
    EXPECT_EQ("restored", anchor.pending());
    RestorePath::Mapping mapping;
    mapping.rowPath = "docs/a";
    EXPECT_EQ("restored/docs/a", anchor.relative(mapping));
    EXPECT_NE(nullptr, anchor.openFolder("restored/docs"));
    struct stat info;
    EXPECT_EQ(0, ::stat((share + "/real/restored/docs").c_str(), &info));
}

TEST_F(RestoreAnchorTest, ATargetThatLeavesTheShareIsRefused) {
    EXPECT_THROW(RestoreAnchor(share, "out"), Exception);
    EXPECT_THROW(RestoreAnchor(share, "out/new/deeper"), Exception);
    EXPECT_THROW(RestoreAnchor(share, "../outside"), Exception);
    // A link made below the anchor is not followed either.
    RestoreAnchor anchor(share, "");
    EXPECT_THROW(anchor.openFolder("out/x"), Exception);
    struct stat info;
    EXPECT_NE(0, ::stat((outside + "/x").c_str(), &info));
}

// Run in a child that dropped root, as a restore by an ordinary user is.
int permissionsAsUser(const std::string& folder, const std::string& name, unsigned mode, unsigned uid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(90);
        TargetFolder target(folder, "", false);
        ::_exit(target.setPermissions(name, mode, uid, 65534) == 0 ? 0 : 91);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestorePermissionsTest, SetIdBitsStayOnlyWithTheirOwner) {
    TempDir temp;
    ASSERT_EQ(0, ::chmod(temp.path().c_str(), 0777));
    for (const char* name : {"owned", "foreign", "asRoot"}) {
        std::ofstream(temp.path() + "/" + name) << "x";
        ASSERT_EQ(0, ::chown((temp.path() + "/" + name).c_str(), 65534, 65534));
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    struct stat info;
    // The recorded owner is the restoring user: the bit stays.
    ASSERT_EQ(0, permissionsAsUser(temp.path(), "owned", 04755, 65534));
    ASSERT_EQ(0, ::stat((temp.path() + "/owned").c_str(), &info));
    EXPECT_EQ(04755u, info.st_mode & 07777);
    // Root's file restored by an ordinary user: the owner cannot be given
    // back, so neither is the bit.
    ASSERT_EQ(0, permissionsAsUser(temp.path(), "foreign", 04755, 0));
    ASSERT_EQ(0, ::stat((temp.path() + "/foreign").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    // Root gives the owner back, then the bit.
    TargetFolder folder(temp.path(), "", false);
    ASSERT_EQ(0, folder.setPermissions("asRoot", 06750, 0, 0));
    ASSERT_EQ(0, ::stat((temp.path() + "/asRoot").c_str(), &info));
    EXPECT_EQ(06750u, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
}

}  // namespace
