// BackupConn against the real zovra-agent, started as a child with every
// folder in a temporary folder.
#include "cli/BackupConn.h"
#include "cli/CXml.h"
#include "common/Paths.h"
#include "db/DataSet.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

namespace {

// The callback takes no argument, so the count is a global that the test sets back to 0 first.
std::atomic<int> gDisconnects{0};
void countDisconnect() { ++gDisconnects; }

bool tcpListening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

TEST(AgentExchangeTest, StatusAndLongValueOverOneConnection) {
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    agent.start();
    AAPITestClient ready;
    ASSERT_TRUE(agent.connect(ready)) << agent.output();
    // The web server's status appears once it listens.
    ASSERT_TRUE(agenttest::eventually(
        [&] { return agenttest::apiGet(ready, "/status/agent/httpServer") != DataSet::NullDataSet; }))
        << agent.output();
    ready.disconnect();

    Paths::setOverride(PathId::ApiSocket, agent.socketPath());
    gDisconnects = 0;
    {
        BackupConn conn(countDisconnect);
        std::string answer;
        ASSERT_EQ(0, conn.SendToBackService("", "/status/agent/httpServer", 0, &answer)) << answer;
        // A missing port attribute gives an empty string, which atoi turns into 0, so the next
        // check fails and prints the answer.
        const int port = std::atoi(CXml::FindAttVal(answer, "port").c_str());
        EXPECT_GT(port, 0) << answer;
        EXPECT_TRUE(tcpListening(port));

        // Three of each ten characters need escaping: seven plain ones plus &lt;, &amp; and &gt;
        // make 20, so the 70000 characters travel as about 140000 and must come back whole and
        // unescaped.
        std::string value(70000, ' ');
        for (size_t i = 0; i < value.size(); ++i) value[i] = "wizard-<&>"[i % 10];
        ASSERT_EQ(0, conn.SendToBackService(DataSet::toXML(DataSet(value.c_str())), "/config/agent/setupWizardStatus",
                                            1, &answer))
            << answer;
        ASSERT_EQ(0, conn.SendToBackService("", "/config/agent/setupWizardStatus", 0, &answer));
        EXPECT_EQ(value, DataSet::fromXML(answer).value());
        EXPECT_EQ(0, gDisconnects);
    }
    EXPECT_EQ(1, gDisconnects);
    // The setter names no connection, so the callback is taken back here instead of staying set
    // for later tests in the process.
    AAPIC_set_disconn_callback(nullptr);
    Paths::clearOverrides();
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace
