// Signing in to the built zovra-agent's local API with a system account:
// PAM through pam_wrapper (pam_matrix passwords), users and groups through
// nss_wrapper; over HTTP with curl and over the local socket.
#include "common/AgentVersion.h"
#include "common/StringUtils.h"
#include "libaapi/AAPISessionID.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/PamWrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Starts an agent process for each test, with its own account, group and PAM files, and signs in
// over HTTP and over the local socket. SetUp writes those files before the start and then asks the
// running agent for its HTTP port through the socket. The HTTP tests cut curl's raw output into
// status, head and body, and feed the cookie and token found there into later requests. The socket
// test parses the same cookie text into session bytes instead, and the last test carries a session
// made over the socket to HTTP.
const char kCookiePrefix[] = "Set-Cookie: _zovraSessionId_=";

// The params go in as they are, so callers pass finished att elements; an empty string gives an
// empty param object.
std::string execBody(const std::string& name, const std::string& params) {
    return "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>" + name +
           "</val></att><att id=\"param\"><obj>" + params + "</obj></att></obj>";
}

class SignInAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test meets an agent that
        // was never started.
        if (!pamwrapper::usable()) GTEST_SKIP() << "pam_wrapper or nss_wrapper is not usable in this build";
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the agent starts.
        std::ofstream(agent.path("passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                               "admin:x:1001:1001::/:/bin/sh\n"
                                               "outsider:x:1002:1002::/:/bin/sh\n";
        // Only admin is listed in the zovra group. The outsider has a valid password but no
        // membership, which RefusalsCarryTheirReason relies on.
        std::ofstream(agent.path("group")) << "root:x:0:\nadmin:x:1001:\noutsider:x:1002:\nzovra:x:4242:admin\n";
        pamwrapper::writeService(temp.path(), "zovra-agent",
                                 "admin:secret:zovra-agent\noutsider:out:zovra-agent\nroot:rootpw:zovra-agent\n");
        agent.start({}, pamwrapper::environment(temp.path()));
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        // A missing port reads as "0", which the next assertion turns into a failure along with
        // the agent's output.
        port = atoi(agenttest::apiGet(client, "/status/agent/httpServer/port").value("0"));
        ASSERT_GT(port, 0) << agent.output();
    }

    // curl's answer to a request of the administration pages' API.
    agenttest::HttpAnswer curl(const std::string& options, const std::string& path) {
        // The -i option puts the response head into the output for the parsing below. The options
        // are pasted into a shell command, so callers do their own quoting.
        const std::string text = agenttest::shell("curl -s -i --max-time 20 " + options + " http://127.0.0.1:" +
                                                  std::to_string(port) + "/admingui/api" + path);
        agenttest::HttpAnswer answer;
        // Head and body part at the first blank line. Without one, the whole text becomes the head
        // and the body stays empty.
        const size_t split = text.find("\r\n\r\n");
        answer.headers = text.substr(0, split);
        if (split != std::string::npos) answer.body = text.substr(split + 4);
        // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 401 ..." gives 401.
        // Other output, such as none after a failed connection, leaves the default status.
        if (text.rfind("HTTP/1.", 0) == 0) answer.status = std::atoi(text.c_str() + 9);
        return answer;
    }
    // The value of a header line of the head, "" without one.
    static std::string headerValue(const std::string& headers, const std::string& name) {
        // The leading line break ties the name to the start of a line, so it can't match inside
        // another header's value. Case matters here.
        const size_t at = headers.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        // Skips the two line-break characters, the name and the colon.
        const size_t from = at + name.size() + 3;
        // The last header has no line break after it, since curl() cut the head there. The find
        // then gives npos, and substr stops at the end of the string.
        return StringUtils::trimSpaces(headers.substr(from, headers.find("\r\n", from) - from));
    }
    // The session id of a cookie header line, "" without one.
    static std::string cookieId(const std::string& headers) {
        // Not tied to a line start, so it works on a whole HTTP head as well as on a single line
        // from the socket's answer.
        const size_t at = headers.find(kCookiePrefix);
        if (at == std::string::npos) return "";
        const size_t from = at + strlen(kCookiePrefix);
        return headers.substr(from, headers.find(';', from) - from);
    }

    // Declared before the agent, which is constructed from it and is destroyed first.
    TempDir temp;
    agenttest::AgentProcess agent{temp};
    AAPITestClient client;
    int port = 0;
};

TEST_F(SignInAgentTest, CurlSignsInReadsTheUserAndSignsOut) {
    const agenttest::HttpAnswer login = curl("--data 'username=admin&password=secret&source=web'", "/login");
    ASSERT_EQ(login.status, 200) << login.headers << login.body << agent.output();
    const std::string id = cookieId(login.headers);
    ASSERT_EQ(id.size(), 36u) << login.headers;
    EXPECT_NE(login.headers.find(std::string(kCookiePrefix) + id + "; path=/; HttpOnly; SameSite=Strict"),
              std::string::npos)
        << login.headers;

    const std::string cookie = "-H 'Cookie: _zovraSessionId_=" + id + "'";
    const agenttest::HttpAnswer whole = curl(cookie, "/currentuser");
    ASSERT_EQ(whole.status, 200) << whole.body;
    const DataSet user = DataSet::fromXML(whole.body);
    EXPECT_STREQ(user.get("username").value(""), "admin");
    EXPECT_TRUE(user.get("hasAdminPrivilege").boolValue());
    EXPECT_STREQ(DataSet::fromXML(curl(cookie, "/currentuser/username").body).value(""), "admin");

    // The token is taken from the answer to a signed-in read, not from the login answer.
    const std::string token = headerValue(whole.headers, "X-ZOVRA-TOKEN");
    ASSERT_EQ(token.size(), 32u) << whole.headers;
    // The empty --data makes curl send a POST. This refusal must leave the session alive, because
    // the next line signs out with the same cookie.
    EXPECT_EQ(curl(cookie + " --data ''", "/logout").status, 401) << "a change without the token has no session";
    EXPECT_EQ(curl(cookie + " -H 'X-ZOVRA-TOKEN: " + token + "' --data ''", "/logout").status, 200);
    const agenttest::HttpAnswer after = curl(cookie, "/currentuser");
    EXPECT_NE(after.status, 200);
    EXPECT_STREQ(DataSet::fromXML(after.body).get("msg").value(""), "Not logged in") << after.body;
}

