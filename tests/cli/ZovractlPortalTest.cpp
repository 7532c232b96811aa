// zovractl against the built zovra-agent with the test portal reached by
// name: the re-authentication timer (one too large refused), the sign-in
// with its attach, the status once connected and the sign-out; a sign-in
// piped in; a failed sign-in that leaves the device as it was; the
// replacement of an older computer, whose backup takes a folder; what the
// commands that need a sign-in say before it.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/cli/ZovractlSignInFirst.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using agenttest::apiGet;
using agenttest::eventually;
using datasettest::text;

class ZovractlPortalTest : public PortalAgentFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startAgent());
        TestPortal::Account alice;
        alice.user = "alice";
        alice.password = "alice password";
        alice.device = "alice-pc";
        alice.secret = "alice-secret";
        sPortal->account(alice);
    }
    ZovractlResult zovractl(const std::vector<std::string>& args) { return runZovractl(args, agent->socketPath()); }
    // zovractl's status once it says the agent is connected.
    ZovractlResult statusOnceConnected() {
        ZovractlResult status;
        EXPECT_TRUE(eventually([&] {
            status = zovractl({"status"});
            return status.out.rfind("Status             : Connected to ", 0) == 0;
        })) << status.out << status.err;
        return status;
    }
};

// The timers count in 32 bits: a larger time is refused with the reason,
// not stored to wrap into another time.
TEST_F(ZovractlPortalTest, ATimerTooLargeIsRefusedAndTheOldOneKept) {
    ASSERT_EQ(0, zovractl({"settings", "re-auth", "--timer", "600"}).exit);
    for (const char* seconds : {"2147483648", "99999999999999"}) {
        const ZovractlResult refused = zovractl({"settings", "re-auth", "--timer", seconds});
        EXPECT_NE(0, refused.exit) << seconds;
        EXPECT_EQ("", refused.out) << seconds;
        EXPECT_NE(std::string::npos, refused.err.find("is greater than the defined maximum 2147483647"))
            << seconds << ": " << refused.err;
        EXPECT_EQ("600", text(apiGet(client, "/config/cloudsync/timeouts"), "reAuthGeneralTimer")) << seconds;
    }
    const ZovractlResult largest = zovractl({"settings", "re-auth", "--timer", "2147483647"});
    EXPECT_EQ("OK\n", largest.out) << largest.err;
    EXPECT_EQ("2147483647", text(apiGet(client, "/config/cloudsync/timeouts"), "reAuthGeneralTimer"));
}

TEST_F(ZovractlPortalTest, SettingsSignInStatusAndSignOut) {
    const ZovractlResult timer = zovractl({"settings", "re-auth", "--timer", "600"});
    EXPECT_EQ("OK\n", timer.out) << timer.err;
    EXPECT_EQ(0, timer.exit);
    EXPECT_EQ("600", text(apiGet(client, "/config/cloudsync/timeouts"), "reAuthGeneralTimer"));

    const int since = sPortal->mark();
    const ZovractlResult signin = zovractl({"signin", "-u", "alice", "-p", "alice password", AgentPortal::kName});
    EXPECT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
    const std::vector<JsonValue> attach =
        sPortal->log({{"kind", "request"}, {"method", "POST"}, {"path", "/users/alice"}}, since);
    ASSERT_EQ(1u, attach.size());
    const DataSet sent = DataSet::fromXML(attach[0]["body"].asString());
    EXPECT_EQ("attachDevice", text(sent, "name"));
    EXPECT_EQ("alice password", text(sent, "param/password"));
    EXPECT_EQ("finished", text(apiGet(client, "/config/agent"), "setupWizardStatus"));

    const ZovractlResult status = statusOnceConnected();
    EXPECT_NE(std::string::npos, status.out.find("Username           : alice\n")) << status.out;
    // The account has no cloud folders service: no sync to call suspended.
    EXPECT_EQ(std::string::npos, status.out.find("[ sync suspended ]")) << status.out;
    EXPECT_EQ(0, status.exit);

    const ZovractlResult signout = zovractl({"signout"});
    EXPECT_EQ("Successfully signed out\n", signout.out) << signout.err;
    EXPECT_EQ(0, signout.exit);
    EXPECT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") != "Connected";
    })) << agent->output();
    // Signed out, the status names nobody, as on a fresh agent.
    const ZovractlResult after = zovractl({"status"});
    EXPECT_EQ("Status             : Connection parameters are not configured  \nUsername           : \n", after.out)
        << after.err;
    EXPECT_EQ(0, after.exit);
}

// A sign-in that the portal refuses leaves the device attached, connected
// and signed in with the login it had.
TEST_F(ZovractlPortalTest, FailedSignInLeavesTheDeviceSignedIn) {
    const ZovractlResult signin = zovractl({"signin", "-u", "alice", "-p", "alice password", AgentPortal::kName});
    ASSERT_EQ(0, signin.exit) << signin.out << signin.err << agent->output();
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
    const DataSet services = apiGet(client, "/config/services");
    ASSERT_EQ("alice-pc", text(services, "deviceName"));

    for (const char* user : {"alice", "mallory"}) {
        const int since = sPortal->mark();
        const ZovractlResult wrong = zovractl({"signin", "-u", user, "-p", "wrong password", AgentPortal::kName});
        EXPECT_EQ("", wrong.out) << user;
        EXPECT_NE(std::string::npos, wrong.err.find("(failed)\n")) << wrong.err;
        EXPECT_EQ(4, wrong.exit) << user;
        EXPECT_EQ(1u, sPortal->log({{"kind", "request"}, {"method", "POST"}, {"path", std::string("/users/") + user}},
                                   since)
                          .size())
            << user;

        const DataSet after = apiGet(client, "/config/services");
        EXPECT_EQ("alice-pc", text(after, "deviceName")) << user;
        EXPECT_EQ(text(services, "sharedSecret"), text(after, "sharedSecret")) << user;
        EXPECT_EQ("alice", text(apiGet(client, "/config/agent/serverLogin"), "username")) << user;
        EXPECT_EQ("Connected", text(apiGet(client, "/status/services/ZovraPortal"), "connectionState")) << user;
        const ZovractlResult status = zovractl({"status"});
        EXPECT_EQ(0u, status.out.rfind("Status             : Connected to ", 0)) << status.out;
        EXPECT_NE(std::string::npos, status.out.find("Username           : alice\n")) << status.out;
    }
}

// The user name and the password piped in: nothing echoes them, so each
// prompt's line is ended for the next prompt and the progress.
TEST_F(ZovractlPortalTest, ASignInPipedInShowsEachPromptOnALineOfItsOwn) {
    const ZovractlResult signin =
        runZovractl({"signin", AgentPortal::kName}, agent->socketPath(), "alice\nalice password\n");
    EXPECT_EQ(0, signin.exit) << signin.err << agent->output();
    EXPECT_EQ("", signin.out);
    EXPECT_EQ(0u, signin.err.rfind("Enter Username: \nEnter Password: \nConnecting to portal\n", 0)) << signin.err;
    EXPECT_EQ("alice", text(apiGet(client, "/config/agent/serverLogin"), "username"));
    const ZovractlResult status = statusOnceConnected();
    EXPECT_NE(std::string::npos, status.out.find("Username           : alice\n")) << status.out;
}

// Before a sign-in, the commands that need one fail with the reason on
// standard error and nothing on standard output.
TEST_F(ZovractlPortalTest, CommandsThatNeedASignInSaySo) {
    const std::string folder = temp / "folder";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    expectEveryCommandAsksForASignIn(agent->socketPath(), folder);
    const ZovractlResult status = zovractl({"status"});
    EXPECT_EQ("Status             : Connection parameters are not configured  \nUsername           : \n", status.out);
    EXPECT_EQ("", status.err);
    EXPECT_EQ(0, status.exit);
}

TEST_F(ZovractlPortalTest, ReplacementCandidatesAreListedAndTheChosenOneIsTakenOver) {
    TestPortal::Account frank;
    frank.user = "frank";
    frank.password = "frank password";
    frank.device = "frank-new";
    frank.secret = "frank-secret";
    frank.uid = 40;
    frank.devices = {JsonValue::Object{{"deviceName", "frank-old"}, {"deviceUID", 21}, {"hostname", "frank-box"}}};
    sPortal->account(frank);

    const ZovractlResult list =
        zovractl({"signin", "-u", "frank", "-p", "frank password", "--replacelist", AgentPortal::kName});
    EXPECT_EQ(0, list.exit) << list.out << list.err << agent->output();
    EXPECT_NE(std::string::npos, list.out.find(std::string("This device was not found on ") + AgentPortal::kName +
                                               ". The following replacement candidates were found:\n\n"
                                               "21\t[hostname: frank-box]\n\n"
                                               "Use the zovractl signin -r flag to select a replacement candidate\n"))
        << list.out;

    const int since = sPortal->mark();
    const ZovractlResult replace = zovractl({"signin", "-u", "frank", "-p", "frank password", "-r", "21", AgentPortal::kName});
    EXPECT_EQ(0, replace.exit) << replace.out << replace.err << agent->output();
    const std::vector<JsonValue> attach =
        sPortal->log({{"kind", "request"}, {"method", "POST"}, {"path", "/users/frank"}}, since);
    ASSERT_EQ(1u, attach.size());
    EXPECT_EQ("21", text(DataSet::fromXML(attach[0]["body"].asString()), "param/deviceToReplace"));
    // The agent signs in as the computer it replaced.
    const JsonValue login =
        sPortal->waitFor({{"kind", "request"}, {"path", "/devices/frank-old"}}, 1, 120, since).front();
    EXPECT_EQ(200, login["status"].asInt());

    // The wizard's backup set-up is skipped for a computer taken over; its
    // backup still takes a folder.
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();
    const std::string folder = agent->path("storage") + "/kept";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const ZovractlResult added = zovractl({"backup-add", "-f", folder});
    EXPECT_EQ("Added to the backup: " + folder + "\n", added.out) << added.err << agent->output();
    EXPECT_EQ("", added.err);
    EXPECT_EQ(0, added.exit);
    // Its node in the selection tree: the share "root" (the storage folder),
    // then the folder's name below it.
    DataSet node = apiGet(client, "/config/cloudbackup/backupPolicy/includeSets/All File Types/directoryTree");
    for (const std::string name : {"root", "kept"}) {
        ASSERT_TRUE(node != DataSet::NullDataSet) << "no node above " << name;
        const DataSet children = node.getAttributeNoThrow("children");
        node = DataSet::NullDataSet;
        for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it)
            if (text(*it, "name") == name) node = *it;
    }
    ASSERT_TRUE(node != DataSet::NullDataSet) << "no node for " << folder;
    EXPECT_TRUE(node.getAttributeNoThrow("isIncluded").boolValue());
}

}  // namespace
