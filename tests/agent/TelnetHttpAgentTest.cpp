// The telnet command line of the built zovra-agent (-t) against HTTP: a
// link whose lines are an HTTP request is closed before any of them runs and
// the attempt lands in the event log, whether the request comes from a raw
// socket or from a web page that a real browser posts to the telnet port.
#include "tests/agent/AgentTestSupport.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HeadlessChromium.h"
#include "tests/support/WebTestServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using agenttest::apiGet;
using agenttest::eventually;
using agenttest::shell;

const char kLanguage[] = "/config/gui/language";
const char kAttack[] = "an HTTP request reached the telnet command line";

class TelnetHttpAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        mTelnetPort = freeLoopbackPort();
        mAgent.start({"-t"}, {{"ZOVRA_TELNET_PORT", std::to_string(mTelnetPort)}});
        ASSERT_TRUE(mAgent.connect(mClient)) << mAgent.output();
        ASSERT_TRUE(eventually([&] {
            const int fd = connectLoopback(mTelnetPort);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }, 60000)) << mAgent.output();
    }
    void TearDown() override {
        mClient.disconnect();
        EXPECT_EQ(0, mAgent.terminate());
    }

    std::string language() { return apiGet(mClient, kLanguage).value(""); }

    // Event-log entries that name the attack.
    int attacksLogged() {
        const std::string out = shell("sqlite3 \"$(find '" + mTemp.path() + "' -name logs.db | head -1)\" "
                                      "\"select count(*) from logs where details like '%" + std::string(kAttack) +
                                      "%'\" 2>&1");
        return std::atoi(out.c_str());
    }

    // Sends bytes on a new telnet link after its prompt; true when the agent
    // then closed the link.
    bool sendAndSeeClosed(const std::string& bytes) {
        const int fd = connectLoopback(mTelnetPort);
        if (fd < 0) return false;
        readUntil(fd, "WYX> ");
        (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        bool closed = false;
        eventually([&] {
            readUntil(fd, "", &closed);
            return closed;
        }, 60000);
        close(fd);
        return closed;
    }

    TempDir mTemp;
    agenttest::AgentProcess mAgent{mTemp};
    AAPITestClient mClient;
    int mTelnetPort = 0;
};

TEST_F(TelnetHttpAgentTest, HttpLinksAreClosedBeforeAnyLineRuns) {
    const std::string before = language();
    ASSERT_FALSE(before.empty());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(mTelnetPort) + "\r\n";
    const std::string command = "set /config/gui/language xx\r\n";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text/plain form post", "POST / HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n\r\n" + command},
        {"query cut at the question mark", "POST /?" + command + " HTTP/1.1\r\n" + host + "\r\n" + command},
        {"a request line broken by the command", "GET /" + command + " HTTP/1.1\r\n" + host + "\r\n"},
        {"HTTP/1.0 PUT", "PUT /config HTTP/1.0\r\nContent-Length: 29\r\n\r\n" + command},
        {"a header first", host + command},
        {"a lower-case header first", "origin: http://127.0.0.1:1\r\n" + command},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + command},
    };
    int logged = attacksLogged();
    for (const auto& c : cases) {
        EXPECT_TRUE(sendAndSeeClosed(c.bytes)) << c.what;
        ++logged;
        EXPECT_TRUE(eventually([&] { return attacksLogged() >= logged; }, 60000)) << c.what << mAgent.output();
        EXPECT_EQ(before, language()) << c.what;
    }
    EXPECT_EQ(logged, attacksLogged());

    // The same command typed on the command line does run.
    const int fd = connectLoopback(mTelnetPort);
    ASSERT_GE(fd, 0);
    readUntil(fd, "WYX> ");
    ASSERT_EQ(static_cast<ssize_t>(command.size()), send(fd, command.data(), command.size(), MSG_NOSIGNAL));
    EXPECT_NE(std::string::npos, readUntil(fd, "WYX> ").find("Success"));
    close(fd);
    EXPECT_EQ("xx", language());
}

// A page of another loopback origin in headless Chromium posts a text/plain
// form whose body is a command line to the telnet port.
TEST_F(TelnetHttpAgentTest, ABrowserPageCannotRunACommand) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const std::string before = language();
    ASSERT_FALSE(before.empty());
    WebTestServer page;
    WebTestServer::Answer form;
    form.headers = {"Content-Type: text/html"};
    form.body = "<html><body><form method=\"POST\" enctype=\"text/plain\" action=\"http://127.0.0.1:" +
                std::to_string(mTelnetPort) +
                "/\"><input name=\"set /config/gui/language xx\" value=\"\"></form>"
                "<script>document.forms[0].submit();</script></body></html>";
    page.answer("/attack.html", form);
    const int logged = attacksLogged();

    ChildProcess browser(headlessChromium(mTemp / "chromium-profile", page.url("/attack.html"), mTemp / "chromium.txt"));

    EXPECT_TRUE(eventually([&] { return attacksLogged() > logged; }, 120000))
        << agenttest::slurp(mTemp / "chromium.txt") << mAgent.output();
    const std::vector<std::string> served = page.requests();
    EXPECT_NE(served.end(), std::find(served.begin(), served.end(), "/attack.html"));
    EXPECT_EQ(before, language());
}

}  // namespace
