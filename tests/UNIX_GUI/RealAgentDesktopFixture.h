#pragma once
// The desktop with the built zovra-agent on the test portal behind the
// tray: the agent started and answering its socket (signed in, when asked,
// as the tray's sign-in page does), the tray launched on that socket. The
// portal outlives the agent, which ends after the tray.
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "db/NASSession.h"
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <map>
#include <memory>
#include <string>

class RealAgentDesktopFixture : public TrayDesktopFixture {
protected:
    // Call under ASSERT_NO_FATAL_FAILURE: the agent answers on client once it returns.
    void startAgent(const std::map<std::string, std::string>& env = {}) {
        link = std::make_unique<AgentPortal>(portal);
        realAgent = std::make_unique<agenttest::AgentProcess>(agentDir);
        realAgent->usePortal(*link);
        realAgent->start({}, env);
        ASSERT_TRUE(realAgent->connect(client)) << realAgent->output();
    }
    void TearDown() override {
        TrayDesktopFixture::TearDown();
        realAgent.reset();
    }
    // Signs the agent in to account as the tray's sign-in page does, and
    // waits until it is connected with its backup service ready. Call under
    // ASSERT_NO_FATAL_FAILURE.
    void signInAsTheSignInPage(const TestPortal::Account& account) {
        portal.account(account);
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet(AgentPortal::kName));
        param.setAttribute("username", DataSet(account.user.c_str()));
        param.setAttribute("password", DataSet(account.password.c_str()));
        AAPITestResponse attached;
        ASSERT_TRUE(client.request(AAPI_POST, "/status/agent",
                                   DataSet::toXML(NASSession::generateCmdDS("attachServer", param, 1)), attached));
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("connected") == "Connected"; }))
            << realAgent->output() << report();
        ASSERT_TRUE(agenttest::eventually([&] { return reportValue("CloudBackupService") == "OK"; }))
            << realAgent->output() << report();
    }
    // The status report the tray reads.
    std::string report() {
        AAPITestResponse answer;
        client.request(AAPI_POST, "/status/uiStatusReport", FormatXml::formatUpdateCmd(), answer);
        return answer.body;
    }
    std::string reportValue(const std::string& name) {
        return datasettest::text(DataSet::fromXML(report()), name.c_str());
    }
    void startTrayOnTheAgent() {
        ChildProcess::Launch launch = trayLaunch();
        launch.setEnv["ZOVRA_API_SOCKET"] = realAgent->socketPath();
        tray = std::make_unique<ChildProcess>(launch);
    }

    TestPortal portal;
    std::unique_ptr<AgentPortal> link;
    TempDir agentDir;
    std::unique_ptr<agenttest::AgentProcess> realAgent;
    AAPITestClient client;
};
