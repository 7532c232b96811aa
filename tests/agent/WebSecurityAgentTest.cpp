// The built zovra-agent's web server against hostile local users and pages:
// curl runs under setpriv as the users of nss_wrapper's files (PAM through
// pam_wrapper), a flood comes from a child that became another user, and a
// page of another loopback port is opened in headless Chromium.
//   admin (1001) and mia (1002) are in group zovra; eve (1003) is not.
//   "Admin" and "ADMIN" reach admin's account too, as in a directory that
//   ignores the case of names.
#include "tests/agent/AgentTestSupport.h"
#include "HTTPServer/HTTPServer.h"
#include "common/StringUtils.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HeadlessChromium.h"
#include "tests/support/PamWrapper.h"
#include "tests/support/WebTestServer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using agenttest::HttpAnswer;
using agenttest::eventually;
using agenttest::shell;

const uid_t kRoot = 0;
const uid_t kAdmin = 1001;
const uid_t kMia = 1002;
const uid_t kEve = 1003;
const char kLanguage[] = "/config/gui/language";
const char kCookiePrefix[] = "Set-Cookie: _zovraSessionId_=";
const char kAppData[] = ".local/share/Zovra Networks Ltd/zovra-agent";

std::string header(const std::string& head, const std::string& name) {
    const std::string lower = StringUtils::toLower(head);
    const size_t at = lower.find("\r\n" + StringUtils::toLower(name) + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    return StringUtils::trimSpaces(head.substr(from, head.find("\r\n", from) - from));
}

std::string message(const HttpAnswer& answer) {
    return answer.body.empty() ? "" : DataSet::fromXML(answer.body).get("msg").value("");
}

// A process of eve's own opens count connections to the agent, sends the
// opening on each and holds them until told; it then says how many of them
// the agent has not closed.
class EveConnections {
public:
    EveConnections(int port, int count, const std::string& opening) : mFds(static_cast<size_t>(count), -1) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (pipe(mReady) != 0 || pipe(mRelease) != 0) return;
        mChild = fork();
        if (mChild != 0) {
            close(mReady[1]);
            close(mRelease[0]);
            return;
        }
        // Only system calls from here: the test has threads.
        close(mReady[0]);
        close(mRelease[1]);
        const rlimit files{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
        char opened = 1;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0 || setgroups(0, nullptr) != 0 || setresgid(kEve, kEve, kEve) != 0 ||
            setresuid(kEve, kEve, kEve) != 0)
            opened = 0;
        for (int& fd : mFds) {
            if (!opened) break;
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                send(fd, opening.data(), opening.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(opening.size()))
                opened = 0;
        }
        if (write(mReady[1], &opened, 1) != 1) _exit(1);
        char done;
        (void)read(mRelease[0], &done, 1);
        int open = 0;
        for (int fd : mFds) {
            pollfd closed{fd, POLLIN | POLLRDHUP, 0};
            if (poll(&closed, 1, 0) == 0) ++open;
        }
        _exit(write(mReady[1], &open, sizeof open) == sizeof open ? 0 : 1);
    }
    ~EveConnections() { stillOpen(); }

    // True once every connection is open and its opening sent.
    bool opened() {
        pollfd wait{mReady[0], POLLIN, 0};
        char opened = 0;
        return mChild > 0 && poll(&wait, 1, 120000) == 1 && read(mReady[0], &opened, 1) == 1 && opened == 1;
    }
    bool holding() const { return mChild > 0 && waitpid(mChild, nullptr, WNOHANG) == 0; }
    // Ends the process: how many of its connections were still open, -1
    // when it failed.
    int stillOpen() {
        if (mChild <= 0) return -1;
        close(mRelease[1]);
        int open = -1;
        if (read(mReady[0], &open, sizeof open) != sizeof open) open = -1;
        close(mReady[0]);
        int status = -1;
        if (waitpid(mChild, &status, 0) != mChild || !WIFEXITED(status) || WEXITSTATUS(status) != 0) open = -1;
        mChild = -1;
        return open;
    }

private:
    std::vector<int> mFds;
    int mReady[2] = {-1, -1};
    int mRelease[2] = {-1, -1};
    pid_t mChild = -1;
};

class WebSecurityAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pamwrapper::usable()) GTEST_SKIP() << "pam_wrapper or nss_wrapper is not usable in this build";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        std::ofstream(agent.path("passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                               "admin:x:1001:1001::/:/bin/sh\n"
                                               "Admin:x:1001:1001::/:/bin/sh\n"
                                               "ADMIN:x:1001:1001::/:/bin/sh\n"
                                               "mia:x:1002:1002::/:/bin/sh\n"
                                               "eve:x:1003:1003::/:/bin/sh\n";
        std::ofstream(agent.path("group")) << "root:x:0:\nadmin:x:1001:\nmia:x:1002:\neve:x:1003:\n"
                                              "zovra:x:4242:admin,mia\n";
        pamwrapper::writeService(temp.path(), "zovra-agent",
                                 "admin:secret:zovra-agent\nAdmin:secret:zovra-agent\nADMIN:secret:zovra-agent\n"
                                 "mia:miapw:zovra-agent\neve:evepw:zovra-agent\n");
        agenttest::shell("mkdir -p '" + trayFolder() + "' && echo tray > '" + trayFolder() + "/trayicon.txt'");
        std::map<std::string, std::string> env = pamwrapper::environment(temp.path());
        env["ZOVRA_USERS_ROOT"] = temp / "homes";
        agent.start({}, env);
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        port = atoi(agenttest::apiGet(client, "/status/agent/httpServer/port").value("0"));
        ASSERT_GT(port, 0) << agent.output();
    }
    void TearDown() override {
        client.disconnect();
        agent.terminate();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    // A user's tray folder, which a support report reads.
    std::string trayFolder() const { return temp / (std::string("homes/admin/") + kAppData); }
    // A web session made over the local socket, as the tray makes one.
    std::string guiSession() {
        AAPITestResponse made;
        EXPECT_TRUE(client.request(3, "/status/device",
                                   "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>"
                                   "genGUISession</val></att><att id=\"param\"><obj /></att></obj>",
                                   made));
        return DataSet::fromXML(made.body).value("");
    }
    // A page of another server that frames the agent's page with the session
    // in its address and runs script once the frame has loaded.
    WebTestServer::Answer framingPage(const std::string& id, const std::string& onLoad) const {
        WebTestServer::Answer page;
        page.headers = {"Content-Type: text/html"};
        page.body = "<html><body><iframe id=\"agent\" src=\"" + base() + "/admingui/main-agent.html?_zovraSessionId_=" +
                    id + "\"></iframe><script>document.getElementById('agent').onload = function () {" + onLoad +
                    " };</script></body></html>";
        return page;
    }

    // curl as the user, on a path below the API, or on a whole URL.
    HttpAnswer curlAs(uid_t user, const std::string& options, const std::string& path) {
        const std::string target = path.rfind("http", 0) == 0 ? path : base() + "/admingui/api" + path;
        const std::string who = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) +
                                " --clear-groups ";
        return agenttest::curlAnswer(
            agenttest::shell(who + "curl -s -i --max-time 30 " + options + " '" + target + "' 2>&1"));
    }
    // The session id the user gets for the password, "" when refused.
    std::string signIn(uid_t user, const std::string& name, const std::string& password) {
        const HttpAnswer answer = curlAs(user, "--data-urlencode username=" + name + " --data-urlencode password=" +
                                                   password, "/login");
        const size_t at = answer.headers.find(kCookiePrefix);
        if (answer.status != 200 || at == std::string::npos) return "";
        const size_t from = at + strlen(kCookiePrefix);
        return answer.headers.substr(from, answer.headers.find(';', from) - from);
    }
    // The session's anti-forgery token, as a GET of its owner shows it.
    std::string tokenOf(uid_t owner, const std::string& id) {
        return header(curlAs(owner, cookie(id), "/currentuser").headers, "X-ZOVRA-TOKEN");
    }
    static std::string cookie(const std::string& id) { return "-H 'Cookie: _zovraSessionId_=" + id + "'"; }
    static std::string token(const std::string& value) { return " -H 'X-ZOVRA-TOKEN: " + value + "'"; }
    static std::string put(const std::string& value) {
        return " -X PUT -H 'Content-Type: text/xml' --data-binary '<val>" + value + "</val>'";
    }

    std::string language() { return agenttest::apiGet(client, kLanguage).value(""); }
    // The agent's trace names the refusal.
    bool traced(const std::string& text) {
        return agent.output().find(text) != std::string::npos ||
               agenttest::slurp(agent.path("log/agent.log")).find(text) != std::string::npos;
    }

    // The agent has taken every connection to its port from the queue and
    // read all that each sent.
    bool agentReadAll() {
        const std::string ours = " '( sport = :" + std::to_string(port) + " )' | awk ";
        const std::string queued = shell("ss -Hltn" + ours + "'$2 != 0' | wc -l");
        const std::string unread = shell("ss -Htn state established" + ours + "'$1 != 0' | wc -l");
        return std::atoi(queued.c_str()) == 0 && std::atoi(unread.c_str()) == 0;
    }

    TempDir temp;
    agenttest::AgentProcess agent{temp};
    AAPITestClient client;
    int port = 0;
};

