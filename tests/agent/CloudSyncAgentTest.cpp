// The sync engine inside zovra-agent: built at start-up on the shipped
// schema, its commands answered over the local socket, its status node read,
// and gone again after SIGTERM.
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

using agenttest::AgentProcess;
using agenttest::apiGet;

namespace {

// POSTs a command without parameters; the answer's status and body.
std::pair<int, std::string> post(AAPITestClient& client, const std::string& uri, const std::string& name) {
    AAPITestResponse response;
    const std::string command = "<obj><att id=\"name\"><val>" + name + "</val></att></obj>";
    if (!client.request(AAPI_POST, uri, command, response)) return {-1, ""};
    return {response.status, response.body};
}

TEST(CloudSyncAgent, TheEngineAnswersOverTheSocketUntilTheAgentEnds) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start({}, {{"ZOVRA_SYNC_CACHE_ROOT", temp / "cache"}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    const DataSet proc = apiGet(client, "/proc/cloudsync");
    ASSERT_NE(proc, DataSet::NullDataSet) << agent.output();
    EXPECT_NE(proc.getAttributeNoThrow("serviceStatus"), DataSet::NullDataSet);
    EXPECT_NE(apiGet(client, "/proc/cloudsync/throughput"), DataSet::NullDataSet);

    // Answered by the engine: without it no listener has these commands.
    EXPECT_EQ(post(client, "/config/cloudsync", "deleteCloudSyncDB").first, 200) << agent.output();
    EXPECT_EQ(post(client, "/config/cloudsync", "getCloudSyncParams").first, 200) << agent.output();
    const auto refused = post(client, "/config/cloudsync", "showKnowledge");
    EXPECT_NE(refused.second.find("Internal Error - CloudSync got unexpected command showKnowledge"),
              std::string::npos)
        << refused.first << " " << refused.second;

    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0) << agent.output();
}

}  // namespace
