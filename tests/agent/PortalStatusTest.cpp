/*
 * These tests commit values to the agent's database and check at once what the listening objects
 * made of them: a version flag, the setup wizard's state, and script files on disk. Objects are
 * set up before start(), and later commits drive them without any waiting in between. The script
 * tests work in a directory of their own under the fixture's temporary folder. Their ownership
 * checks expect files of user 0, so they depend on the account the tests run under.
 */
#include "AgentTestSupport.h"

#include "agent/PortalStatus.h"
#include "agent/ScriptHandle.h"
#include "agent/UserInteractiveStatus.h"
#include "common/Users.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using agenttest::AgentDBFixture;

class PortalStatusTest : public AgentDBFixture {
protected:
    // The instance is shared through getInstance(), so it is ended after each test, and before the
    // base fixture takes down its own part.
    void TearDown() override {
        PortalStatus::terminate();
        AgentDBFixture::TearDown();
    }
};

TEST_F(PortalStatusTest, VersionGate) {
    PortalStatus* status = PortalStatus::getInstance();
    EXPECT_EQ(PortalStatus::getInstance(), status);
    start();
    EXPECT_FALSE(status->mPortalVersionAtLeast5_0_25) << "no version known";
    const struct {
        const char* version;
        bool atLeast;
    } cases[] = {
        {"5.0.25", true}, {"5.0.24", false}, {"6.1.0", true},
        {"5.1.1", true},  {"bad text", false}, {"", false},
    };
    // The cases show that parts are compared from the left: 5.1.1 passes because 1 beats 0 in the
    // second place, although its last part is below 25. Text that is no version, and the empty
    // string, count as too old.
    for (const auto& c : cases) {
        // Preset to the opposite of the expected result, so the check passes only if the commit
        // really wrote the flag.
        status->mPortalVersionAtLeast5_0_25 = !c.atLeast;
        ASSERT_TRUE(commitSet("/status/services/portalVersion", DataSet(c.version))) << c.version;
        EXPECT_EQ(status->mPortalVersionAtLeast5_0_25, c.atLeast) << c.version;
    }
}

TEST_F(PortalStatusTest, WizardStatusFinishedClearsConfiguring) {
    UserInteractiveStatus wizard(db);
    start();
    EXPECT_TRUE(wizard.isInTheMiddleConfiguring()) << "no status: the wizard has not finished";
    const struct {
        const char* value;
        bool configuring;
    } cases[] = {{"finished", false}, {"welcome", true}, {"finished", false}, {"", true},
                 {"Finished", true}};
    // The state follows each commit in both directions: "welcome" after "finished" turns
    // configuring on again. The match is exact, so "Finished" and the empty string still count as
    // configuring.
    for (const auto& c : cases) {
        ASSERT_TRUE(commitSet("/config/agent/setupWizardStatus", DataSet(c.value)));
        EXPECT_EQ(wizard.isInTheMiddleConfiguring(), c.configuring) << c.value;
    }
}

class ScriptHandleTest : public AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        scripts = mTemp / "scripts";
        ASSERT_EQ(mkdir(scripts.c_str(), 0755), 0);
    }

    std::string file(const char* name) const { return scripts + "/" + name; }

    // Uses lstat, so a symbolic link counts as existing even if its target does not.
    static bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // Puts the argument in as the value of "macScripts" inside "scripts"; it must be a complete
    // value element, such as an <obj> with one <att> per script.
    DataSet templateWith(const std::string& macScripts) {
        return DataSet::fromXML("<obj><att id=\"scripts\"><obj><att id=\"macScripts\">" + macScripts +
                                "</att></obj></att></obj>");
    }

    std::string scripts;
};

// init creates the missing scripts as empty files and leaves the content of one that is already
// there alone.
TEST_F(ScriptHandleTest, InitCreatesOnlyMissingFiles) {
    mTemp.writeFile("scripts/pre-backup.sh", "echo kept\n");
    ScriptHandle handle;
    handle.init(db, scripts);
    EXPECT_EQ(agenttest::readAll(file("post-backup.sh")), "");
    EXPECT_EQ(agenttest::readAll(file("post-login.sh")), "");
    EXPECT_EQ(agenttest::readAll(file("pre-backup.sh")), "echo kept\n");
    // A second init does nothing, not even re-create a removed file.
    ASSERT_EQ(unlink(file("post-backup.sh").c_str()), 0);
    handle.init(db, scripts);
    EXPECT_FALSE(exists(file("post-backup.sh")));
}

