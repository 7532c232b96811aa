// The administration page in headless Chromium in a session that the built
// zovra-tray handed out (connectioninfo prints the port and a session id,
// then ends): the page keeps working after the program that opened the
// session has gone, keeps the id out of the address, and sends the user to
// the sign-in form once the session has ended. What the page showed comes
// back as JSON from tests/agent/web_session_check.py; screenshots go to
// Testing/artefacts.
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/JsonValue.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using agenttest::apiGet;

const char kKeepDays[] = "/config/logging/general/LogKeepPeriod";

TEST(WebSessionBrowserTest, ASessionOutlivesItsOpenerAndItsEndLeadsToSignIn) {
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium and chromium-driver are not installed";
    TempDir temp;
    agenttest::AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    setenv("ZOVRA_API_SOCKET", agent.socketPath().c_str(), 1);
    setenv("ZOVRA_INSTALLDIR", agent.path("install").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int status = -1;
    const std::string info =
        StringUtils::execCommand({builtPath(ZOVRA_TRAY_BIN), "connectioninfo", "x", "y"}, &status);
    ASSERT_EQ(status, 0) << info;
    const DataSet printed = DataSet::fromXML(info.substr(info.find('<')));
    const std::string session = printed.getAttributeNoThrow("session").value("");
    const std::string port = printed.getAttributeNoThrow("port").value("");
    ASSERT_FALSE(session.empty()) << info;
    ASSERT_EQ(port, apiGet(client, "/status/agent/httpServer/port").value("")) << info;
    const std::string shots = builtPath(ZOVRA_ARTEFACTS_DIR);
    std::filesystem::create_directories(shots);

    const std::string out = StringUtils::execCommand(
        {"/usr/bin/python3", sourcePath("tests/agent/web_session_check.py"), "http://localhost:" + port, session, "23",
         "24", temp / "profile", shots},
        &status);
    ASSERT_EQ(status, 0) << out << agent.output();
    const JsonValue seen = JsonValue::parse(out.substr(out.find('{')));
    const auto shown = [&](const char* name) { return seen[name].asString(); };

    EXPECT_EQ(shown("address"), "/admingui/main-agent.html#settings") << "the id stays out of the history";
    EXPECT_EQ(shown("saveState"), "Saved");
    EXPECT_EQ(shown("addressReloaded"), "/admingui/main-agent.html#settings");
    EXPECT_EQ(shown("keepDaysReloaded"), "23");

    EXPECT_EQ(shown("afterEnded"), "/admingui/login-agent.html?target=%2Fadmingui%2Fmain-agent.html%23settings")
        << "the page said: " << seen["stateAfterEnded"].dump();
    EXPECT_EQ(shown("afterEndedHeading"), "Sign in to the Zovra agent");
    EXPECT_EQ(apiGet(client, kKeepDays).value(""), std::string("23")) << "no change without a session";
    EXPECT_EQ(seen["consoleErrors"].dump(), "[]");
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

}  // namespace
