// The status commands of the built zovra-agent, over its local socket.
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/Eventually.h"

#include <string>
#include <vector>

namespace {

const char kReportPath[] = "/status/uiStatusReport";

// A failed request and any status other than 200 both come back as the null data set, so callers
// must test for it before reading members. The name goes into the XML unescaped, so pass plain
// command names.
DataSet exec(AAPITestClient& client, const std::string& name) {
    const std::string body = "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>" + name +
                             "</val></att></obj>";
    AAPITestResponse response;
    if (!client.request(3, kReportPath, body, response) || response.status != 200) return DataSet::NullDataSet;
    return DataSet::fromXML(response.body);
}

// Ids come out in the object's iteration order, so comparing two results checks the order of the
// members as well as which ones there are.
std::vector<std::string> keys(const DataSet& object) {
    std::vector<std::string> names;
    for (DataSet::Iterator it = object.begin(); !it.atEnd(); ++it) names.push_back(it.getId());
    return names;
}

TEST(StatusReportAgentTest, ReportStartupInfoAndServiceParams) {
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    const DataSet report = exec(client, "statusReport");
    ASSERT_NE(report, DataSet::NullDataSet) << agent.output();
    const DataSet golden =
        DataSet::fromXML(agenttest::readAll(sourcePath("tests/fixtures/statusreport/portal_not_attached.xml")));
    // Only the ids are held against the fixture; the values depend on the machine and the run. The
    // fixed count below still fails if the report and the fixture gain or lose a member together.
    EXPECT_EQ(keys(golden), keys(report));
    EXPECT_EQ(105u, keys(report).size());
    EXPECT_STREQ("6.0.687", report.get("serviceVersion").value());
    // The port is asked from the running agent, so the test assumes no number.
    EXPECT_STREQ(agenttest::apiGet(client, "/status/agent/httpServer/port").value(""),
                 report.get("httpSrvPort").value());
    EXPECT_STREQ(agenttest::apiGet(client, "/proc/agent/connection/state").value(""), report.get("connected").value());
    EXPECT_STREQ("NotAttached", report.get("connected").value());
    // No service list has been put yet, which reads as empty, not as a state.
    EXPECT_STREQ("", report.get("CloudBackupService").value());
    // What a fresh installation tells the tray: the product's name for its
    // texts, and a notice at the end of each backup.
    EXPECT_STREQ("Zovra", report.get("productName").value());
    EXPECT_STREQ("true", report.get("showNotifyOnEnd").value());

    const std::string services =
        "<list><obj><att id=\"serviceName\"><val>Cloud Backup</val></att>"
        "<att id=\"serviceState\"><val>OK</val></att></obj></list>";
    ASSERT_EQ(200, agenttest::apiPut(client, "/status/services/sla/subscribedServices", services));
    std::string state;
    // The report is built at most once per clock second, so one asked right after the put may
    // still hold the earlier state. The last state seen is kept outside the lambda for the failure
    // message.
    EXPECT_TRUE(agenttest::eventually([&] {
        state = exec(client, "statusReport").get("CloudBackupService").value();
        return state == "OK";
    })) << state;

    // Stored with a drive letter and a backslash; getStartupInfo must answer it as /c/Sync.
    ASSERT_EQ(200, agenttest::apiPut(client, "/config/agent/cloudSyncOpenFolderPath", "<val>C:\\Sync</val>"));
    const DataSet info = exec(client, "getStartupInfo");
    ASSERT_NE(info, DataSet::NullDataSet);
    EXPECT_STREQ("root", info.get("user").value());
    EXPECT_TRUE(info.get("isAdmin").boolValue());
    EXPECT_FALSE(info.get("signedIn").boolValue());
    EXPECT_STREQ("/c/Sync", info.get("cloudSyncOpenFolderPath").value());

    const DataSet params = exec(client, "getServiceParams");
    ASSERT_NE(params, DataSet::NullDataSet);
    EXPECT_STREQ("en", params.get("language").value());
    EXPECT_FALSE(params.get("supportFileVersionHistory").boolValue());

    client.disconnect();
    // The client lets go of its connection before the agent is told to stop, and the stop must
    // give 0.
    EXPECT_EQ(0, agent.terminate());
}

}  // namespace
