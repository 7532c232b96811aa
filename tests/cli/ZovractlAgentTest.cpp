// zovractl against the built zovra-agent, for the commands whose agent side
// exists: the raw command, the debug level, the GUI access, the status and
// the cloud-sync mode.
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QString>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// Whether `ss` shows a listener on address:port within the time.
bool listensOn(const std::string& address, int port) {
    const std::string wanted = address + ":" + std::to_string(port) + " ";
    return agenttest::eventually([&] { return agenttest::shell("ss -ltnH").find(wanted) != std::string::npos; });
}

TEST(ZovractlAgentTest, HostNameStatusDebugLevelAndGuiAccess) {
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    agent.start();
    AAPITestClient ready;
    ASSERT_TRUE(agent.connect(ready)) << agent.output();
    ready.disconnect();

    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    const ZovractlResult hostname = runZovractl({"command", "show", "/config/device/hostname"}, agent.socketPath());
    // The agent keeps the name in capitals.
    EXPECT_EQ(QString(host).toUpper().toStdString() + "\n", hostname.out) << hostname.err;
    EXPECT_EQ(0, hostname.exit);

    // A fresh agent: no server type, the appliance link not configured.
    const ZovractlResult status = runZovractl({"status"}, agent.socketPath());
    EXPECT_EQ("Status             : Connection parameters are not configured  \nUsername           : \n", status.out)
        << status.err;
    EXPECT_EQ(0, status.exit);

    // Each setting shows the level it left in effect, as dbg alone then does.
    const struct {
        std::vector<std::string> levels;
        const char* out;
    } levels[] = {
        {{"0x3f"}, "Current Log Level: 0x3f\n"},
        {{"info", "backup"}, "Current Log Level: 0x807\n"},
        {{"error"}, "Current Log Level: 0x1\n"},
    };
    for (const auto& l : levels) {
        std::vector<std::string> args{"dbg"};
        args.insert(args.end(), l.levels.begin(), l.levels.end());
        const ZovractlResult set = runZovractl(args, agent.socketPath());
        EXPECT_EQ(l.out, set.out) << set.err;
        EXPECT_EQ(0, set.exit);
        const ZovractlResult shown = runZovractl({"dbg"}, agent.socketPath());
        EXPECT_EQ(l.out, shown.out) << shown.err;
        EXPECT_EQ(0, shown.exit);
    }

    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const ZovractlResult moved =
        runZovractl({"command", "set", "/config/agent/http/port", std::to_string(port)}, agent.socketPath());
    EXPECT_EQ(0, moved.exit) << moved.err;
    const ZovractlResult all = runZovractl({"gui-access", "--all"}, agent.socketPath());
    EXPECT_EQ("All users have access to GUI\n", all.out) << all.err;
    EXPECT_TRUE(listensOn("0.0.0.0", port)) << agenttest::shell("ss -ltnH");
    const ZovractlResult local = runZovractl({"gui-access", "--localhost"}, agent.socketPath());
    EXPECT_EQ("Only users on localhost have access to GUI\n", local.out) << local.err;
    EXPECT_TRUE(listensOn("127.0.0.1", port)) << agenttest::shell("ss -ltnH");

    EXPECT_EQ(0, agent.terminate());
}

TEST(ZovractlAgentTest, SyncModeCommands) {
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    agent.start();
    AAPITestClient ready;
    ASSERT_TRUE(agent.connect(ready)) << agent.output();
    ready.disconnect();

    const struct {
        const char* word;
        const char* out;
        const char* mode;
    } cases[] = {
        {"sync-suspend", "Cumulo sync is disabled.\n", "disabled\n"},
        {"sync-unsuspend", "Cumulo sync is enabled.\n", "enabled\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = runZovractl({c.word}, agent.socketPath());
        EXPECT_EQ(c.out, result.out) << result.err;
        EXPECT_EQ(0, result.exit);
        const ZovractlResult shown = runZovractl({"command", "show", "/config/cloudsync/mode"}, agent.socketPath());
        EXPECT_EQ(c.mode, shown.out) << shown.err;
    }

    EXPECT_EQ(0, agent.terminate());
}

// A process holding group zovra only as a supplementary group (as a service
// manager gives one, the group database naming no members) is admitted by
// the group it holds; one without it, let through a socket opened to all,
// is told by the agent who it admits, with exit status 4, never a broken
// pipe.
TEST(ZovractlAgentTest, TheAgentJudgesThePeersOwnGroupsAndSaysWhyItRefuses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run zovractl as other users";
    if (!agenttest::useNssWrapper() || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs libnss-wrapper and setpriv";
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    std::ofstream(agent.path("passwd")) << "root:x:0:0:root:/root:/bin/sh\nbob:x:4244:4244:bob:/:/bin/false\n";
    std::ofstream(agent.path("group")) << "root:x:0:\nzovra:x:4242:\nbob:x:4244:\n";
    agent.start();
    AAPITestClient ready;
    ASSERT_TRUE(agent.connect(ready)) << agent.output();
    ready.disconnect();
    // Other users reach the socket through the folders above it.
    for (std::string dir = agent.socketPath(); dir.size() > 1;) {
        dir = dir.substr(0, dir.rfind('/'));
        if (dir.empty() || dir.rfind(temp.path(), 0) != 0) break;
        ASSERT_EQ(0, chmod(dir.c_str(), 0755)) << dir;
    }
    const auto as = [&](const std::string& groups) {
        return runZovractl({"status"}, agent.socketPath(), "", "/",
                           {"setpriv", "--reuid=4244", "--regid=4244", groups});
    };
    const ZovractlResult member = as("--groups=" + std::to_string(agenttest::kZovraGid));
    EXPECT_EQ("Status             : Connection parameters are not configured  \nUsername           : \n", member.out)
        << member.err << agent.output();
    EXPECT_EQ(0, member.exit);

    ASSERT_EQ(0, chmod(agent.socketPath().c_str(), 0777));
    const ZovractlResult outsider = as("--clear-groups");
    EXPECT_EQ("", outsider.out);
    EXPECT_EQ("The agent refused this user: it admits only root and the members of group zovra (usermod -aG zovra "
              "USER, then log in again)\n",
              outsider.err);
    EXPECT_EQ(4, outsider.exit);
}

}  // namespace
