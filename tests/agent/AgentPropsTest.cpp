/*
 * Pins down the agent's version numbers, the properties it reports about itself, and the fixed
 * answers of a few helpers that do no real work here. Tests that need a system file point its
 * entry in the paths table at a TempDir, ask the AgentProps singleton, and clear the overrides
 * before they end, so that no later test reads through a path that belonged to this one.
 */
#include "agent/AgentProps.h"
#include "agent/AutoSharesApi.h"
#include "agent/SysHelper.h"
#include "libcloudBackup/portal/UsersHandler.h"
#include "agent/WYXFSHelper.h"
#include "common/AgentVersion.h"
#include "common/Paths.h"
#include "common/uuidString.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

TEST(AgentVersion, TextsAndPackedNumber) {
    EXPECT_STREQ(getVersionStr(), "6.0.687.2");
    EXPECT_STREQ(getShortVersionStr(), "6.0.687");
    EXPECT_STREQ(getMajorVersionStr(), "6.0");
    EXPECT_STREQ(getShellExtVersionStr(), "6.0.1.35.0");
    // Four 16-bit fields, highest first: 6, 0, 687 (0x02AF) and 2, the same numbers as in the text
    // 6.0.687.2.
    EXPECT_EQ(getVersion(), 0x0006000002AF0002ULL);
    // The same text each time: the buffers are formatted once.
    EXPECT_EQ(getVersionStr(), getVersionStr());
}

TEST(AgentVersion, PackedVersionsCompareAsNumbers) {
    const unsigned long long older = (6ULL << 48) | (0ULL << 32) | (686ULL << 16) | 99ULL;
    const unsigned long long newerBuild = (6ULL << 48) | (0ULL << 32) | (688ULL << 16);
    EXPECT_GT(getVersion(), older);
    EXPECT_LT(getVersion(), newerBuild);
}

TEST(AgentProps, TypeAndOsNameComeFromThePathsTable) {
    TempDir temp;
    temp.writeFile("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    Paths::setOverride(PathId::OsRelease, temp / "os-release");
    // Starts as the other type, so the check for a workstation passes only if the call really
    // wrote it.
    E_AgentType type = AGENT_TYPE_SERVER;
    std::string osName;
    std::vector<std::string> details;
    AgentProps::getInstance()->getAgentType(type, osName, details);
    Paths::clearOverrides();
    EXPECT_EQ(type, AGENT_TYPE_WORKSTATION);
    // Joined from NAME without its quotes, VERSION_ID, and the word size.
    EXPECT_EQ(osName, "Debian GNU/Linux 12 64 bit");
    EXPECT_TRUE(details.empty());
    EXPECT_EQ(AgentProps::getInstance(), AgentProps::getInstance());
}

TEST(AgentProps, CapabilityFlagsOfThisPlatform) {
    const AgentProps* props = AgentProps::getInstance();
    EXPECT_TRUE(props->mSupportShell);
    for (bool flag : {props->mSupportBM, props->mSupportApps, props->mSupportOutlookPlugin,
                      props->mSupportEditOnline, props->mSupportSqlBackup,
                      props->mSupportCachingMode, props->mEighthFlag})
        EXPECT_FALSE(flag);
}

TEST(AgentProps, IdFileIsCreatedOnceAndKept) {
    TempDir temp;
    Paths::setOverride(PathId::OsIdFile, temp / "osid");
    const std::string first = AgentProps::getInstance()->getId();
    const std::string second = AgentProps::getInstance()->getId();
    EXPECT_TRUE(uuidString::isUUID(first.c_str())) << first;
    EXPECT_EQ(first, second);
    // Only the 36 characters of the UUID text are compared; the file may hold more after them,
    // such as a line end.
    EXPECT_EQ(temp.readFile("osid").substr(0, 36), first);

    // An id written by an earlier installation is taken as it is.
    temp.writeFile("osid", "0a1b2c3d-0000-4000-8000-00000000abcd\nrest\n");
    // Just the first line counts. The singleton has already returned another id above, so this
    // also shows that the file is read again on each call.
    EXPECT_EQ(AgentProps::getInstance()->getId(), "0a1b2c3d-0000-4000-8000-00000000abcd");
    Paths::clearOverrides();
}

TEST(AgentProps, IdPathThatIsAFolderGivesNoId) {
    TempDir temp;
    // A folder at this path can be neither read nor written as a file, so the id could not be
    // kept. The ASSERT stands before the override, so leaving early here leaves no override
    // behind.
    ASSERT_EQ(mkdir((temp / "osid").c_str(), 0755), 0);
    Paths::setOverride(PathId::OsIdFile, temp / "osid");
    EXPECT_EQ(AgentProps::getInstance()->getId(), "");
    Paths::clearOverrides();
}

TEST(WYXFSHelper, OneFolderAlwaysReady) {
    WYXFSHelper helper("/var/db/zovra/");
    // The volume name makes no difference, not even an empty one: each gets the folder given to
    // the constructor.
    for (const char* volume : {"", "Memory", "USB1"}) {
        std::string path;
        EXPECT_TRUE(helper.getVolumePath(volume, path, nullptr));
        EXPECT_EQ(path, "/var/db/zovra/");
    }
    EXPECT_EQ(helper.getReadyVolume(nullptr), "");
    EXPECT_TRUE(helper.isStorageInitialized());
    EXPECT_TRUE(helper.forcePersistentStorage());
}

TEST(InertCollaborators, AnswerNothing) {
    UsersHandler users;
    // Filled beforehand, so that a call that fails but still writes its output would show.
    std::string out = "untouched";
    tFirstUserRc rc = FIRST_USER_FAILED;
    EXPECT_FALSE(users.isFirstLogin(nullptr));
    EXPECT_FALSE(users.createFirstUser("u", "p", "x", out, rc));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(rc, FIRST_USER_FAILED);
    EXPECT_EQ(SysHelper().getTotalMemoryMB(), 0);
    std::string name = "kept";
    EXPECT_EQ(AutoSharesApi().createAutoShareApi(1, nullptr, name), "");
}
