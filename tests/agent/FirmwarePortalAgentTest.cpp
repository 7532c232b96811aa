// "update" of DevSoftwareUpdates through the built zovra-agent signed in to
// the test portal: the portal is asked once, on the device's own path.
#include "tests/agent/PortalAgentFixture.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"

#include "common/AAPITypes.h"
#include "db/NASSession.h"

#include <gtest/gtest.h>

namespace {

using agenttest::apiGet;
using agenttest::eventually;
using datasettest::text;

class FirmwarePortalTest : public PortalAgentFixture {};

TEST_F(FirmwarePortalTest, UpdateAsksThePortalOnTheDevicesPath) {
    TestPortal::Account carol;
    carol.user = "carol";
    carol.password = "carol password";
    carol.device = "carol-pc";
    carol.secret = "carol-secret";
    // The portal has to know the account before the sign-in below uses it.
    sPortal->account(carol);
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_EQ(200, agenttest::signIn(client, "carol", "carol password"));
    // Signing in returns before the portal connection is necessarily up, so the test waits for it;
    // the command has to reach the portal over that connection.
    ASSERT_TRUE(eventually([&] {
        return text(apiGet(client, "/status/services/ZovraPortal"), "connectionState") == "Connected";
    })) << agent->output();

    // The mark leaves out the requests that signing in caused, so only those following the command
    // are counted.
    const int since = sPortal->mark();
    AAPITestResponse answer;
    const std::string body = DataSet::toXML(NASSession::generateCmdDS("update", DataSet::NullDataSet, 1));
    ASSERT_TRUE(client.request(AAPI_POST, "/status/device/softwareUpdates", body, answer));
    EXPECT_EQ(200, answer.status) << answer.body;
    EXPECT_EQ(DataSet::NullDataSet, DataSet::fromXML(answer.body));

    const std::vector<JsonValue> asked =
        sPortal->waitFor({{"kind", "request"}, {"method", "POST"}, {"path", "/devices/carol-pc"}}, 1, 60, since);
    // This must be fatal, because asked[0] is read next.
    ASSERT_EQ(1u, asked.size());
    const DataSet command = DataSet::fromXML(asked[0]["body"].asString());
    // The local command "update" goes out under another name, in a POST whose path ends in the
    // account's device name.
    EXPECT_EQ("updateFirmwareNow", text(command, "name"));
    EXPECT_EQ("user-defined", text(command, "type"));
}

}  // namespace
