// BackupConn against the fake agent (the project's own AAPI server code)
// and against a socket another user may not open.
#include "cli/BackupConn.h"
#include "cli/CXml.h"
#include "common/Paths.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

// Gives each test its own folder, fake agent and socket override. The agent's path is built from
// mTemp, so mTemp has to stay declared first: members are constructed in that order and destroyed
// in reverse, which keeps the folder there for as long as the agent lives.
class BackupConnTest : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::ApiSocket, agent.socketPath()); }
    void TearDown() override { Paths::clearOverrides(); }

    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

TEST_F(BackupConnTest, LongAnswersArriveWhole) {
    // The repeating alphabet shows a lost, doubled or swapped piece that a body of equal letters
    // would hide. The size 0 checks that an empty body still replaces the stale text.
    for (size_t size : {40000u, 32768u, 16384u, 0u}) {
        std::string body(size, 'a');
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
        agent.script(0, "/status/big", {{200, body}});
        BackupConn conn;
        std::string answer = "stale";
        EXPECT_EQ(0, conn.SendToBackService("", "/status/big", 0, &answer)) << size;
        EXPECT_EQ(body, answer) << size;
        EXPECT_EQ(0, conn.GetLastError());
    }
}

TEST_F(BackupConnTest, FailingStatusKeepsTheReport) {
    BackupConn conn;
    std::string answer;
    // The fake agent has no script for this path and answers 404. Method 2 shows up as DELETE in
    // its message, and the caller gets -1 together with the report, not an emptied answer.
    EXPECT_EQ(-1, conn.SendToBackService("", "/nowhere", 2, &answer));
    EXPECT_EQ(-1, conn.GetLastError());
    EXPECT_EQ("404", CXml::FindAttVal(answer, "rc"));
    EXPECT_NE(std::string::npos, CXml::FindAttVal(answer, "msg").find("DELETE /nowhere")) << answer;
    // Not a broken exchange: the connection stays for the next one.
    agent.script(0, "/ok", {{200, "<val>x</val>"}});
    EXPECT_EQ(0, conn.SendToBackService("", "/ok", 0, nullptr));
    EXPECT_EQ(1, agent.connectionsAccepted());
}

TEST_F(BackupConnTest, ExchangesShareOneConnectionWithRisingSequence) {
    const std::string command = "<obj><att id=\"name\"><val>statusReport</val></att></obj>";
    // Two answers serve three requests: once the list is used up, its last entry repeats, so the
    // third exchange gets \"then\" again. The last argument ties the script to the command name
    // inside the body.
    agent.script(3, "/status/uiStatusReport", {{200, "first"}, {200, "then"}}, "statusReport");
    BackupConn conn;
    std::string answer;
    ASSERT_EQ(0, conn.SendToBackService(command, "/status/uiStatusReport", 3, &answer));
    EXPECT_EQ("first", answer);
    ASSERT_EQ(0, conn.SendToBackService(command, "/status/uiStatusReport", 3, &answer));
    EXPECT_EQ("then", answer);
    ASSERT_EQ(0, conn.SendToBackService(command, "/status/uiStatusReport", 3, &answer));
    EXPECT_EQ("then", answer);

    std::vector<FakeAgentRequest> requests = agent.requests();
    ASSERT_EQ(3u, requests.size());
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(3, requests[i].method);
        EXPECT_EQ("/status/uiStatusReport", requests[i].path);
        EXPECT_EQ(13u, requests[i].frameType);
        // Sequence numbers start at 1 on a fresh BackupConn, hence i + 1.
        EXPECT_EQ(i + 1, requests[i].seq);
        EXPECT_EQ(command, requests[i].body);
        EXPECT_EQ(1, requests[i].connection);
    }
}

TEST_F(BackupConnTest, NextExchangeReconnectsAfterTheAgentDroppedOne) {
    // The true in the first entry makes the agent drop the connection instead of answering; the
    // second entry is for the retry.
    agent.script(0, "/flaky", {{200, "", 0, true}, {200, "back"}});
    BackupConn conn;
    std::string answer = "stale";
    EXPECT_EQ(-1, conn.SendToBackService("", "/flaky", 0, &answer));
    // A broken exchange empties the answer, unlike a failing status, which fills it with the
    // report.
    EXPECT_EQ("", answer);
    EXPECT_EQ(-1, conn.GetLastError());
    EXPECT_EQ(0, conn.SendToBackService("", "/flaky", 0, &answer));
    EXPECT_EQ("back", answer);
    std::vector<FakeAgentRequest> requests = agent.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(1, requests[0].connection);
    EXPECT_EQ(2, requests[1].connection);
    // The count belongs to the BackupConn and not to the socket: the first request on connection 2
    // carries 2 and does not start again at 1.
    EXPECT_EQ(2u, requests[1].seq);
}

TEST_F(BackupConnTest, ExecRoutesByCommandNameAndWaitsForDelayedAnswers) {
    // Both scripts share method and path. The one with a command name wins when the body carries
    // that name; a body without a name falls to the other. The 1 after the text delays the answer.
    agent.script(3, "/status/services", {{200, "later", 1}}, "suspendBackup");
    agent.script(3, "/status/services", {{200, "any"}});
    BackupConn conn;
    std::string answer;
    ASSERT_EQ(0, conn.SendToBackService("<obj><att id=\"name\"><val>suspendBackup</val></att></obj>",
                                        "/status/services", 3, &answer));
    EXPECT_EQ("later", answer);
    ASSERT_EQ(0, conn.SendToBackService("not a command", "/status/services", 3, &answer));
    EXPECT_EQ("any", answer);
    EXPECT_EQ(-1, conn.SendToBackService("<obj><att id=\"name\"><val>x</val></att></obj>", "/status/other", 3,
                                         &answer));
    EXPECT_NE(std::string::npos, CXml::FindAttVal(answer, "msg").find("POST /status/other x")) << answer;
}

TEST_F(BackupConnTest, ClosedConnectionAnswersMinusOne) {
    agent.script(0, "/ok", {{200, "x"}});
    BackupConn conn;
    ASSERT_EQ(0, conn.SendToBackService("", "/ok", 0, nullptr));
    conn.closeConnection();
    std::string answer = "stale";
    // After closeConnection the object stays closed. A dropped connection is opened again by the
    // next exchange, but here the call fails and the agent's request count stays at 1.
    EXPECT_EQ(-1, conn.SendToBackService("", "/ok", 0, &answer));
    EXPECT_EQ(-1, conn.GetLastError());
    EXPECT_EQ("", answer);
    EXPECT_EQ(1u, agent.requests().size());
}

TEST(BackupConnAccessTest, UserWithoutAccessGetsMinusTwo) {
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir temp;
    const std::string folder = temp / "private";
    // Mode 0700 lets the owner alone pass through the folder, so user 65534 cannot reach the
    // socket inside it.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    FakeAgent agent(folder + "/api");
    // The exchange runs in a child process, because the user change must not touch the test
    // itself. An override set here would not reach that child, so the socket path goes through its
    // environment.
    std::string command = "ZOVRA_API_SOCKET=" + agent.socketPath() +
                          " setpriv --reuid=65534 --regid=65534 --clear-groups " + builtPath(ZOVRA_AAPIC_PROBE) +
                          " exchange /x";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    char line[128] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, pipe));
    pclose(pipe);
    // The call itself returns -1 as for other failures; the reason is told by the last error, -2.
    EXPECT_STREQ("rc=-1 last=-2\n", line);
    EXPECT_EQ(0, agent.connectionsAccepted());
}

}  // namespace
