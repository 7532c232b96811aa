#pragma once
// The desktop with the built zovra-agent on the test portal behind the
// tray: the agent started and answering its socket, the tray launched on
// that socket. The portal outlives the agent, which ends after the tray.
#include "tests/UNIX_GUI/TrayDesktop.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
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
