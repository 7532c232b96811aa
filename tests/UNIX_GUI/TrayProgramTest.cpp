/*
 * Runs the tray program as a child and judges it from outside: by its printed output, its exit
 * code and the requests that reached a scripted agent living in the test process. The environment
 * carries the install folder and the socket path to the child, so both are set before a run. A
 * test that needs answers calls startAgent() and scripts them first; without that call nothing
 * listens on the socket, which is how the connection failures are produced. The arguments choose
 * between the local channel and the web channel, and the recorded requests tell the two apart.
 */
#include "common/AAPITypes.h"
#include "db/DataSet.h"
#include "tests/UNIX_GUI/TrayRunner.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/FakeAgent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// zovra-tray run as a child: the choice of its run mode and the request mode
// against the fake agent.
namespace {

const char kOrigin[] = "chrome-extension://kdmclgbnjfhpoegcaphoiebmanihjfpl/";
const char kWrongFirst[] = "first parameter must be TrayIconMode/ApplicationMode/ShellExtCmd/get/post/delete/put\n";
// Compared character for character with the output, so the odd spellings and the mixed line ends
// are part of what is expected.
const char kUsage[] =
    "usgae : ZOVRAAgent.exe operation api contentSource [connection]\n"
    "\t protocol: put/get/delete/post/session \r\n\n"
    "\t uri: '/status/..' '/config/..'  \r\n\n"
    "\t contentSroce: file path or raw xml\n"
    "\t connection (optional): http/aapic - default is aapic \n";

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folders.dir() / "install");
        // Set in the test's own process, from which the child inherits them. The install folder is
        // created empty, so a run finds no conf.xml unless a test writes one.
        setenv("ZOVRA_INSTALLDIR", (folders.dir() / "install").c_str(), 1);
        setenv("ZOVRA_API_SOCKET", (folders.dir() / "api").c_str(), 1);
    }
    void TearDown() override {
        agent.reset();
        unsetenv("ZOVRA_INSTALLDIR");
        unsetenv("ZOVRA_API_SOCKET");
    }
    void startAgent() {
        agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
    }
    // The tray sends requests of its own besides the one under test, so the checks look at one
    // path at a time.
    std::vector<FakeAgentRequest> requestsTo(const std::string& path) const {
        std::vector<FakeAgentRequest> out;
        for (const auto& r : agent->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    TrayTestFolders folders;
    std::unique_ptr<FakeAgent> agent;
};

// The exit code is 1 throughout; the text shows how far the arguments got. A browser origin in
// capitals or without its final slash is refused as a first parameter. Operation words ignore
// case: "Put" gets as far as the usage text, which it receives because the content source is
// missing.
TEST_F(TrayProgramTest, FirstArgumentChoosesTheMode) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"ShellExtCmd"}, ""},
        {{"get", kOrigin}, kUsage},
        {{"APPLICATIONMODEX"}, kWrongFirst},
        {{"CHROME-EXTENSION://KDMCLGBNJFHPOEGCAPHOIEBMANIHJFPL/"}, kWrongFirst},
        {{"chrome-extension://kdmclgbnjfhpoegcaphoiebmanihjfpl"}, kWrongFirst},
        {{"Put", "/x"}, kUsage},
    };
    for (const Case& c : cases) {
        const TrayRun run = runTray(c.args);
        EXPECT_EQ(run.out, c.out) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(run.exit, 1) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST_F(TrayProgramTest, RequestModeGetsOverAapiAndPrintsOneLine) {
    startAgent();
    agent->script(AAPI_GET, "/status/uiStatusReport",
                  {{200, "<obj class=\"UIStatusReport\">\n  <att id=\"connected\"><val>Connected</val></att>\n</obj>"}});
    const TrayRun run = runTray({"get", "/status/uiStatusReport", ""});
    EXPECT_EQ(run.exit, 0);
    // The line breaks and indentation between the elements are gone and one line end is added, so
    // a caller can read the answer as a single line.
    EXPECT_EQ(run.out, "<obj class=\"UIStatusReport\"><att id=\"connected\"><val>Connected</val></att></obj>\n");
    const auto sent = requestsTo("/status/uiStatusReport");
    bool sawGet = false;
    for (const auto& r : sent) sawGet = sawGet || (r.method == AAPI_GET && r.body.empty() && !r.web);
    EXPECT_TRUE(sawGet);
}

// The tray's own web request of its start (the session's token) is still
// on its way when the request's answer ends the program: it ends on the
// thread it ran on, and Qt has nothing to say of timers left behind.
TEST_F(TrayProgramTest, RequestModeEndsWithoutAWordFromQtWhileAWebAnswerIsAwaited) {
    startAgent();
    agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>", 30}});
    agent->script(AAPI_GET, "/config/agent/setupWizardStatus", {{200, "<val>finished</val>"}});
    const TrayRun run = runTray({"get", "/config/agent/setupWizardStatus", ""});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "<val>finished</val>\n");
    // Qt's warnings about timers stopped from another thread begin with this class name.
    EXPECT_EQ(run.err.find("QObject"), std::string::npos) << run.err;
}