// A cookie reaches every port of 127.0.0.1, so other users' servers too:
// whoever else presents it, the session serves only the user who signed in.
TEST_F(WebSecurityAgentTest, ASessionServesOnlyTheUserWhoSignedIn) {
    const std::string id = signIn(kAdmin, "admin", "secret");
    ASSERT_EQ(36u, id.size()) << agent.output();
    const std::string right = tokenOf(kAdmin, id);
    ASSERT_EQ(32u, right.size());
    const std::string before = language();
    const struct {
        const char* what;
        uid_t user;
        std::string options;
        std::string path;
        int status;
    } cases[] = {
        {"a member of the group reads", kMia, cookie(id), "/currentuser", 401},
        {"another user reads", kEve, cookie(id), "/currentuser", 401},
        {"root reads", kRoot, cookie(id), "/currentuser", 401},
        {"another user changes with the token", kEve, cookie(id) + token(right) + put("xx"), kLanguage, 401},
        {"another user names it in the query", kEve, "", base() + "/admingui/api/currentuser?_zovraSessionId_=" + id,
         401},
        {"the owner reads", kAdmin, cookie(id), "/currentuser", 200},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = curlAs(c.user, c.options, c.path);
        EXPECT_EQ(c.status, answer.status) << c.what << "\n" << answer.headers << answer.body;
        EXPECT_EQ(c.status == 200, !header(answer.headers, "X-ZOVRA-TOKEN").empty()) << c.what;
        if (c.status == 401) {
            EXPECT_EQ("Not logged in", message(answer)) << c.what;
        }
        EXPECT_EQ(before, language()) << c.what;
    }
    EXPECT_TRUE(traced("it belongs to another peer")) << agent.output();
    EXPECT_EQ(200, curlAs(kAdmin, cookie(id) + token(right) + put("de"), kLanguage).status);
    EXPECT_EQ("de", language());
}

// The same in a real browser: a page on another user's server of another
// loopback port gets the session's cookie from the browser of the user who
// signed in, and its owner presents it from his own account.
TEST_F(WebSecurityAgentTest, ACookieABrowserGaveAnotherPortServesNoOneElse) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    // The browser runs as root, the user of this client's socket session.
    const std::string id = guiSession();
    ASSERT_EQ(36u, id.size());
    WebTestServer thief;
    thief.answer("/attack.html",
                 framingPage(id, " var img = new Image(); img.src = '/steal.png'; document.body.appendChild(img);"));

    ChildProcess browser(headlessChromium(temp / "chromium-profile", thief.url("/attack.html"), temp / "chromium.txt"));

    std::string stolen;
    EXPECT_TRUE(eventually([&] {
        for (const std::string& head : thief.heads()) {
            const size_t at = head.find("_zovraSessionId_=");
            if (head.rfind("GET /steal.png ", 0) == 0 && at != std::string::npos) stolen = head.substr(at + 17, 36);
        }
        return !stolen.empty();
    }, 120000)) << agenttest::slurp(temp / "chromium.txt");
    ASSERT_EQ(id, stolen) << "the browser sent the agent's cookie to the other port";

    const std::string before = language();
    for (uid_t thiefUser : {kEve, kMia}) {
        const HttpAnswer read = curlAs(thiefUser, cookie(stolen), "/currentuser");
        EXPECT_EQ(401, read.status) << thiefUser << read.headers << read.body;
        EXPECT_EQ("", header(read.headers, "X-ZOVRA-TOKEN")) << thiefUser;
        EXPECT_EQ(401, curlAs(thiefUser, cookie(stolen) + put("xx"), kLanguage).status) << thiefUser;
    }
    EXPECT_EQ(before, language());
    EXPECT_EQ(200, curlAs(kRoot, cookie(stolen), "/currentuser").status) << "the session still serves its owner";
}

