#pragma once
// A suite's test portal, and per test a zovra-agent that reaches it by name
// with a client connected to the agent's local socket.
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class PortalAgentFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sPortal = new TestPortal; }
    static void TearDownTestSuite() {
        delete sPortal;
        sPortal = nullptr;
    }
    void TearDown() override {
        agent.reset();
        link.reset();
    }
    // Starts the agent on the portal's name service (made here unless the
    // test set `link` up first) and connects the client; call under
    // ASSERT_NO_FATAL_FAILURE.
    void startAgent(const std::map<std::string, std::string>& env = {}) {
        if (!link) link = std::make_unique<AgentPortal>(*sPortal);
        agent = std::make_unique<agenttest::AgentProcess>(temp);
        agent->usePortal(*link);
        agent->useLauncher(launcher);
        agent->start({}, env);
        ASSERT_TRUE(agent->connect(client)) << agent->output();
    }

    inline static TestPortal* sPortal = nullptr;
    TempDir temp;
    std::unique_ptr<AgentPortal> link;
    std::unique_ptr<agenttest::AgentProcess> agent;
    // What the agent is started through (see AgentProcess::useLauncher).
    std::vector<std::string> launcher;
    AAPITestClient client;
};
