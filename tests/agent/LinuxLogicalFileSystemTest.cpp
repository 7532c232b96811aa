/*
 * Checks that the storage folder is presented as the single share "root", that other mounted
 * volumes are offered as seeding targets, and that variables in paths resolve to home folders or
 * environment values. The fixture points the storage folder at a temporary one. A listener set
 * before start() records what is pushed at load and after a configuration commit, while the other
 * tests call the object directly. Path overrides and environment variables belong to the whole
 * process, so tests that change them put them back. The password database can't be swapped in a
 * running process, so one test starts itself again as a child.
 */
#include "agent/localBackup/LinuxLogicalFileSystem.h"

#include "libcloudBackup/logicalFS/LogicalFSListener.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Keeps the arguments of the latest update and counts the updates. The other two callbacks do
// nothing and leave the count alone.
class RecordingListener : public LogicalFSListener {
public:
    void updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList,
                                 bool flag) override {
        ++calls;
        lastVolumes = volumes;
        lastShares = shares;
        lastListSize = 0;
        // The list is counted by walking it to its end.
        for (auto it = shareList.begin(); !it.atEnd(); ++it) ++lastListSize;
        lastFlag = flag;
    }
    void updateBackupMaps(const VolumeMap&, const ShareMap&, DataSet) override {}
    std::vector<std::string> getConfiguredShares() override { return {}; }

    int calls = 0;
    VolumeMap lastVolumes;
    ShareMap lastShares;
    int lastListSize = 0;
    bool lastFlag = false;
};

class LinuxLogicalFileSystemTest : public agenttest::AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        // Set after the base set-up, so this value is the one that stands.
        Paths::setOverride(PathId::StorageDir, mTemp.path());
    }
};

TEST_F(LinuxLogicalFileSystemTest, RootIsTheStorageFolderAndTheListenerIsToldOncePerApply) {
    LinuxLogicalFileSystem fs(db);
    RecordingListener listener;
    // The listener must be in place before start(), or the update made while loading would be
    // missed.
    fs.setListener(&listener);
    start();
    // Loading may update more than once, so later counts are taken relative to this one.
    const int afterLoad = listener.calls;
    EXPECT_GE(afterLoad, 1);
    // The lookups below throw on a missing key, so the test stops here if the share isn't there.
    ASSERT_EQ(listener.lastShares.size(), 1u);
    EXPECT_EQ(listener.lastShares.at("root").mSharePath, mTemp.path());
    EXPECT_EQ(listener.lastShares.at("root").mVolumeName, mTemp.path());
    EXPECT_FALSE(listener.lastShares.at("root").mSimulated);
    EXPECT_EQ(listener.lastVolumes.at(mTemp.path()), mTemp.path());
    EXPECT_EQ(listener.lastListSize, 1);
    EXPECT_TRUE(listener.lastFlag);
    // Share names are found whatever their case, here as "ROOT" and in the map below as "Root".
    EXPECT_TRUE(fs.checkIfShareExist("ROOT"));
    EXPECT_FALSE(fs.checkIfShareExist("other"));

    // The setting has nothing to do with shares, yet its commit brings exactly one more update.
    ASSERT_TRUE(commitSet("/config/backup/suspended", DataSet(true)));
    EXPECT_EQ(listener.calls, afterLoad + 1);
    EXPECT_EQ(fs.maps()->shares.at("Root").mSharePath, mTemp.path());
}

TEST_F(LinuxLogicalFileSystemTest, SeedingTargetsAreTheOtherRealVolumes) {
    // The storage folder lies on "/data"; "/media/my usb" is written escaped.
    Paths::setOverride(PathId::StorageDir, "/data/storage");
    // Two of the seven lines remain. The root overlay, proc and tmpfs are no real volumes, /data
    // holds the storage folder itself, and the temporary folder is listed twice but must appear
    // once. \040 is how the mount table writes a space.
    mTemp.writeFile("mounts",
                    "overlay / overlay rw 0 0\n"
                    "proc /proc proc rw 0 0\n"
                    "tmpfs /run tmpfs rw 0 0\n"
                    "/dev/sda1 /data ext4 rw 0 0\n"
                    "/dev/sdb1 /media/my\\040usb vfat rw 0 0\n"
                    "/dev/sdc1 " + mTemp.path() + " ext4 rw 0 0\n"
                    "/dev/sdc1 " + mTemp.path() + " ext4 rw 0 0\n");
    Paths::setOverride(PathId::MountTable, mTemp / "mounts");
    LinuxLogicalFileSystem fs(db);
    const DataSet volumes = fs.getSeedingTargetVolumes();
    std::vector<std::string> names, paths;
    for (auto it = volumes.begin(); !it.atEnd(); ++it) {
        names.push_back((*it).get("name").value(""));
        paths.push_back((*it).get("path").value(""));
    }
    EXPECT_EQ((std::vector<std::string>{"/media/my usb", mTemp.path()}), names);
    EXPECT_EQ(names, paths);
    // Without this, later tests would go on using the made-up storage folder and a mount table
    // that is gone.
    Paths::clearOverrides();
}