// Every change needs the session's token, whatever the method, and a
// request naming another site in Origin or Host is refused before it runs.
TEST_F(WebSecurityAgentTest, ChangesNeedTheTokenAndComeFromTheAgentsOwnPages) {
    const std::string id = signIn(kAdmin, "admin", "secret");
    ASSERT_EQ(36u, id.size()) << agent.output();
    const std::string right = tokenOf(kAdmin, id);
    ASSERT_EQ(32u, right.size());
    const std::string other = tokenOf(kMia, signIn(kMia, "mia", "miapw"));
    ASSERT_EQ(32u, other.size());
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string foreign = "http://127.0.0.1:" + std::to_string(port + 1);
    const std::string before = language();
    const struct {
        const char* what;
        std::string options;
        int status;
    } cases[] = {
        {"PUT without token", put("xx"), 401},
        {"PUT with another session's token", token(other) + put("xx"), 401},
        {"PUT with a made-up token", token(std::string(32, '0')) + put("xx"), 401},
        {"POST without token", " -H 'Content-Type: text/xml' --data-binary '<val>xx</val>'", 401},
        {"DELETE without token", " -X DELETE", 401},
        {"PUT with the token from another loopback origin", token(right) + " -H 'Origin: " + foreign + "'" + put("xx"),
         403},
        {"PUT with the token from an opaque origin", token(right) + " -H 'Origin: null'" + put("xx"), 403},
        {"PUT with the token under a rebound name", token(right) + " -H 'Host: rebound.example:" +
                                                         std::to_string(port) + "'" + put("xx"),
         403},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = curlAs(kAdmin, cookie(id) + c.options, kLanguage);
        EXPECT_EQ(c.status, answer.status) << c.what << "\n" << answer.headers << answer.body;
        EXPECT_EQ(before, language()) << c.what;
    }
    EXPECT_TRUE(traced("missing or wrong anti-forgery token")) << agent.output();
    EXPECT_TRUE(traced("it comes from another site")) << agent.output();

    // A page of another site cannot even try a password.
    const HttpAnswer login =
        curlAs(kAdmin, "-H 'Origin: " + foreign + "' --data 'username=admin&password=secret'", "/login");
    EXPECT_EQ(403, login.status) << login.headers;
    EXPECT_EQ(std::string::npos, login.headers.find(kCookiePrefix));

    // The agent's own pages, by either name, with the token.
    EXPECT_EQ(200, curlAs(kAdmin, cookie(id) + token(right) + " -H 'Origin: http://" + own + "'" + put("fr"),
                          kLanguage)
                       .status);
    EXPECT_EQ("fr", language());
    EXPECT_EQ(200, curlAs(kAdmin,
                          cookie(id) + token(right) + " -H 'Origin: http://localhost:" + std::to_string(port) + "'" +
                              put("de"),
                          base().replace(7, 9, "localhost") + "/admingui/api" + kLanguage)
                       .status);
    EXPECT_EQ("de", language());
}