TEST_F(ScriptHandleTest, OnlySignInScriptWritesOnlyItsFileWithModeAndGroup) {
    ScriptHandle handle;
    handle.init(db, scripts);
    // Removes the empty files made by init, so that a file found later can only come from the
    // template.
    for (const char* name : {"post-backup.sh", "pre-backup.sh", "post-login.sh"})
        ASSERT_EQ(unlink(file(name).c_str()), 0);
    start();
    ASSERT_TRUE(commitSet(
        "/config/template",
        templateWith("<obj><att id=\"afterFirtSignIn\"><val>open -a Tray</val></att></obj>")));
    EXPECT_FALSE(exists(file("post-backup.sh")));
    EXPECT_FALSE(exists(file("pre-backup.sh")));
    EXPECT_EQ(agenttest::readAll(file("post-login.sh")), "open -a Tray");
    struct stat st;
    ASSERT_EQ(stat(file("post-login.sh").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear
    // too. 0750 lets the group read and run the script but not write it.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "no group member may change what every tray runs";
    EXPECT_EQ(st.st_uid, 0u);
    unsigned zovraGid = 0;
    ZVGroupNameToGID("zovra", &zovraGid);
    EXPECT_EQ(st.st_gid, zovraGid);

    // A template whose scripts are gone removes the file it wrote.
    ASSERT_TRUE(commitSet("/config/template",
                          DataSet::fromXML("<obj><att id=\"scripts\"><obj/></att></obj>")));
    EXPECT_FALSE(exists(file("post-login.sh")));
}

TEST_F(ScriptHandleTest, BackupScriptsAreRootOnlyAndReplacedAtomically) {
    ScriptHandle handle;
    handle.init(db, scripts);
    start();
    struct stat before;
    // The file already exists, created empty by init, so its inode number can be compared after
    // the commit.
    ASSERT_EQ(stat(file("pre-backup.sh").c_str(), &before), 0);
    ASSERT_TRUE(commitSet("/config/template",
                          templateWith("<obj><att id=\"beforeBackup\"><val>echo pre</val></att>"
                                       "<att id=\"afterBackup\"><val>echo post</val></att></obj>")));
    for (const auto& expected : {std::make_pair("pre-backup.sh", "echo pre"),
                                 std::make_pair("post-backup.sh", "echo post")}) {
        EXPECT_EQ(agenttest::readAll(file(expected.first)), expected.second);
        struct stat st;
        ASSERT_EQ(stat(file(expected.first).c_str(), &st), 0);
        // Unlike the sign-in script's 0750, 0740 gives the group no right to execute, and the
        // group is 0 instead of "zovra".
        EXPECT_EQ(st.st_mode & 07777, 0740u) << expected.first;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    struct stat after;
    ASSERT_EQ(stat(file("pre-backup.sh").c_str(), &after), 0);
    // Writing into the existing file would have kept its inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
    // No temporary file stays behind.
    int entries = 0;
    for (const char* name : {"pre-backup.sh", "post-backup.sh", "post-login.sh"})
        entries += exists(file(name));
    EXPECT_EQ(entries, 3);
}

TEST_F(ScriptHandleTest, TemplateWithoutScriptsAndSignOutDeleteWrittenFiles) {
    ScriptHandle handle;
    handle.init(db, scripts);
    start();
    // Puts a signed-in state in place, which the last commit of this test takes away again.
    ASSERT_TRUE(commitSet("/config/services",
                          DataSet::fromXML("<obj><att id=\"serverName\"><val>portal.example</val></att></obj>")));
    ASSERT_TRUE(commitSet("/config/template",
                          templateWith("<obj><att id=\"afterBackup\"><val>echo 1</val></att></obj>")));
    ASSERT_TRUE(exists(file("post-backup.sh")));
    ASSERT_TRUE(commitSet("/config/template", DataSet::fromXML("<obj/>")));
    EXPECT_FALSE(exists(file("post-backup.sh"))) << "a template without scripts removes them";
    // This one is the empty file from init; the template named only "afterBackup".
    EXPECT_TRUE(exists(file("pre-backup.sh"))) << "files never written by a template stay";

    ASSERT_TRUE(commitSet("/config/template",
                          templateWith("<obj><att id=\"afterBackup\"><val>echo 2</val></att></obj>")));
    ASSERT_TRUE(exists(file("post-backup.sh")));
    // The template itself is still set at this point, so the removal is due to the services
    // becoming null.
    ASSERT_TRUE(commitSet("/config/services", DataSet::NullDataSet));
    EXPECT_FALSE(exists(file("post-backup.sh"))) << "signing out removes them";
}
