// The cloud backup module inside zovra-agent: built at start-up, answering
// its commands over the socket, and torn down with the agent.
#include "tests/support/AgentProcess.h"
#include "tests/support/Eventually.h"

#include "common/AAPITypes.h"

#include <gtest/gtest.h>

using agenttest::AgentProcess;
using agenttest::apiGet;

namespace {

TEST(CloudBackupAgent, StartBeforeTheBackupTaskExistsAnswersNothing) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    EXPECT_STREQ("NotConfigured", apiGet(client, "/proc/backup/status/id").value(""));
    AAPITestResponse response;
    ASSERT_TRUE(client.request(AAPI_POST, "/status/sync", "<obj><att id=\"name\"><val>start</val></att></obj>",
                               response));
    EXPECT_EQ(200, response.status) << response.body;
    EXPECT_EQ(DataSet::NullDataSet, DataSet::fromXML(response.body)) << response.body;
    EXPECT_TRUE(agenttest::eventually(
        [&] { return agent.output().find("Backup is not initialized") != std::string::npos; }, 60000))
        << agent.output();
    EXPECT_EQ(DataSet::NullDataSet, apiGet(client, "/status/sync/backupTaskId"));
    client.disconnect();
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace
