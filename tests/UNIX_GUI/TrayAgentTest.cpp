// The tray's daemon connection and request mode against the built
// zovra-agent.
#include "cli/BackupConn.h"
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "UNIX_GUI/platforms/linux/OsInfoLinux.h"
#include "UNIX_GUI/tray/WYXLoginScript.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "tests/UNIX_GUI/DataConnectionFixture.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

namespace {

// Runs the tray's connection, request mode and login script against a real agent process that is
// started anew for each test. SetUp() waits until the agent answers on its socket, then directs
// both the tray classes in this process and the programs started from it to that agent. The tests
// act through the tray's side and, where the agent's own view is needed, ask it with read(), which
// goes over a separate connection. Stopping the agent is final for a test, so expectations about a
// dead service come last.
class TrayAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        agent.start();
        // Connecting once proves that the socket accepts clients. The tests could otherwise run
        // ahead of the agent's start.
        AAPITestClient ready;
        ASSERT_TRUE(agent.connect(ready)) << agent.output();
        // The override works inside this process. The environment variables below are inherited by
        // programs started later, which know nothing of the override.
        Paths::setOverride(PathId::ApiSocket, agent.socketPath());
        setenv("ZOVRA_API_SOCKET", agent.socketPath().c_str(), 1);
        setenv("ZOVRA_INSTALLDIR", agent.path("install").c_str(), 1);
        DataConnection::DataConnection_callback_closeSessioncallback();
    }
    // Overrides and environment belong to the whole process and would point later tests at a
    // socket that is gone.
    void TearDown() override {
        Paths::clearOverrides();
        unsetenv("ZOVRA_API_SOCKET");
        unsetenv("ZOVRA_INSTALLDIR");
    }
    // Opens a connection of its own for each call. A failed connection or request gives an empty
    // string, so callers that need an answer must check for that.
    std::string read(const std::string& path) {
        AAPITestClient client;
        AAPITestResponse response;
        if (!agent.connect(client) || !client.request(AAPI_GET, path, "", response)) return std::string();
        return response.body;
    }

    TrayTestFolders folders;
    // Declared before the agent, which is built from it: members are destroyed in reverse order,
    // so the folder outlives the process that works in it.
    TempDir temp;
    agenttest::AgentProcess agent{temp};
};

TEST_F(TrayAgentTest, ConnectionHoldsASessionAndStoresAWebPut) {
    DataConnection connection(false);
    std::vector<std::pair<bool, QString>> sessions;
    std::vector<ResponseContainer> answers;
    QObject::connect(&connection, &DataConnection::genSessionResponseSignal,
                     [&](bool ok, QString id) { sessions.emplace_back(ok, id); });
    QObject::connect(&connection, &DataConnection::dataResponseSignal,
                     [&](ResponseContainer response, RequestContainer) { answers.push_back(response); });
    bool polled = false;
    QObject::connect(&connection, &DataConnection::updateWyxInfoResponseSignal,
                     [&](bool ok, int, QString) { polled = ok; });
    connection.updateWyxInfoRequest();
    // Checked without waiting, so the poll's answer has to arrive before updateWyxInfoRequest()
    // returns. The session follows later and is waited for.
    ASSERT_TRUE(polled) << agent.output();
    ASSERT_TRUE(waitUntil([&] { return !sessions.empty(); }));
    ASSERT_TRUE(sessions[0].first);
    EXPECT_FALSE(sessions[0].second.isEmpty());
    EXPECT_FALSE(DataConnection::guiToken().isEmpty());

    QObject receiver;
    // The put goes over the web connection, which needs the session obtained above.
    connection.dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::PutOperation,
                                            "/config/gui/language", DataSet::fromXML("<val>de</val>"), &receiver,
                                            "onAnswer"));
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers[0].m_result, 0);
    // Asks the agent again over its socket, which shows that the value was stored and not merely
    // acknowledged.
    EXPECT_NE(read("/config/gui/language").find("<val>de</val>"), std::string::npos)
        << read("/config/gui/language");
}

// Covers get and post while the agent runs, then the messages and exit codes once it has stopped.
TEST_F(TrayAgentTest, RequestModeOverTheSocket) {
    const TrayRun node = runTray({"get", "/status/uiStatusReport", ""});
    EXPECT_EQ(node.exit, 0) << node.out;
    ASSERT_FALSE(node.out.empty());
    // The first line break being the last character means exactly one line, properly ended.
    EXPECT_EQ(node.out.find('\n'), node.out.size() - 1) << "one line";
    EXPECT_NO_THROW(DataSet::fromXML(node.out)) << node.out;

    const TrayRun report = runTray({"post", "/status/uiStatusReport",
                                    "<obj><att id=\"name\"><val>statusReport</val></att></obj>", "aapi"});
    EXPECT_EQ(report.exit, 0) << report.out;
    EXPECT_EQ(report.out.find('\n'), report.out.size() - 1) << "one line";
    EXPECT_FALSE(std::string(DataSet::fromXML(report.out).getAttributeNoThrow("httpSrvPort").value("")).empty())
        << report.out;

    // From here on there is no service. A get then reports error -1, while connectioninfo has a
    // message of its own; both exit with 1.
    ASSERT_EQ(agent.terminate(), 0);
    const TrayRun stopped = runTray({"get", "/status/uiStatusReport", ""});
    EXPECT_EQ(stopped.out, "Operation failed with error -1\n");
    EXPECT_EQ(stopped.exit, 1);
    const TrayRun unreachable = runTray({"connectioninfo", "x", "y"});
    EXPECT_EQ(unreachable.out, "Failed to connect to service\n");
    EXPECT_EQ(unreachable.exit, 1);
}

