// A fixture for tests that run the user's backup scripts for real: a
// scripts folder in the test's temporary folder, the event log, and the
// child-exit signal routed to the process monitor the main loop polls.
#pragma once

#include "libagent/RSProcessMonitor.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace agenttest {

class StorageScriptsFixture : public AgentDBFixture {
protected:
    void SetUp() override {
        AgentDBFixture::SetUp();
        ASSERT_EQ(0, mkdir(scripts().c_str(), 0755));
        eventLog = std::make_unique<logtest::TestLogger>(LOG_SOURCE_AGENT, db->getSchema());
        monitor() = RSProcessMonitor::instance();
        struct sigaction act {};
        act.sa_handler = [](int) { monitor()->setPending(); };
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(0, sigaction(SIGCHLD, &act, &mOldChld));
        ServiceDispatcher::instance()->setAuxLoopFunction([] { monitor()->Poll(); });
    }
    // Derived fixtures drop what runs scripts before calling this.
    void TearDown() override {
        ServiceDispatcher::instance()->setAuxLoopFunction(nullptr);
        sigaction(SIGCHLD, &mOldChld, nullptr);
        eventLog.reset();
        AgentDBFixture::TearDown();
    }

    std::string scripts() const { return mTemp / "scripts"; }
    std::string file(const std::string& name) const { return scripts() + "/" + name; }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
    void script(const std::string& step, const std::string& body, mode_t mode = 0700) {
        const std::string path = file(step + ".sh");
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }

    std::unique_ptr<logtest::TestLogger> eventLog;

private:
    // The signal handler can reach only a static.
    static RSProcessMonitor*& monitor() {
        static RSProcessMonitor* instance = nullptr;
        return instance;
    }
    struct sigaction mOldChld {};
};

}  // namespace agenttest