TEST_F(LinuxLogicalFileSystemTest, VariablesResolveThroughUsersAndTheEnvironment) {
    LinuxLogicalFileSystem fs(db);
    // getpwuid() returns a buffer that later lookups may overwrite, so name and home are copied at
    // once.
    struct passwd* self = getpwuid(getuid());
    ASSERT_NE(self, nullptr);
    const std::string selfName = self->pw_name;
    const std::string selfHome = self->pw_dir;
    setenv("PRIMARYUSER", "/from/env", 1);
    setenv("ZOVRA_TEST_EMPTY", "", 1);
    setenv("ZOVRA_TEST_SET", "/set/value", 1);
    // With a user, $PRIMARYUSER is that user's home even though the environment has a value, and
    // an unknown user fails without falling back to it. Only an empty user name takes the
    // environment's value. Other variables ignore the user, an empty value counts as unset, and a
    // name without the $ never resolves.
    struct Case {
        std::string variable;
        std::string user;
        bool resolves;
        std::string value;
    } cases[] = {
        {"$PRIMARYUSER", selfName, true, selfHome},
        {"$PRIMARYUSER", "no-such-user-zovra", false, ""},
        {"$PRIMARYUSER", "", true, "/from/env"},
        {"PRIMARYUSER", selfName, false, ""},
        {"$ZOVRA_TEST_EMPTY", "", false, ""},
        {"$ZOVRA_TEST_UNSET_X", "", false, ""},
        {"$ZOVRA_TEST_SET", selfName, true, "/set/value"},
        {"", "", false, ""},
    };
    for (const Case& c : cases) {
        // The entry already there shows that a result is appended, and that a failure leaves the
        // list as it was.
        std::vector<std::string> values{"kept"};
        EXPECT_EQ(fs.resolveEnvVariable(c.variable, values, c.user, false), c.resolves) << c.variable << c.user;
        std::vector<std::string> expected{"kept"};
        if (c.resolves) expected.push_back(c.value);
        EXPECT_EQ(values, expected) << c.variable << " " << c.user;
    }
    unsetenv("PRIMARYUSER");
    unsetenv("ZOVRA_TEST_EMPTY");
    unsetenv("ZOVRA_TEST_SET");
}

// "$PRIMARYUSER" of a user the test invents: this test runs itself again
// with nss_wrapper's password file, and the copy makes the checks.
TEST_F(LinuxLogicalFileSystemTest, PrimaryUserHomeComesFromThePasswordDatabase) {
    const char* passwd = std::getenv("NSS_WRAPPER_PASSWD");
    // The marker is needed too: the password file variable alone could come from a run already
    // under nss_wrapper.
    if (!passwd || !std::getenv("ZOVRA_LOGICALFS_NSS_RUN")) {
        if (!agenttest::useNssWrapper()) GTEST_SKIP() << "nss_wrapper is missing or cannot run under the sanitizers";
        mTemp.writeFile("passwd", "carol:x:5001:5001:Carol:/srv/homes/carol:/bin/sh\n");
        mTemp.writeFile("group", "carol:x:5001:\n");
        ChildProcess::Launch launch;
        // The filter limits the child to this one test. The wrapper has to be set for a new
        // process because the loader reads LD_PRELOAD only at its start.
        launch.argv = {"/proc/self/exe",
                       "--gtest_filter=LinuxLogicalFileSystemTest.PrimaryUserHomeComesFromThePasswordDatabase"};
        launch.setEnv = {{"LD_PRELOAD", agenttest::kNssWrapper},
                         {"NSS_WRAPPER_PASSWD", mTemp / "passwd"},
                         {"NSS_WRAPPER_GROUP", mTemp / "group"},
                         {"ZOVRA_LOGICALFS_NSS_RUN", "1"}};
        launch.outputFile = mTemp / "run.txt";
        ChildProcess run(launch);
        EXPECT_EQ(run.waitExit(120000), 0) << mTemp.readFile("run.txt");
        // Exit code 0 isn't enough, as a child that skipped the test would also return it.
        EXPECT_NE(mTemp.readFile("run.txt").find("[  PASSED  ] 1 test"), std::string::npos)
            << mTemp.readFile("run.txt");
        return;
    }
    LinuxLogicalFileSystem fs(db);
    // Set to a value unlike carol's home, so each result shows where it came from.
    setenv("PRIMARYUSER", "/from/env", 1);
    struct Case {
        const char* user;
        bool resolves;
        const char* home;
    } cases[] = {
        {"carol", true, "/srv/homes/carol"},
        {"dave", false, ""},
        {"", true, "/from/env"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> values;
        EXPECT_EQ(fs.resolveEnvVariable("$PRIMARYUSER", values, c.user, false), c.resolves) << c.user;
        EXPECT_EQ(values, c.resolves ? std::vector<std::string>{c.home} : std::vector<std::string>{}) << c.user;
    }
    unsetenv("PRIMARYUSER");
}

TEST_F(LinuxLogicalFileSystemTest, PathsArePhysicalAlready) {
    LinuxLogicalFileSystem fs(db);
    std::string full, volume, path;
    // The path comes back unchanged, whether or not such a share exists, and the volume is the
    // root.
    EXPECT_TRUE(fs.getShareFullPathAndVol("any/share", full, volume));
    EXPECT_EQ(full, "any/share");
    EXPECT_EQ(volume, "/");
    EXPECT_TRUE(fs.getPhysicalPathToShare("x", path));
    EXPECT_EQ(path, "x");
    EXPECT_TRUE(fs.isShareRootExists());
    // With no volumes to choose from, the answer is the storage folder.
    EXPECT_EQ(fs.getMaxFreeSpaceVolume({}), mTemp.path());
    EXPECT_STREQ(fs.name(), "LinuxLogicalFileSystem");
}

}  // namespace