TEST_F(TrayAgentTest, RequestModeInAGuiSession) {
    // The port is taken from the agent's report first, so that connectioninfo can be compared with
    // what the agent itself says.
    const std::string port =
        DataSet::fromXML(runTray({"post", "/status/uiStatusReport",
                                  "<obj><att id=\"name\"><val>statusReport</val></att></obj>"})
                             .out)
            .getAttributeNoThrow("httpSrvPort")
            .value("");
    const TrayRun info = runTray({"connectioninfo", "x", "y"});
    EXPECT_EQ(info.exit, 0) << info.out;
    const DataSet connection = DataSet::fromXML(info.out);
    EXPECT_EQ(std::string(connection.getAttributeNoThrow("port").value("")), port) << info.out;
    EXPECT_FALSE(std::string(connection.getAttributeNoThrow("session").value("")).empty()) << info.out;

    const TrayRun posted = runTray({"post", "/status/uiStatusReport",
                                    "<obj><att id=\"name\"><val>statusReport</val></att></obj>", "http"});
    EXPECT_EQ(posted.exit, 0) << posted.out;
    EXPECT_NE(posted.out.find("httpSrvPort"), std::string::npos) << posted.out;
    // Delete is refused in this mode with the general error text, even though the session works.
    EXPECT_EQ(runTray({"delete", "/x", "", "http"}).out, "Operation failed with error -1\n");
}

TEST_F(TrayAgentTest, OsNameIsTheAgents) {
    const std::string answer = read("/status/agent/details/osName");
    ASSERT_FALSE(answer.empty()) << agent.output();
    // The tray reads the same os-release file as the agent, so both names must come out equal.
    Paths::setOverride(PathId::OsRelease, agent.path("os-release"));
    OsInfoLinux info;
    EXPECT_EQ(info.getOsName().toStdString(), std::string(DataSet::fromXML(answer).value())) << answer;
    // The fixed text guards against both sides agreeing on a wrong name.
    EXPECT_EQ(info.getOsName(), "Test Linux 1.2 64 bit");
}

// The agent writes "post-login.sh" from the configuration template into the
// folder its report names; the tray's login script runs that file.
TEST_F(TrayAgentTest, TheAgentsPostLoginScriptIsTheOneThatRuns) {
    const std::string folder = DataSet::fromXML(read("/status/agent/env/commonWorkingDir")).value("");
    ASSERT_EQ(folder, agent.path("data/")) << "the agent's data folder";
    const std::string marker = temp / "marker";
    // The redirection is escaped because the script travels inside XML. Its first command appends
    // to the marker file, the second writes to standard output, so the two effects can be told
    // apart.
    const std::string templ = "<obj><att id=\"scripts\"><obj><att id=\"macScripts\"><obj>"
                              "<att id=\"afterFirtSignIn\"><val>echo run &gt;&gt; " + marker +
                              "\necho out</val></att></obj></att></obj></att></obj>";
    AAPITestClient client;
    AAPITestResponse response;
    ASSERT_TRUE(agent.connect(client) && client.request(AAPI_PUT, "/config/template", templ, response));
    // Adds a slash just when the folder does not end in one.
    const std::string script = folder + (folder.back() == '/' ? "" : "/") + "post-login.sh";
    struct stat info {};
    // Looked up without waiting: the script must be on disk once the put has been answered.
    ASSERT_EQ(0, stat(script.c_str(), &info)) << script;

    serviceControler model(false, false);
    // Feeds the model an answer as the poll would deliver it, with the agent's folder and a
    // timeout of 60, since the login script takes its settings from the model.
    model.updateWyxInfoResponse(
        true, 0,
        QString::fromStdString("<obj class=\"UIStatusReport\"><att id=\"CommonWorkingDirectory\"><val>" + folder +
                               "</val></att><att id=\"postLoginScriptTimeout\"><val>60</val></att></obj>"));
    WYXLoginScript login("post-login", &model);
    login.prepare();
    login.run();
    // The script appends, so a second run would leave two lines here.
    EXPECT_EQ(temp.readFile("marker"), "run\n");
    std::ifstream log(folder + "/post-login.log");
    std::stringstream text;
    text << log.rdbuf();
    // The log holds what the script printed. The text sent to the marker must not turn up in it.
    EXPECT_EQ(text.str(), "out\n");
}

}  // namespace
