// The tray's log level follows the daemon's: zovractl's debug command makes
// the built zovra-agent raise "logLevelChanged", which the server-event
// listener passes to the GUI controller, and trayicon.txt receives the lines
// of the new level.
#include "UNIX_GUI/tray/DataConnection.h"
#include "UNIX_GUI/tray/GuiController.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/ServiceMsgHandler.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

class TrayLogLevelAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent.start();
        AAPITestClient ready;
        ASSERT_TRUE(agent.connect(ready)) << agent.output();
        Paths::setOverride(PathId::ApiSocket, agent.socketPath());
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        DataConnection::DataConnection_callback_closeSessioncallback();
        GuiLogger::GetInstance().setWriteToFile();
    }
    // Order matters here: the controller goes first, then the daemon, and the process-wide
    // instance pointer is cleared before the listener it points to is destroyed.
    void TearDown() override {
        controller.reset();
        // The listener's long poll ends with the daemon's link.
        agent.terminate();
        ServiceMsgHandler::setInstance(nullptr);
        listener.reset();
        GuiLogger::GetInstance().closeLogFile();
        // The logger is one object for the whole process, so the level raised by this test would
        // otherwise carry over to later tests.
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityError;
        Paths::clearOverrides();
    }
    // zovractl's debug command with the level word; its exit code.
    int setAgentLevel(const std::string& word) {
        ChildProcess::Launch launch;
        launch.argv = {builtPath(ZOVRACTL_BIN), "dbg", word};
        // The path override made in SetUp() holds in this process alone; the child learns the
        // daemon's socket from its environment.
        launch.setEnv["ZOVRA_API_SOCKET"] = agent.socketPath();
        launch.outputFile = folders.dir() / "zovractl.txt";
        ChildProcess zovractl(launch);
        return zovractl.waitExit(60000);
    }
    // A file that can't be opened gives an empty string, so without a log the test fails at the
    // check that expects a line, not at the two that expect none.
    std::string trayLog() const {
        std::ifstream in(folders.dataLocation() + "/trayicon.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TrayTestFolders folders;
    TempDir temp;
    agenttest::AgentProcess agent{temp};
    std::unique_ptr<ServiceMsgHandler> listener;
    std::unique_ptr<GuiController> controller;
};

TEST_F(TrayLogLevelAgentTest, TheDaemonsDebugCommandChangesWhatTheTrayLogReceives) {
    listener = std::make_unique<ServiceMsgHandler>();
    // The instance and the controller are in place before the thread starts, so that an event it
    // receives finds both.
    ServiceMsgHandler::setInstance(listener.get());
    controller = std::make_unique<GuiController>(false);
    listener->startThread();
    const auto level = [] { return GuiLogger::GetInstance().m_logLevel.load(); };

    ASSERT_EQ(setAgentLevel("0x1"), 0);
    // An exit code of 0 tells that the command ended well, not that the tray has taken the level
    // yet. A line logged before this wait ends would be judged by an unknown level.
    ASSERT_TRUE(waitUntil([&] { return level() == GuiLogger::LogPriorityError; }, 60000)) << level();
    TRAY_LOG(LogPriorityDebug, "debug line while errors only");
    ASSERT_EQ(setAgentLevel("0x4"), 0);
    ASSERT_TRUE(waitUntil([&] { return level() == GuiLogger::LogPriorityDebug; }, 60000)) << level();
    TRAY_LOG(LogPriorityDebug, "debug line at the debug level");
    TRAY_LOG(LogPriorityTrace, "trace line at the debug level");

    // Read once, after all three lines: a line missing now was dropped when it was logged, and the
    // later change to the debug level did not bring it back.
    const std::string log = trayLog();
    EXPECT_EQ(log.find("debug line while errors only"), std::string::npos) << log;
    EXPECT_NE(log.find("debug line at the debug level"), std::string::npos) << log;
    EXPECT_EQ(log.find("trace line at the debug level"), std::string::npos) << log;
}

}  // namespace
