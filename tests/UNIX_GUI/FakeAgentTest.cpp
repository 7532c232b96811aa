/*
 * Exercises the fake agent over its real socket, with the same client class that sends commands to
 * the agent. The fixture points the API socket path at the fake, and post then makes one request
 * on a connection of its own and returns the result code with the answer. Status and start-up
 * requests share one path and differ in their body. Event consumers are held on the server until
 * an event is pushed, so those tests post from a second thread and wait until the fake has the
 * consumer.
 */
#include "cli/BackupConn.h"
#include "cli/FormatXml.h"
#include "common/AAPITypes.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/FakeAgent.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

// The fake agent's parts that only the tray's tests use: its status report,
// start-up information and server events.
namespace {

const char kEvents[] = "/status/serverEvents";

// The param text goes in as it is, without a val element or escaping, so callers pass finished
// XML.
std::string command(const std::string& name, const std::string& param) {
    return "<obj><att id=\"name\"><val>" + name + "</val></att><att id=\"param\">" + param + "</att></obj>";
}

const std::string kConsume = command("consumeEvent", "<obj><att id=\"consumerId\"><val>tray</val></att></obj>");

class FakeAgentTest : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::ApiSocket, agent->socketPath()); }
    // The test that stops the agent itself has already emptied the pointer, and a second reset
    // does nothing.
    void TearDown() override {
        agent.reset();
        Paths::clearOverrides();
    }
    // One exchange on a channel of its own: (rc, answer).
    static std::pair<int, std::string> post(const std::string& path, const std::string& body) {
        // A new connection for each call keeps a held consume from blocking other requests. The
        // function uses no fixture member, so another thread can call it too.
        BackupConn conn;
        std::string answer;
        int rc = conn.SendToBackService(body, path, AAPI_POST, &answer);
        return {rc, answer};
    }

    TrayTestFolders folders;
    // Declared after folders because its socket lies in that folder: the folder is made first and
    // removed last.
    std::unique_ptr<FakeAgent> agent = std::make_unique<FakeAgent>(folders.dir() / "api", true);
};

TEST_F(FakeAgentTest, StatusReportAndStartupInfoAnswerWhatTheTestSet) {
    const auto report = post("/status/uiStatusReport", FormatXml::formatUpdateCmd());
    EXPECT_EQ(report.first, 0);
    EXPECT_NE(report.second.find("<att id=\"httpSrvPort\"><val>" + std::to_string(agent->webPort()) + "</val>"),
              std::string::npos)
        << report.second;
    EXPECT_NE(post("/status/uiStatusReport", FormatXml::formatStartupInfoCmd()).second.find("<val>root</val>"),
              std::string::npos);

    agent->setStatusReport("<obj><att id=\"connected\"><val>true</val></att></obj>");
    agent->setStartupInfo("<obj><att id=\"user\"><val>bob</val></att></obj>");
    EXPECT_EQ(post("/status/uiStatusReport", FormatXml::formatUpdateCmd()).second,
              "<obj><att id=\"connected\"><val>true</val></att></obj>");
    EXPECT_EQ(post("/status/uiStatusReport", FormatXml::formatStartupInfoCmd()).second,
              "<obj><att id=\"user\"><val>bob</val></att></obj>");
    // A scripted answer wins over the report set above. Status 500 becomes the result code -1, yet
    // the body still reaches the caller.
    agent->script(AAPI_POST, "/status/uiStatusReport", {{500, "<val>scripted</val>"}}, "statusReport");
    EXPECT_EQ(post("/status/uiStatusReport", FormatXml::formatUpdateCmd()), std::make_pair(-1, std::string("<val>scripted</val>")));
}

TEST_F(FakeAgentTest, ConsumeIsHeldUntilAnEventIsPushed) {
    const auto registered = post(kEvents, command("registerEvent", "<obj><att id=\"eventId\"><val>progress</val>"
                                                                   "</att><att id=\"consumerId\"><val>tray</val></att>"
                                                                   "</obj>"));
    EXPECT_EQ(registered.first, 0);

    auto held = std::async(std::launch::async, [] { return post(kEvents, kConsume); });
    // Without this wait the event could be pushed before the consumer arrives. It would then be
    // queued, and the test would pass without a consumer ever being held.
    ASSERT_TRUE(agent->waitForHeldConsumers(1));
    const std::string event = "<obj><att id=\"eventId\"><val>progress</val></att></obj>";
    agent->pushEvent(event);
    EXPECT_EQ(held.get(), std::make_pair(0, event));

    // An event pushed with nobody waiting goes to the next consumer at once.
    agent->pushEvent("<obj><att id=\"eventId\"><val>editFile</val></att></obj>");
    EXPECT_EQ(post(kEvents, kConsume).second, "<obj><att id=\"eventId\"><val>editFile</val></att></obj>");
}

TEST_F(FakeAgentTest, StoppingTheFakeDropsAHeldConsume) {
    auto held = std::async(std::launch::async, [] { return post(kEvents, kConsume); });
    ASSERT_TRUE(agent->waitForHeldConsumers(1));
    // Dropping the connection must end the blocked call with an error. Otherwise the get below
    // would never return.
    agent.reset();
    EXPECT_EQ(held.get().first, -1);
}

}  // namespace