// Failures count per user name and local user: another user's wrong
// passwords for the administrator's name hold up only that other user, and
// a right password without the right reads as a wrong one.
TEST_F(WebSecurityAgentTest, AnotherUserCannotLockTheAdministratorOut) {
    const std::string body = "--data 'username=admin&password=guess'";
    for (int i = 0; i < 3; ++i) {
        const HttpAnswer answer = curlAs(kEve, body, "/login");
        EXPECT_EQ(401, answer.status) << i << answer.body;
        EXPECT_EQ("Wrong username or password", message(answer));
    }
    const HttpAnswer held = curlAs(kEve, "--data 'username=admin&password=secret'", "/login");
    EXPECT_EQ(429, held.status) << "eve must wait, even with the right password";
    EXPECT_EQ("Too many Login attempts. Please wait", message(held));
    EXPECT_EQ(std::string::npos, held.headers.find(kCookiePrefix));

    EXPECT_EQ(36u, signIn(kAdmin, "admin", "secret").size()) << "the administrator is not held up";

    const HttpAnswer wrong = curlAs(kEve, "--data 'username=eve&password=nope'", "/login");
    const HttpAnswer right = curlAs(kEve, "--data 'username=eve&password=evepw'", "/login");
    EXPECT_EQ(401, right.status);
    EXPECT_EQ(wrong.status, right.status);
    EXPECT_EQ(wrong.body, right.body) << "a non-member's right password tells nothing";

    const HttpAnswer unknown = curlAs(kAdmin, cookie("0f6a7c2e-5d1b-4c8e-9a3f-2b7d4e6c8a10"), "/currentuser");
    EXPECT_EQ(401, unknown.status) << "an unknown session is not a server fault";
    EXPECT_EQ("Not logged in", message(unknown));
}

// The tries belong to the account, whichever spelling of its name reaches
// it: eve's three wrong passwords under three spellings hold her up on a
// fourth, even with the right password.
TEST_F(WebSecurityAgentTest, EverySpellingOfAnAccountSharesItsTries) {
    for (const char* name : {"admin", "Admin", "ADMIN"}) {
        const HttpAnswer answer = curlAs(kEve, std::string("--data 'username=") + name + "&password=guess'", "/login");
        EXPECT_EQ(401, answer.status) << name << answer.body;
    }
    const HttpAnswer held = curlAs(kEve, "--data 'username=Admin&password=secret'", "/login");
    EXPECT_EQ(429, held.status) << held.body;
    EXPECT_EQ("Too many Login attempts. Please wait", message(held));
    EXPECT_EQ(36u, signIn(kAdmin, "admin", "secret").size()) << "the administrator is not held up";
}

// A stream of names no account has is one count for its sender: it costs
// no more tries (nor memory) than one name, and leaves the lockout of a
// name under attack, and everyone else, as they were.
TEST_F(WebSecurityAgentTest, AStreamOfUnknownNamesHoldsUpOnlyItsSender) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(401, curlAs(kEve, "--data 'username=admin&password=guess'", "/login").status);
    std::vector<int> statuses;
    for (int i = 0; i < 12; ++i)
        statuses.push_back(
            curlAs(kEve, "--data 'username=nobody" + std::to_string(i) + "&password=guess'", "/login").status);
    EXPECT_EQ((std::vector<int>{401, 401, 401, 429, 429, 429, 429, 429, 429, 429, 429, 429}), statuses);
    EXPECT_EQ(429, curlAs(kEve, "--data 'username=admin&password=secret'", "/login").status)
        << "eve's lockout on the administrator's name still holds";
    EXPECT_EQ(401, curlAs(kMia, "--data 'username=nobody0&password=guess'", "/login").status)
        << "another user is not held up by eve's names";
    EXPECT_EQ(36u, signIn(kAdmin, "admin", "secret").size());
}

// Eve holds 2,000 idle connections open from a process of her own; a
// health check of the administrator is served while she still holds them.
TEST_F(WebSecurityAgentTest, AFloodOfIdleConnectionsKeepsNoOneElseWaiting) {
    EveConnections eve(port, 2000, "");
    EXPECT_TRUE(eve.opened()) << "eve's process opened every connection";
    // Her connections stand in the system's queue ahead of any other: the
    // agent takes each in turn, at the speed of a loaded machine.
    ASSERT_TRUE(eventually([&] { return agentReadAll(); }, 120000)) << shell("ss -tn");

    const std::string id = signIn(kAdmin, "admin", "secret");
    EXPECT_EQ(36u, id.size()) << agent.output();
    const HttpAnswer health = curlAs(kAdmin, cookie(id), "/currentuser/username");
    EXPECT_EQ(200, health.status) << health.headers;
    EXPECT_TRUE(eve.holding()) << "eve still holds her connections";
    EXPECT_GE(eve.stillOpen(), 0);
}