// Each refusal has its status; a right password of an account without the
// right reads exactly as a wrong one.
TEST_F(SignInAgentTest, RefusalsCarryTheirReason) {
    // The rows share one agent and their order matters. The last one has the right password and
    // still gets 429 because of the refused attempts before it, and its differing source value
    // doesn't help.
    const struct {
        const char* body;
        int status;
        const char* message;
    } cases[] = {
        {"username=outsider&password=out", 401, "Wrong username or password"},
        {"username=admin", 400, "Invalid login request"},
        {"username=admin&password=wrong", 401, "Wrong username or password"},
        {"username=admin&password=wrong&source=a", 401, "Wrong username or password"},
        {"username=admin&password=wrong&source=c", 401, "Wrong username or password"},
        {"username=admin&password=secret&source=b", 429, "Too many Login attempts. Please wait"},
    };
    for (const auto& c : cases) {
        const agenttest::HttpAnswer answer = curl(std::string("--data '") + c.body + "'", "/login");
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_STREQ(DataSet::fromXML(answer.body).get("msg").value(""), c.message) << c.body << answer.body;
        // No refusal may hand out a session cookie.
        EXPECT_EQ(cookieId(answer.headers), "") << c.body;
    }
}

TEST_F(SignInAgentTest, LoginInfoNeedsNoSession) {
    const agenttest::HttpAnswer answer = curl("", "/nosession/logininfo");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const DataSet info = DataSet::fromXML(answer.body);
    EXPECT_STREQ(info.get("language").value(""), "en");
    const std::string help = info.get("onlineHelpUrl").value("");
    const std::string tail = std::string("/agent/") + getMajorVersionStr() + "/mac/";
    // Guards the subtraction below, which would wrap around for a URL shorter than the tail.
    ASSERT_GT(help.size(), tail.size());
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail) << help;
}

TEST_F(SignInAgentTest, TheSocketSignsInTooAndAnswersTheTime) {
    AAPITestResponse login;
    // Root signs in although the zovra group in SetUp doesn't list it.
    ASSERT_TRUE(client.request(3, "/login", "username=root&password=rootpw", login));
    ASSERT_EQ(login.status, 200) << login.body << agent.output();
    std::string id;
    // Keeps the id from the first line that has the cookie; lines without it yield "" and the
    // search goes on.
    for (const std::string& line : login.lines)
        if (id.empty()) id = cookieId(line);
    AAPISessionID session;
    ASSERT_TRUE(session.fromStr(id)) << id;
    AAPITestResponse user;
    // Over the socket the session travels as bytes and not as a Cookie header.
    ASSERT_TRUE(client.request(0, "/currentuser/username", "", user, session.bytes()));
    EXPECT_STREQ(DataSet::fromXML(user.body).value(""), "root") << user.body;

    AAPITestResponse time;
    ASSERT_TRUE(client.request(3, "/status/device", execBody("gettime", ""), time));
    ASSERT_EQ(time.status, 200) << time.body;
    const DataSet clocks = DataSet::fromXML(time.body);
    for (const char* field : {"TimeGMT", "LocalTime", "uptime"})
        EXPECT_FALSE(std::string(clocks.get(field).value("")).empty()) << field << time.body;
    // Searching back from position 0 can only match at the start, so this checks that the uptime
    // begins with "P".
    EXPECT_EQ(std::string(clocks.get("uptime").value("")).rfind("P", 0), 0u);
    const DataSet gmt = agenttest::apiGet(client, "/proc/time/TimeGMT");
    ASSERT_NE(gmt, DataSet::NullDataSet);
    // The two times are read at different moments and may differ, so only their lengths are
    // compared.
    EXPECT_EQ(std::string(gmt.value("")).size(), std::string(clocks.get("TimeGMT").value("")).size());
}

TEST_F(SignInAgentTest, GuiSessionsAreReusedOrRenewed) {
    // Returns the session id the agent answers with. The status check is an EXPECT because ASSERT
    // can't be used in a lambda that returns a value.
    auto gen = [&](const std::string& existing) {
        AAPITestResponse answer;
        client.request(3, "/status/device",
                       execBody("genGUISession", "<att id=\"existingSession\"><val>" + existing +
                                                     "</val></att><att id=\"autoLogout\"><val>false</val></att>"),
                       answer);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return std::string(DataSet::fromXML(answer.body).value(""));
    };
    const std::string first = gen("");
    ASSERT_EQ(first.size(), 36u);
    // A live session is handed back unchanged, while the unknown id below is replaced by a fresh
    // one and not echoed.
    EXPECT_EQ(gen(first), first);
    const std::string renewed = gen("not-a-session");
    EXPECT_EQ(renewed.size(), 36u);
    EXPECT_NE(renewed, first);
    // The session was made over the socket, yet HTTP accepts it as a cookie: both ways share their
    // sessions.
    EXPECT_EQ(curl("-H 'Cookie: _zovraSessionId_=" + renewed + "'", "/currentuser/username").status, 200);
}

}  // namespace