TEST_F(TrayProgramTest, RequestModeReadsItsContentFromAFileOrTheArgument) {
    startAgent();
    agent->script(AAPI_PUT, "/config/gui/language", {{200, ""}});
    const std::string file = folders.dir() / "body.xml";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the child reads it. The byte E9 must arrive as the two bytes C3 A9.
    std::ofstream(file) << "<val>d\xe9</val>";
    EXPECT_EQ(runTray({"put", "/config/gui/language", file, "aapi"}).out, "\n");
    EXPECT_EQ(runTray({"PUT", "/config/gui/language", "<val>fr</val>"}).exit, 0);
    EXPECT_EQ(runTray({"put", "/config/gui/language", folders.dir() / "missing.xml"}).exit, 0);
    const auto sent = requestsTo("/config/gui/language");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, "<val>d\xc3\xa9</val>") << "Latin-1 file content is sent as UTF-8";
    EXPECT_EQ(sent[1].body, "<val>fr</val>");
    EXPECT_EQ(sent[2].body, "") << "an unreadable file sends no body";

    // The element is never closed: the run fails before anything is sent, so the agent's count
    // stays at 3.
    const TrayRun malformed = runTray({"put", "/config/gui/language", "<val>fr"});
    EXPECT_EQ(malformed.exit, 1);
    EXPECT_FALSE(malformed.out.empty());
    EXPECT_EQ(requestsTo("/config/gui/language").size(), 3u);
}

TEST_F(TrayProgramTest, RequestModeOverHttpWaitsForTheSessionAndCarriesTheToken) {
    startAgent();
    agent->script(AAPI_POST, "/status/agent", {{200, "<val>done</val>"}});
    const TrayRun run = runTray({"post", "/status/agent", "<obj><att id=\"name\"><val>connectServer</val></att></obj>", "Http"});
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_EQ(run.out, "<val>done</val>\n");
    const auto sent = requestsTo("/status/agent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].web);
    EXPECT_TRUE(sent[0].inSession) << "the token came with the post";
    // Asserted before the next line, because at() throws when the header is missing.
    ASSERT_TRUE(sent[0].headers.count("X-ZOVRA-TOKEN"));
    EXPECT_FALSE(sent[0].headers.at("X-ZOVRA-TOKEN").empty());
}

TEST_F(TrayProgramTest, ConnectionInfoPrintsTypeSessionAndPort) {
    startAgent();
    DataSet report(DataSet::OBJ, "UIStatusReport");
    report.set("serverType", DataSet("portal"));
    // The report carries the fake agent's own web port, so the port printed by the tray can be
    // compared with the same number.
    report.set("httpSrvPort", DataSet(std::to_string(agent->webPort()).c_str()));
    agent->setStatusReport(DataSet::toXML(report));
    const TrayRun run = runTray({"connectioninfo", "x", "y"});
    EXPECT_EQ(run.exit, 0) << run.out;
    const DataSet info = DataSet::fromXML(run.out);
    EXPECT_STREQ(info.get("serverType").value(), "portal");
    EXPECT_STREQ(info.get("port").value(), std::to_string(agent->webPort()).c_str());
    EXPECT_FALSE(std::string(info.get("session").value("")).empty()) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
}

TEST_F(TrayProgramTest, FailuresExitWithOne) {
    // Run before startAgent(), with nothing behind the socket: a request on the local channel
    // reports error -1, while connectioninfo and the web request say that they could not connect.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"get", "/status/uiStatusReport", ""}, "Operation failed with error -1\n"},
        {{"connectioninfo", "x", "y"}, "Failed to connect to service\n"},
        {{"post", "/status/agent", "", "http"}, "Failed to connect to service\n"},
    };
    for (const Case& c : cases) {
        const TrayRun run = runTray(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.exit, 1) << c.args[0];
    }
    startAgent();
    const TrayRun removed = runTray({"delete", "/x", "", "http"});
    EXPECT_EQ(removed.out, "Operation failed with error -1\n") << "the web channel carries no deletes";
    EXPECT_EQ(removed.exit, 1);
    // The error text is the same as for a request that failed on its way, so the empty list is
    // what shows that the delete was never sent.
    EXPECT_TRUE(requestsTo("/x").empty());
    const TrayRun refused = runTray({"get", "/status/none", ""});
    EXPECT_EQ(refused.out, "Operation failed with error -1\n");
    EXPECT_EQ(refused.exit, 1);
}

TEST_F(TrayProgramTest, ConfXmlDecidesTheLogFile) {
    startAgent();
    agent->script(AAPI_GET, "/x", {{200, ""}});
    const std::string log = folders.dataLocation() + "/trayicon.txt";
    runTray({"get", "/x", ""});
    EXPECT_TRUE(std::filesystem::exists(log)) << "no conf.xml: the log file is on";
    // The first run's file has to go, or the last check would find it whatever conf.xml says.
    std::filesystem::remove(log);
    std::ofstream(folders.dir() / "install/conf.xml")
        << "<obj><att id=\"trayIcon\"><obj><att id=\"logToFile\"><val>false</val></att></obj></att></obj>";
    runTray({"get", "/x", ""});
    EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