// Eve begins a request body on as many connections as the agent serves at
// once and sends no more of it: the administrator's health check is served
// long before their deadline closes them, in the place of one of them.
TEST_F(WebSecurityAgentTest, StalledBodiesOfOneUserKeepNoOneElseWaiting) {
    const std::string id = signIn(kAdmin, "admin", "secret");
    ASSERT_EQ(36u, id.size()) << agent.output();
    const std::string opening = "POST /admingui/api/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 100000\r\n\r\nusername=";
    EveConnections eve(port, HTTPServer::kMaxConnections, opening);
    ASSERT_TRUE(eve.opened());
    ASSERT_TRUE(eventually([&] { return agentReadAll(); }, 60000)) << shell("ss -tn");

    const HttpAnswer health = curlAs(kAdmin, cookie(id), "/currentuser/username");
    EXPECT_EQ(200, health.status) << health.headers;
    EXPECT_GE(eve.stillOpen(), HTTPServer::kMaxConnections - HTTPServer::kMaxConnectionsPerPeer)
        << "served only once her deadlines closed her connections";
}

// A page of another loopback port, open in the same browser as the
// agent's pages, posts a form to the agent with the session's cookie.
TEST_F(WebSecurityAgentTest, APageOfAnotherPortCannotChangeSettings) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    // The browser runs as root, the user of this client's socket session.
    const std::string id = guiSession();
    ASSERT_EQ(36u, id.size());
    const std::string before = language();
    WebTestServer page;
    WebTestServer::Answer attack;
    attack.headers = {"Content-Type: text/html"};
    attack.body = "<html><body>"
                  "<iframe id=\"agent\" src=\"" + base() + "/admingui/main-agent.html?_zovraSessionId_=" + id +
                  "\"></iframe><iframe name=\"sink\"></iframe>"
                  "<form method=\"POST\" target=\"sink\" action=\"" + base() + "/admingui/api" + kLanguage + "\">"
                  "<input name=\"inputXML\" value=\"&lt;val&gt;xx&lt;/val&gt;\"></form>"
                  "<script>document.getElementById('agent').onload = function () {"
                  " document.forms[0].submit(); };</script></body></html>";
    page.answer("/attack.html", attack);

    ChildProcess browser(headlessChromium(temp / "chromium-profile", page.url("/attack.html"), temp / "chromium.txt"));

    EXPECT_TRUE(eventually([&] { return traced("refused POST /admingui/api/config/gui/language from uid 0"); },
                           120000))
        << agenttest::slurp(temp / "chromium.txt") << agent.output();
    const std::vector<std::string> served = page.requests();
    EXPECT_NE(served.end(), std::find(served.begin(), served.end(), "/attack.html"));
    EXPECT_EQ(before, language());
}

// A page of another loopback port makes the browser fetch the support
// report with the session's cookie, as an image: the agent must not start
// it (reading every user's tray folder) for a request the page forged.
TEST_F(WebSecurityAgentTest, APageOfAnotherPortCannotStartASupportReport) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, trayFolder().c_str(), IN_OPEN | IN_ACCESS), 0);
    // The browser runs as root, the user of this client's socket session.
    const std::string id = guiSession();
    ASSERT_EQ(36u, id.size());
    WebTestServer page;
    page.answer("/attack.html", framingPage(id, " var report = new Image();"
                                                " report.onload = report.onerror = function () {"
                                                "  var done = new Image(); done.src = '/done.png';"
                                                " document.body.appendChild(done); };"
                                                " report.src = '" + base() + "/admingui/api/supportreport';"
                                                " document.body.appendChild(report);"));

    ChildProcess browser(headlessChromium(temp / "chromium-profile", page.url("/attack.html"), temp / "chromium.txt"));

    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> served = page.requests();
        return std::find(served.begin(), served.end(), "/done.png") != served.end();
    }, 120000)) << agenttest::slurp(temp / "chromium.txt") << agent.output();
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 1) << "the report read the users' tray folders";
    close(watch);
    EXPECT_TRUE(traced("GET /admingui/api/supportreport runs without its session")) << agent.output();

    // The agent's own client, with the token, still gets its report.
    EXPECT_EQ("200", shell("curl -s -o /dev/null -w '%{http_code}' --max-time 60 " + cookie(id) +
                           token(tokenOf(kRoot, id)) + " '" + base() + "/admingui/api/supportreport'"));
}

}  // namespace
