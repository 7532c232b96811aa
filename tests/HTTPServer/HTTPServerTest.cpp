/*
 * Runs an HTTPServer on a loopback port and checks what clients get back over the wire: files and
 * redirects, sessions and tokens, parsing errors, and how connections share the slots. The fixture
 * unpacks the web files into a temporary directory, registers one live session and starts the loop
 * thread last; curl or RawClient then sends the requests. While the loop runs, the server's count
 * and timeout are reached through loop->call, and the test that changes listeners stops the loop
 * first. Connection tests spread clients over local users, since the share of one peer and the
 * total limit act separately.
 */
#include "tests/support/HTTPTestHarness.h"

#include "HTTPServer/HTTPConnHandler.h"
#include "common/PeerIdentity.h"
#include "libaapi/AAPISessionAccess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"

#include <openssl/sha.h>
#include <sys/ioctl.h>

#include <fstream>

using namespace httptest;

namespace {
class HTTPServerTest : public ::testing::Test {
protected:
    // Order matters: files, session and response map are ready before the server is given them,
    // and the loop starts last, so the direct calls to the server here do not run beside it.
    void SetUp() override {
        webRoot = tmp / "www";
        int status = -1;
        run({"mkdir", "-p", webRoot}, &status);
        ASSERT_EQ(0, status);
        run({"bsdtar", "-xf", builtPath(ZOVRA_GUI_ZIP), "-C", webRoot}, &status);
        ASSERT_EQ(0, status) << "res/gui.zip is built with the library";
        writeFile("admingui/js/a+b.js", "var ab = 1;\n");
        // 262144 bytes, 256 KiB, is the largest body sent with a length; the next file is one byte
        // longer and must go chunked, and the third covers an empty body.
        writeFile("admingui/common/exact.bin", std::string(262144, 'e'));
        writeFile("admingui/common/over.bin", std::string(262145, 'o'));
        writeFile("admingui/common/empty.txt", "");

        liveId = AAPISessionID::generate();
        // The pointer leads to no object. It serves as an identity only, so nothing these tests
        // reach may follow it.
        sessions.sessions[liveId] = reinterpret_cast<NASSession*>(0x1510);
        buildNormalMap(map, webRoot, &config.map);
        server.reset(new HTTPServer);
        server->setSessionManager(&sessions);
        server->setResponseMap(&map);
        // The last field is the port. 0 lets the kernel pick a free one, which is read back below,
        // so test runs side by side do not collide.
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        server->setListenPorts(&endpoint, 1);
        port = server->getLocalPort();
        ASSERT_GT(port, 0);
        loop.reset(new LoopThread);
    }
    // The loop goes before the server, which it must not find destroyed.
    void TearDown() override {
        loop.reset();
        server.reset();
    }

    // The relative path may climb out of the web root; the test of refused paths uses this. The
    // directory is made first because ofstream creates none.
    void writeFile(const std::string& relative, const std::string& content) {
        std::string path = webRoot + "/" + relative;
        run({"mkdir", "-p", path.substr(0, path.rfind('/'))});
        // The temporary stream closes at the end of this statement, so the content is written out
        // before a request can ask for it.
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // curl -s -i with the extra arguments; the answer head and body.
    std::string curl(std::vector<std::string> args) {
        // -i puts the answer's head into the output, where parseReply needs it. Without -L a
        // redirect is returned, not followed, and --max-time ends a request that hangs.
        std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    Reply curlReply(std::vector<std::string> args) {
        Reply r;
        std::string out = curl(std::move(args));
        // A result of 0 marks the test as failed and shows the raw output, but the caller goes on
        // with whatever r holds.
        EXPECT_GT(parseReply(out, r), 0u) << out;
        return r;
    }
    std::string cookie() const { return "Cookie: _zovraSessionId_=" + liveId.toStr(); }
    // True once the server holds n live connections.
    bool waitForConnections(int n) {
        // The count is taken through loop->call because the loop is at work on the connections.
        // live is used on the next line, so call has to return only after the lambda has run.
        return agenttest::eventually([&] {
            int live = 0;
            loop->call([&] { live = server->getConnectionCount(); });
            return live == n;
        });
    }
    Reply exchange(const std::string& bytes) {
        RawClient client(port);
        client.send(bytes);
        auto replies = client.replies(1);
        EXPECT_EQ(1u, replies.size());
        return replies.empty() ? Reply() : replies[0];
    }

    // Members are destroyed in reverse order, so loop and server go before the map, sessions and
    // config handed over by pointer. Keep the two below those when adding members.
    TempDir tmp;
    std::string webRoot;
    TestConfig config;
    TestSessionManager sessions;
    AAPISessionID liveId;
    AAPISResponseMap map;
    std::unique_ptr<HTTPServer> server;
    std::unique_ptr<LoopThread> loop;
    int port = 0;
};

// SHA-1 gives 20 bytes, 40 hex digits; cut to 32 they have the length of a real token, so a
// refusal must come from the content and not from the length.
std::string sha1Token(const std::string& id) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
    return StringUtils::buffer2StrHex(digest, SHA_DIGEST_LENGTH).substr(0, 32);
}
}  // namespace

// ---- static files and redirects

TEST_F(HTTPServerTest, RedirectsCarryTheQueryAndTheLoginTarget) {
    // The query is carried over, but a target parameter in it is dropped and a fixed one put at
    // the end: settings-agent.html?target=/x&y=2 goes to
    // login-agent.html?y=2&target=/admingui/main-agent.html. An accepted remote prefix is put
    // before the Location path, not inside target.
    struct Case {
        const char* path;
        bool withSession;
        std::vector<std::string> extra;
        const char* location;
    } cases[] = {
        {"/", false, {}, "/admingui/main-agent.html"},
        {"/?x=1", false, {}, "/admingui/main-agent.html?x=1"},
        {"/admingui/", true, {}, "/admingui/main-agent.html"},
        {"/admingui/main-agent.html?x=1&target=/a", false, {},
         "/admingui/login-agent.html?x=1&target=/admingui/main-agent.html"},
        {"/admingui/main-agent.html", false, {}, "/admingui/login-agent.html?target=/admingui/main-agent.html"},
        {"/admingui/settings-agent.html?target=/x&y=2", false, {},
         "/admingui/login-agent.html?y=2&target=/admingui/main-agent.html"},
        {"/remote/dev/admingui/main-tray.html", false, {"-H", "X-ZOVRA-RemoteAccessUrl: /remote/dev"},
         "/remote/dev/admingui/login-agent.html?target=/admingui/main-agent.html"},
        {"/", false, {"-H", "X-ZOVRA-RemoteAccessUrl: //evil.example"}, "/admingui/main-agent.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> args = c.extra;
        if (c.withSession) args.insert(args.end(), {"-H", cookie()});
        args.push_back(url(c.path));
        Reply r = curlReply(args);
        // 307 tells the client to repeat the request with the same method.
        EXPECT_EQ(307, r.status);
        EXPECT_EQ(c.location, r.get("Location"));
        EXPECT_EQ("text/html", r.get("Content-Type"));
        EXPECT_EQ("MEKT/1.0", r.get("Server"));
    }
}

TEST_F(HTTPServerTest, FilesAreServedWithTypeAndCachePolicy) {
    // Pages must be asked for anew, so they get no-cache, while styles, images and scripts may be
    // kept for 365 * 24 * 3600 = 31536000 seconds. The login page, styles and images need no
    // session, and a 404 carries no cache header.
    struct Case {
        const char* path;
        bool withSession;
        int status;
        const char* type;
        const char* cache;
    } cases[] = {
        {"/admingui/common/style.css", false, 200, "text/css", "public, max-age=31536000"},
        {"/admingui/images/logo.png", false, 200, "image/png", "public, max-age=31536000"},
        {"/admingui/login-agent.html", false, 200, "text/html", "no-cache"},
        {"/admingui/main-agent.html", true, 200, "text/html", "no-cache"},
        {"/admingui/main-tray.html", true, 200, "text/html", "no-cache"},
        {"/admingui/js/a+b.js", true, 200, "text/javascript", "public, max-age=31536000"},
        {"/admingui/common/missing.css", false, 404, "text/html", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> args;
        if (c.withSession) args = {"-H", cookie()};
        args.push_back(url(c.path));
        Reply r = curlReply(args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.type, r.get("Content-Type"));
        EXPECT_EQ(c.cache, r.get("Cache-Control"));
    }
    // The headers could be right around a wrong body, so one file is compared with its copy on
    // disk.
    Reply css = curlReply({url("/admingui/common/style.css")});
    std::ifstream in(webRoot + "/admingui/common/style.css");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), css.body);
}

TEST_F(HTTPServerTest, PathsThatLeaveTheRootOrHideBytesAreRefused) {
    // This lands next to the web root, so the file exists where the climbing paths lead and a 404
    // cannot mean that it is merely absent.
    writeFile("../outside.txt", "secret");
    // curl would fold the ".." away before sending; --path-as-is makes the server see it.
    Reply climb = curlReply({"--path-as-is", url("/../outside.txt")});
    EXPECT_EQ(404, climb.status);
    EXPECT_EQ("", climb.body);
    // The three ".." lead from common to admingui, to the web root and then above it, so a check
    // of the path's beginning alone would let this through.
    Reply inner = curlReply({"--path-as-is", url("/admingui/common/../../../outside.txt")});
    EXPECT_EQ(404, inner.status);
    // A NUL would end the file name the rules saw in full.
    Reply nul = curlReply({"-H", cookie(), url("/admingui/main-agent.html%00.css")});
    // The request had a live session, so the 400 comes from the NUL and not from a missing login.
    EXPECT_EQ(400, nul.status);
    EXPECT_NE(std::string::npos, nul.body.find("Invalid character in URI"));
}

TEST_F(HTTPServerTest, BodiesUpToOneBufferGoWithALengthLargerOnesChunked) {
    RawClient client(port);
    // Three requests in one send: each answer must be framed correctly, or the next one could not
    // be found in the stream.
    client.send("GET /admingui/common/exact.bin HTTP/1.1\r\n\r\n"
                "GET /admingui/common/over.bin HTTP/1.1\r\n\r\n"
                "GET /admingui/common/empty.txt HTTP/1.1\r\n\r\n");
    auto replies = client.replies(3);
    ASSERT_EQ(3u, replies.size());
    EXPECT_EQ("262144", replies[0].get("Content-Length"));
    EXPECT_FALSE(replies[0].chunked);
    EXPECT_EQ(std::string(262144, 'e'), replies[0].body);
    EXPECT_TRUE(replies[1].chunked);
    EXPECT_FALSE(replies[1].has("Content-Length"));
    // 262145 bytes are one full buffer of 262144 and a chunk with the single byte left over.
    EXPECT_EQ((std::vector<size_t>{262144, 1}), replies[1].chunkSizes);
    EXPECT_EQ(std::string(262145, 'o'), replies[1].body);
    EXPECT_EQ("0", replies[2].get("Content-Length"));
    // --raw leaves the chunk framing in the output. Chunk sizes are hexadecimal, so 262144 shows
    // as 40000, and the closing chunk has size 0.
    std::string raw = curl({"--raw", url("/admingui/common/over.bin")});
    EXPECT_NE(std::string::npos, raw.find("\r\n\r\n40000\r\n"));
    EXPECT_NE(std::string::npos, raw.find("\r\n1\r\no\r\n0\r\n\r\n"));
}

TEST_F(HTTPServerTest, AClientThatHalfClosesAfterItsRequestIsAnsweredThenClosed) {
    RawClient client(port);
    client.send("GET /admingui/common/exact.bin HTTP/1.1\r\n\r\n");
    ::shutdown(client.fd, SHUT_WR);
    // The end of the client's sending side must not be taken as a lost client: the answer still
    // goes out whole, and only then does the server close.
    auto replies = client.replies(1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(std::string(262144, 'e'), replies[0].body);
    EXPECT_TRUE(client.waitClosed(10000));

    // A head cut off by the close is not waited for.
    RawClient cut(port);
    // The head stops in the middle of its version and its blank line can no longer come, so the
    // server closes without an answer.
    cut.send("GET /admingui/common/exact.bin HT");
    ::shutdown(cut.fd, SHUT_WR);
    EXPECT_TRUE(cut.waitClosed(10000));
    EXPECT_TRUE(cut.buffered.empty());
}

TEST_F(HTTPServerTest, ABigAnswerReadSlowlyAfterAHalfCloseArrivesWhole) {
    std::string big;
    // Counting up makes the content differ all along, so a piece lost, repeated or out of place
    // shows. Going on to 4 MiB makes it far larger than the client's small window.
    for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
    writeFile("admingui/common/big.bin", big);
    RawClient client(port, 16384);
    client.send("GET /admingui/common/big.bin HTTP/1.1\r\n\r\n");
    ::shutdown(client.fd, SHUT_WR);
    // Nothing is read until the server has filled a good part of the window,
    // then little at a time: it must wait for room again and again.
    int room = 0;
    socklen_t roomSize = sizeof room;
    // The kernel may change the buffer size asked for, and Linux doubles it, so the threshold
    // below is worked out from the size really in use.
    ASSERT_EQ(0, getsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &room, &roomSize));
    EXPECT_TRUE(agenttest::eventually([&] {
        int queued = 0;
        // FIONREAD gives the bytes waiting to be read. A quarter is enough to ask for, since part
        // of the receive buffer goes to the kernel's own bookkeeping.
        return ioctl(client.fd, FIONREAD, &queued) == 0 && queued >= room / 4;
    })) << "the answer stopped short of the window";
    // Each poll reads once, and the server can send more only as room appears. The loop ends when
    // the client sees the close.
    EXPECT_TRUE(agenttest::eventually([&] {
        client.readSome();
        return client.closed;
    })) << "the server closes once the answer is out";
    auto replies = client.replies(1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(200, replies[0].status);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 MiB strings.
    EXPECT_TRUE(replies[0].body == big) << replies[0].body.size() << " of " << big.size() << " bytes";
}

// ---- sessions, cookies and the bridge

TEST_F(HTTPServerTest, BridgeGetNeedsTheSession) {
    // With the cookie the bridge answers and adds the session's token in a header, which later
    // requests that change something must send back.
    Reply with = curlReply({"-H", cookie(), url("/admingui/api/status/agent")});
    EXPECT_EQ(200, with.status);
    EXPECT_EQ("text/xml", with.get("Content-Type"));
    EXPECT_EQ("no-cache", with.get("Cache-Control"));
    EXPECT_NE(std::string::npos, with.body.find("6.0.687.2"));
    EXPECT_EQ(HTTPConnHandler::getTokenFromSessionId(liveId.toStr()), with.get("X-ZOVRA-TOKEN"));
    EXPECT_FALSE(with.has("Set-Cookie")) << "a cookie session is not set again";

    // The bridge says 401 where a page without a session redirects to the login page with 307.
    Reply without = curlReply({url("/admingui/api/status/agent")});
    EXPECT_EQ(401, without.status) << "a missing session is no server fault";
    EXPECT_NE(std::string::npos, without.body.find("Not logged in"));
    EXPECT_FALSE(without.has("X-ZOVRA-TOKEN"));
}

TEST_F(HTTPServerTest, QueryIdBecomesAStrictCookieOnlyForALiveSession) {
    // An id in the query logs in like the cookie, and the answer sets that cookie so that later
    // requests need no id in their address. HttpOnly hides it from scripts, and SameSite=Strict
    // keeps browsers from sending it with requests started by other sites.
    Reply live = curlReply({url("/admingui/main-agent.html?_zovraSessionId_=" + liveId.toStr())});
    EXPECT_EQ(200, live.status);
    EXPECT_EQ("_zovraSessionId_=" + liveId.toStr() + "; path=/; HttpOnly; SameSite=Strict", live.get("Set-Cookie"));
    EXPECT_EQ(32u, live.get("X-ZOVRA-TOKEN").size());

    // This id has the right form but is not in the session manager, so the request is treated as
    // having no session and goes to the login page.
    std::string dead = AAPISessionID::generate().toStr();
    Reply unknown = curlReply({url("/admingui/main-agent.html?_zovraSessionId_=" + dead)});
    EXPECT_EQ(307, unknown.status);
    EXPECT_FALSE(unknown.has("Set-Cookie"));
    EXPECT_FALSE(unknown.has("X-ZOVRA-TOKEN"));
    // Text that is no id at all must not find its way into a Set-Cookie header either.
    Reply garbage = curlReply({url("/admingui/main-agent.html?_zovraSessionId_=%3Cscript%3E")});
    EXPECT_FALSE(garbage.has("Set-Cookie"));
}

namespace {
// Each fake session is bound to the peer recorded for it.
struct OwnerBySession : AAPISessionAccess {
    int sessionSource(NASSession*) override { return 0; }
    // A session without an entry is refused to everyone, so clearing owners binds the sessions to
    // nobody.
    bool presentableBy(NASSession* session, const PeerIdentity& peer) override {
        auto it = owners.find(session);
        return it != owners.end() && it->second.sameAs(peer);
    }
    void setRequestConnection(NASSession*, AAPIConnHandler*) override {}
    void auditCommandFailure(const AAPIRequest&, const std::string&) override {}
    // The key is compared as an address and not followed, which is why the fake session pointers
    // will do.
    std::map<NASSession*, PeerIdentity> owners;
};

// Installs the access object for the life of a scope, through the loop because the server consults
// it there. Declare the object before the scope: the destructor then installs nullptr while the
// object still exists. It does not bring back an earlier one.
struct AccessScope {
    AccessScope(LoopThread& loop, AAPISessionAccess* access) : mLoop(loop) {
        mLoop.call([&] { AAPISessionAccess::install(access); });
    }
    ~AccessScope() {
        mLoop.call([] { AAPISessionAccess::install(nullptr); });
    }
    LoopThread& mLoop;
};

// Clients spread over the four users get the ids 5000 to 5003, from kFirstUser + i % kUsers. 4321
// lies outside that range, so the two groups do not add to each other's share.
const uid_t kOtherUser = 4321;
const uid_t kFirstUser = 5000;
const int kUsers = 4;
}  // namespace

// Every session named by id, of whatever source, keeps a request that
// changes something only with its token; a GET needs none.
TEST_F(HTTPServerTest, EveryChangeNeedsTheSessionsToken) {
    // The session cookie goes with every row, so only the token decides. A missing, shortened or
    // foreign token is handled like no login at all, with 401.
    std::string id = liveId.toStr();
    std::string right = HTTPConnHandler::getTokenFromSessionId(id);
    EXPECT_EQ(32u, right.size());
    // The token must not be the plain SHA-1 of the id; the table below checks that such a value is
    // refused as well.
    EXPECT_NE(sha1Token(id), right);
    const std::string setting = "/admingui/api/config/logging/general/LogKeepPeriod";
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string token;
        bool keepsSession;
    } cases[] = {
        {"POST without token", "POST", setting, "", false},
        {"POST with the token", "POST", setting, right, true},
        {"POST with a SHA-1 token", "POST", setting, sha1Token(id), false},
        {"POST with a short token", "POST", setting, right.substr(0, 31), false},
        {"POST to the logging settings without token", "POST", "/admingui/api/config/logging/general", "", false},
        {"PUT without token", "PUT", setting, "", false},
        {"PUT with another session's token", "PUT", setting,
         HTTPConnHandler::getTokenFromSessionId(AAPISessionID::generate().toStr()), false},
        {"PUT with the token", "PUT", setting, right, true},
        {"DELETE without token", "DELETE", setting, "", false},
        {"DELETE with the token", "DELETE", setting, right, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = config.changes;
        // Without a Content-Type of its own, curl would label this data as a form, and the server
        // would decode it as one.
        std::vector<std::string> args = {"-X", c.method, "-H", cookie(), "-H", "Content-Type: text/xml",
                                         "--data-binary", "<val>42</val>"};
        if (!c.token.empty()) args.insert(args.end(), {"-H", "X-ZOVRA-TOKEN: " + c.token});
        args.push_back(url(c.path));
        Reply r = curlReply(args);
        EXPECT_EQ(c.keepsSession ? 200 : 401, r.status) << r.body;
        // The status alone would not show whether a refused request still changed something, so
        // the config's own counter must stand still.
        EXPECT_EQ(c.keepsSession ? before + 1 : before, config.changes.load());
        if (!c.keepsSession) {
            EXPECT_NE(std::string::npos, r.body.find("Not logged in"));
        }
    }
    EXPECT_EQ("42", config.valueAt("config/logging/general/LogKeepPeriod"));
    // The refusals above leave the session alive; it still serves a GET that has no token.
    EXPECT_EQ(200, curlReply({"-H", cookie(), url("/admingui/api/status/agent")}).status);
}

// A browser sends a cookie of 127.0.0.1 to every port there, so to other
// users' servers too: a session is kept only for the local user it is bound
// to, whoever else presents it.
TEST_F(HTTPServerTest, ASessionServesOnlyThePeerItIsBoundTo) {
    // access is declared before scope, so the hook is removed from the server before the object
    // goes away.
    OwnerBySession access;
    access.owners[sessions.sessions[liveId]] = PeerIdentity::localUser(geteuid());
    AccessScope scope(*loop, &access);
    // The other user presents the right cookie and the right token, so a refusal can only come
    // from the peer check.
    const std::string token = HTTPConnHandler::getTokenFromSessionId(liveId.toStr());
    const std::string read = "GET /admingui/api/status/agent HTTP/1.1\r\n" + cookie() + "\r\n\r\n";
    // "<val>77</val>" has 5 + 2 + 6 = 13 bytes, the Content-Length given.
    const std::string change = "PUT /admingui/api/config/logging/general/LogKeepPeriod HTTP/1.1\r\n" + cookie() +
                               "\r\nX-ZOVRA-TOKEN: " + token + "\r\nContent-Length: 13\r\n\r\n<val>77</val>";
    const std::string viaQuery = "GET /admingui/main-agent.html?_zovraSessionId_=" + liveId.toStr() +
                                 " HTTP/1.1\r\n\r\n";
    const struct {
        const char* name;
        uid_t user;
        std::string request;
        int status;
    } cases[] = {
        {"another user reads", kOtherUser, read, 401},
        {"another user changes with the token", kOtherUser, change, 401},
        {"another user names it in the query", kOtherUser, viaQuery, 307},
        {"the owner reads", geteuid(), read, 200},
        {"the owner names it in the query", geteuid(), viaQuery, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = config.changes;
        // The third argument is the local user that the connection belongs to, which the server
        // compares with the session's owner.
        RawClient client(port, 0, c.user);
        client.send(c.request);
        const auto replies = client.replies(1);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(c.status, replies[0].status) << replies[0].body;
        // A refused request must reveal nothing of the session: no token, and no cookie either.
        // Set-Cookie comes only when the owner named the id in the query.
        EXPECT_EQ(c.status == 200, replies[0].has("X-ZOVRA-TOKEN"));
        EXPECT_EQ(c.status == 200 && c.request == viaQuery, replies[0].has("Set-Cookie"));
        EXPECT_EQ(before, config.changes.load());
    }
    EXPECT_EQ("10", config.valueAt("config/logging/general/LogKeepPeriod"));
    // With no owner recorded even the user served above gets 401: an unbound session is closed to
    // all, not open to all.
    access.owners.clear();
    RawClient owner(port);
    owner.send(read);
    const auto replies = owner.replies(1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(401, replies[0].status) << "a session bound to nobody serves nobody";
}

// A page of another site names itself in Origin; a name that was rebound to
// loopback shows in Host. Only this agent's names on this connection pass,
// whatever the method, and a refused request reaches no responder.
TEST_F(HTTPServerTest, RequestsFromOtherSitesAreRefused) {
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string token = HTTPConnHandler::getTokenFromSessionId(liveId.toStr());
    // Without either header a request passes, as from a client that is no browser. An Origin must
    // match in scheme, name and port, with letter case ignored, and a Host without the port is
    // refused. Comparing beginnings only would let in the row that merely begins like ours.
    const struct {
        const char* name;
        std::string header;
        int status;
    } cases[] = {
        {"no Origin and no Host", "", 200},
        {"own Origin", "Origin: http://" + own, 200},
        {"own Origin by name", "Origin: http://localhost:" + std::to_string(port), 200},
        {"own Origin in capitals", "Origin: HTTP://LOCALHOST:" + std::to_string(port), 200},
        {"own Host", "Host: " + own, 200},
        {"Origin of another loopback port", "Origin: http://127.0.0.1:" + std::to_string(port + 1), 403},
        {"Origin of another site", "Origin: http://evil.example", 403},
        {"Origin over TLS", "Origin: https://" + own, 403},
        {"Origin that only begins like ours", "Origin: http://" + own + ".evil.example", 403},
        {"opaque Origin", "Origin: null", 403},
        {"Host rebound to loopback", "Host: evil.example:" + std::to_string(port), 403},
        {"Host without our port", "Host: localhost", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"GET", "PUT"}) {
            SCOPED_TRACE(method);
            const int before = config.changes;
            const bool put = std::string(method) == "PUT";
            // Cookie and token are valid in each row, so a 403 can come only from the Origin or
            // Host, and an accepted PUT counts as one change.
            std::string request = std::string(method) +
                                  " /admingui/api/config/logging/general/LogKeepPeriod HTTP/1.1\r\n" + cookie() +
                                  "\r\nX-ZOVRA-TOKEN: " + token + "\r\n";
            if (!c.header.empty()) request += c.header + "\r\n";
            request += put ? "Content-Length: 13\r\n\r\n<val>55</val>" : "\r\n";
            // Another user's client: a socket of the server's own process
            // would be taken for the agent's tunnel.
            RawClient client(port, 0, kOtherUser);
            client.send(request);
            const auto replies = client.replies(1);
            ASSERT_EQ(1u, replies.size());
            const Reply& reply = replies[0];
            EXPECT_EQ(c.status, reply.status) << reply.body;
            EXPECT_EQ(put && c.status == 200 ? before + 1 : before, config.changes.load());
        }
    }
    // A connection this process made to its own server is the agent's
    // remote-access tunnel, whose requests carry the portal's names.
    RawClient tunnel(port);
    // This Origin would earn 403 in the loop above. It passes here because the connection comes
    // from the server's own process, but the request still brings its session cookie.
    tunnel.send("GET /admingui/api/status/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://portal.example\r\n" +
                cookie() + "\r\n\r\n");
    const auto replies = tunnel.replies(1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(200, replies[0].status);
}

TEST_F(HTTPServerTest, FormBodyReachesTheResponderDecodedWholeAcrossReadBuffers) {
    // Every 64 KiB boundary of the encoded body falls inside a "%xx".
    // The first read buffer also holds the head; the body is 6 digits long.
    auto headFor = [](size_t length) {
        return "POST /admingui/api/test/echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // Any length of six digits gives the same head size, here 114 bytes, so the boundaries can be
    // worked out before the body exists.
    const size_t headSize = headFor(200000).size();
    std::string decoded;
    // The answer is expected to hold just the value of inputXML, so decoded starts empty while
    // encoded already has the token field in front.
    std::string encoded = "X-ZOVRA-TOKEN=" + std::string(32, 't') + "&inputXML=";
    std::vector<size_t> boundaries;
    // The read positions count from the start of the head. Less its 114 bytes, the first boundary
    // is at offset 65422 of the body.
    for (size_t b : {65536, 131072, 196608}) boundaries.push_back(b - headSize);
    // A fixed seed gives the same body on each run, so a failure can be repeated. The arithmetic
    // on unsigned wraps by definition, and the shift takes higher bits because the low ones of
    // such a generator repeat quickly.
    unsigned seed = 7;
    while (encoded.size() < 200000) {
        unsigned char byte = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
        // Whether a boundary lies `ahead` bytes past the end.
        auto boundaryIn = [&](size_t ahead) {
            for (size_t b : boundaries)
                if (b == encoded.size() + ahead) return true;
            return false;
        };
        // An escape written now would end exactly at the boundary. One plain byte moves it on by
        // one, so that its last digit becomes the first byte of the next buffer.
        if (boundaryIn(3)) {
            encoded += 'a';
            decoded += 'a';
        }
        // Bytes are escaped whatever their value, so a '&' among them belongs to the value and
        // must not split the form. Two digits keep each escape at three characters.
        encoded += StringUtils::formatString(0, "%%%02X", byte);
        decoded += static_cast<char>(byte);
        // A '+' must decode to a space. It is left out one byte before a boundary, since the next
        // escape would then start exactly on it.
        if (encoded.size() % 997 == 0 && !boundaryIn(1)) {
            encoded += '+';
            decoded += ' ';
        }
    }
    std::string head = headFor(encoded.size());
    // Had the length reached seven digits, the head would be longer and each boundary would miss
    // its place.
    ASSERT_EQ(headSize, head.size());
    for (size_t inBody : boundaries) {
        // Proves the construction: the first byte of each new buffer is one of the two digits
        // after a '%', so the decoder has to carry a half-read escape over.
        size_t pct = encoded.rfind('%', inBody);
        EXPECT_TRUE(pct != std::string::npos && inBody > pct && inBody < pct + 3) << inBody;
    }
    RawClient client(port);
    client.send(head + encoded);
    auto replies = client.replies(1, 20000);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(200, replies[0].status);
    EXPECT_TRUE(replies[0].body == decoded) << "decoded body differs";
}

// ---- parsing and errors over the wire

TEST_F(HTTPServerTest, HeadsThatDoNotParseGetTheirStatusAndClose) {
    // Refusals without a status of their own go out as 400. Text taken from the request is escaped
    // in the page: /%3Cb%3E is decoded to a tag and must appear as &lt;b&gt;.
    struct Case {
        std::string bytes;
        int status;
        const char* text;
    } cases[] = {
        {"GET / HTTP/2.0\r\n\r\n", 505, "Unknown HTTP version"},
        {"HEAD / HTTP/1.1\r\n\r\n", 501, "Unknown HTTP method"},
        {"PUT /admingui/api/x HTTP/1.1\r\nContent-Length: 010\r\n\r\n", 400, "Bad Content-Length"},
        {"GET /a%00b HTTP/1.1\r\n\r\n", 400, "Invalid character in URI"},
        {"POST /%3Cb%3E HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400,
         "Cannot find a responder for request POST /&lt;b&gt;"},
        {"GET / HTTP/1.1\r\nX<y>: 1\r\n\r\n", 400, "Header key with illegal characters: &#39;X&lt;y&gt;&#39;"},
        {"GET nopath HTTP/1.1\r\n\r\n", 400, "URI for request GET nopath does not begin with a &#39;/&#39;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RawClient client(port);
        client.send(c.bytes);
        auto replies = client.replies(1);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(c.status, replies[0].status);
        EXPECT_NE(std::string::npos, replies[0].body.find(c.text)) << replies[0].body;
        EXPECT_EQ(std::string::npos, replies[0].body.find("<b>"));
        // After a head that did not parse, the start of the next request is unknown, so the
        // connection cannot be kept.
        EXPECT_EQ("close", replies[0].get("Connection"));
        EXPECT_TRUE(client.waitClosed(5000));
    }
}

TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(port);
    // Both requests arrive together, so the second is already waiting while the first is answered;
    // the differing types and statuses show the order.
    client.send("GET /admingui/common/style.css HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    auto replies = client.replies(2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(200, replies[0].status);
    EXPECT_EQ("text/css", replies[0].get("Content-Type"));
    EXPECT_EQ(307, replies[1].status);
    EXPECT_FALSE(client.waitClosed(300)) << "HTTP/1.1 keeps the connection";
    // The leading CR LF is accepted because this is not the first request on the connection; at
    // the very beginning it would be refused.
    client.send("\r\nGET /admingui/login-agent.html HTTP/1.1\r\n\r\n");
    auto third = client.replies(1);
    ASSERT_EQ(1u, third.size()) << "one empty line between requests is tolerated";
    EXPECT_EQ(200, third[0].status);
}

TEST_F(HTTPServerTest, HTTP10AndConnectionCloseEndTheConnection) {
    // HTTP/1.0 closes by its version, HTTP/1.1 because it is asked to, whatever the letter case of
    // the header name.
    for (const char* head : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nconnection: close\r\n\r\n"}) {
        SCOPED_TRACE(head);
        RawClient client(port);
        client.send(head);
        auto replies = client.replies(1);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ("close", replies[0].get("Connection"));
        EXPECT_TRUE(client.waitClosed(5000));
    }
}

TEST_F(HTTPServerTest, HeadMustFitIn65535Bytes) {
    // The padding fills what the 23 bytes of start and the 4 of the closing CR LF CR LF leave:
    // 65535 - 23 - 4 = 65508.
    auto headOf = [](size_t total) {
        std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    {
        RawClient client(port);
        client.send(headOf(65535));
        auto replies = client.replies(1);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(307, replies[0].status);
    }
    RawClient client(port);
    // One byte more and the connection is closed without any answer, not even an error page.
    client.send(headOf(65536));
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_EQ("", client.buffered);
}

// The connections come from four local users, none above its own share,
// so that the server's limit is what is reached.
TEST_F(HTTPServerTest, ANewcomerTakesThePlaceOfTheConnectionIdleLongest) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < HTTPServer::kMaxConnections; ++i) {
        // The users take turns. With 50 slots that makes 13, 13, 12 and 12 connections, so no user
        // stands out.
        idle.emplace_back(new RawClient(port, 0, kFirstUser + i % kUsers));
        // Every other one has had an answer and waits kept alive; the rest
        // never sent a byte. Either way each is idle from this moment on.
        if (i % 2 == 0) {
            // Waiting for the answer before opening the next client makes the order of idleness
            // the order in the vector, which the checks below depend on.
            idle.back()->send("GET / HTTP/1.1\r\n\r\n");
            ASSERT_EQ(1u, idle.back()->replies(1).size());
        } else {
            // A silent client has no answer to wait for, so the server's count shows when it has
            // been taken in.
            ASSERT_TRUE(waitForConnections(i + 1));
        }
    }
    RawClient extra(port);
    extra.send("GET / HTTP/1.1\r\n\r\n");
    auto replies = extra.replies(1);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(307, replies[0].status);
    EXPECT_TRUE(idle.front()->waitClosed(5000)) << "the first idle connection made room";
    idle.back()->send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(1u, idle.back()->replies(1).size()) << "the newest idle one stays";
}

TEST_F(HTTPServerTest, The51stConnectionWaitsWhileAllAreBusy) {
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < HTTPServer::kMaxConnections; ++i) {
        busy.emplace_back(new RawClient(port, 0, kFirstUser + i % kUsers));
        // Two of four body bytes leave the request unfinished, which makes the connection busy and
        // not open to being replaced as an idle one is.
        busy.back()->send("POST /admingui/api/test/echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    }
    ASSERT_TRUE(waitForConnections(HTTPServer::kMaxConnections));
    RawClient extra(port);
    extra.send("GET / HTTP/1.1\r\n\r\n");
    // The kernel completes the connection although the server has not accepted it, so the request
    // can be sent but gets no answer yet.
    EXPECT_TRUE(extra.replies(1, 1000).empty()) << "the 51st waits in the backlog";
    // The missing two bytes finish the request. Its connection turns idle, and that is what lets
    // the waiting one in.
    busy.front()->send("cd");
    ASSERT_EQ(1u, busy.front()->replies(1).size());
    auto replies = extra.replies(1);
    ASSERT_EQ(1u, replies.size()) << "the answered connection, now idle, made room";
    EXPECT_EQ(307, replies[0].status);
}

TEST_F(HTTPServerTest, ListenPortsAreKeptOrReplacedByEndpoint) {
    // The loop is stopped so that setListenPorts can be called directly from this thread.
    loop.reset();
    HTTPServer::ListenPort again{0, IPAddress("127.0.0.1", AF_INET), 0};
    // Endpoints are matched as they were asked for: port 0 again means the same listener, not
    // another free port, so the number stays.
    server->setListenPorts(&again, 1);
    EXPECT_EQ(port, server->getLocalPort()) << "an unchanged endpoint keeps its socket";
    EXPECT_EQ(-1, server->getWCPort());

    // A port in use leaves only the loopback listener.
    HTTPServer::ListenPort withBusy[] = {again, {0, IPAddress("127.0.0.1", AF_INET), static_cast<uint16_t>(port)}};
    // The second entry asks for the very port that the first listener holds. Binding it fails, and
    // the first must come through unharmed.
    server->setListenPorts(withBusy, 2);
    EXPECT_EQ(port, server->getLocalPort());

    HTTPServer other;
    HTTPServer::ListenPort wildcard{0, IPAddress("0.0.0.0", AF_INET), 0};
    HTTPServer::ListenPort both[] = {again, wildcard};
    other.setListenPorts(both, 2);
    // The wildcard address is reported by getWCPort and the loopback one by getLocalPort; each
    // asked for port 0 and got its own.
    EXPECT_GT(other.getWCPort(), 0);
    EXPECT_NE(other.getWCPort(), other.getLocalPort());
    // An empty list closes the listeners, and -1 is the port of one that does not exist.
    other.setListenPorts(nullptr, 0);
    EXPECT_EQ(-1, other.getLocalPort());
    loop.reset(new LoopThread);
}

TEST_F(HTTPServerTest, RoomLeftByAnEarlierHeadIsReused) {
    // A second head that runs past the end of the first read buffer.
    auto padded = [](const std::string& line, size_t total) {
        // 11 stands for the 7 bytes of "X-Pad: " and the 4 of the closing CR LF CR LF, so the head
        // comes out at exactly total bytes.
        return line + "X-Pad: " + std::string(total - line.size() - 11, 'p') + "\r\n\r\n";
    };
    RawClient pipelined(port);
    // 40000 + 30000 = 70000 passes 65536: the second head would not fit behind the first and has
    // to take over its room.
    pipelined.send(padded("GET /admingui/common/style.css HTTP/1.1\r\n", 40000) +
                   padded("GET /admingui/login-agent.html HTTP/1.1\r\n", 30000));
    auto replies = pipelined.replies(2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("text/css", replies[0].get("Content-Type"));
    EXPECT_EQ(200, replies[1].status);

    // A form body that fits the buffer only once the head's room is reused.
    std::string body(65000, 'f');
    RawClient form(port);
    // Head and body are 1200 + 65000 = 66200 bytes, too many for 65536, while the body alone fits.
    form.send(padded("POST /admingui/api/test/echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 65000\r\n",
                     1200) +
              body);
    auto echoed = form.replies(1);
    ASSERT_EQ(1u, echoed.size());
    EXPECT_EQ(200, echoed[0].status);
    EXPECT_TRUE(echoed[0].body == body);
}

TEST_F(HTTPServerTest, EncodingBesideALengthIsRefusedAndNothingBehindItAnswered) {
    RawClient client(port);
    // Content-Length 5 covers exactly the "0", CR LF, CR LF of an empty chunked body, so both ways
    // of reading put the GET next. It must go unanswered all the same, as the request in front of
    // it is refused.
    client.send("POST /admingui/api/test/echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                "0\r\n\r\nGET /admingui/common/style.css HTTP/1.1\r\n\r\n");
    // Two answers are waited for, so that a wrongly given second one would be seen.
    auto replies = client.replies(2, 3000);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(400, replies[0].status);
    EXPECT_NE(std::string::npos, replies[0].body.find("Body length set by transfer-encoding is not supported"));
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_EQ("", client.buffered);
}

namespace {
// Clients that send their opening at once and then trickle the rest, one
// byte at a time, from a thread of their own, until destroyed. By default
// that is a head that never ends; after a whole head, a body.
class SlowClients {
public:
    // Spread over four local users.
    SlowClients(int port, int count, const std::string& opening = "",
                const std::string& trickled = "GET / HTTP/1.1\r\nX-Slow: ") {
        for (int i = 0; i < count; ++i) {
            mClients.emplace_back(new RawClient(port, 0, kFirstUser + i % kUsers));
            mClients.back()->send(opening);
        }
        // trickled is captured by value because the argument, often a temporary, is gone once the
        // constructor returns. The thread starts after the vector is filled and does not change
        // it.
        mThread = std::thread([this, trickled] {
            for (size_t sent = 0; !mStop; ++sent) {
                // Once the text is used up it sends 's' without end, lengthening the header value
                // or the body, so the request never completes.
                char byte = sent < trickled.size() ? trickled[sent] : 's';
                // MSG_NOSIGNAL keeps a connection closed by the server from ending the test with
                // SIGPIPE, and MSG_DONTWAIT keeps one full socket from holding up the others. The
                // result is ignored because closed clients are expected here.
                for (auto& client : mClients) ::send(client->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                // Ten naps of 30 ms make the 0.3 s between bytes, and looking at mStop in between
                // lets the destructor finish soon.
                for (int i = 0; i < 10 && !mStop; ++i) usleep(30000);
            }
        });
    }
    // The thread uses mClients, so it must be stopped and joined before the members are destroyed.
    ~SlowClients() {
        mStop = true;
        mThread.join();
    }
    RawClient& first() { return *mClients.front(); }

private:
    std::vector<std::unique_ptr<RawClient>> mClients;
    // Set by the destroying thread while the sending thread reads it, hence atomic.
    std::atomic<bool> mStop{false};
    std::thread mThread;
};
}  // namespace

TEST_F(HTTPServerTest, SlowClientsDoNotKeepOthersOut) {
    // The first round just fills the slots; the second also leaves three times as many clients
    // waiting in front of the health check.
    for (int count : {HTTPServer::kMaxConnections, 4 * HTTPServer::kMaxConnections}) {
        SCOPED_TRACE(count);
        SlowClients slow(port, count);
        // Without this wait the health check might be served from a free slot and prove nothing.
        ASSERT_TRUE(waitForConnections(HTTPServer::kMaxConnections));
        RawClient health(port);
        health.send("GET /admingui/login-agent.html HTTP/1.1\r\n\r\n");
        auto replies = health.replies(1, 20000);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(200, replies[0].status);
    }
}

TEST_F(HTTPServerTest, AHeadIsClosedAtItsDeadlineHoweverItTrickles) {
    // Set before the client connects, so that the short limit already holds for its head.
    loop->call([&] { server->setRequestTimeout(2); });
    SlowClients slow(port, 1);
    // A byte every 0.3 s would renew a per-byte timer forever.
    EXPECT_TRUE(slow.first().waitClosed(30000));
    EXPECT_EQ("", slow.first().buffered) << "nothing is answered to an unfinished head";
}

// Whole heads and bodies that trickle hold every slot; each is closed at
// its request's deadline, and a request waiting behind them is served.
TEST_F(HTTPServerTest, TrickledBodiesAreClosedAtTheirDeadlineAndOthersServed) {
    loop->call([&] { server->setRequestTimeout(5); });
    // The head is complete, so only the body is late: at a byte every 0.3 s, 1000000 bytes would
    // take more than three days. With an empty trickled text the filler starts at once.
    SlowClients slow(port, 60, "POST /admingui/api/test/echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", "");
    ASSERT_TRUE(waitForConnections(HTTPServer::kMaxConnections));
    RawClient health(port);
    health.send("GET /admingui/login-agent.html HTTP/1.1\r\n\r\n");
    // A byte every 0.3 s would renew a per-piece timer forever.
    const auto replies = health.replies(1, 120000);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(200, replies[0].status);
    EXPECT_TRUE(slow.first().waitClosed(30000));
}

// One local user's request bodies stall in every slot, their deadlines too
// far off to help: above its share, the one stalled longest makes room and
// a health check of another is served.
TEST_F(HTTPServerTest, OnePeersStalledBodiesKeepNoOneElseWaiting) {
    // A limit this long rules out the deadline as the reason for a freed slot, which leaves only
    // the rule on a peer's share.
    loop->call([&] { server->setRequestTimeout(3600); });
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < HTTPServer::kMaxConnections; ++i) {
        flood.emplace_back(new RawClient(port, 0, kOtherUser));
        // The two bytes put each request in the middle of its body. Such connections are busy and
        // are not replaced while their user keeps within its share; here one user has them all.
        flood.back()->send("POST /admingui/api/test/echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nab");
    }
    ASSERT_TRUE(waitForConnections(HTTPServer::kMaxConnections));
    // Opened without naming a user, so it does not count towards the share of kOtherUser.
    RawClient health(port);
    health.send("GET /admingui/login-agent.html HTTP/1.1\r\n\r\n");
    const auto replies = health.replies(1, 60000);
    ASSERT_EQ(1u, replies.size()) << "no slot was freed for another user";
    EXPECT_EQ(200, replies[0].status);
}

// One local user's idle connections, however many, take that user's share
// only: a health check of another is served while they are all held.
TEST_F(HTTPServerTest, OnePeersIdleFloodKeepsNoOneElseWaiting) {
    const int kFlood = 8 * HTTPServer::kMaxConnections;
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back(new RawClient(port, 0, kOtherUser));
        // The kernel completes connections ahead of the server's accept, so being connected does
        // not mean holding a slot. The check makes sure that the whole flood is really there.
        ASSERT_TRUE(flood.back()->connected) << i;
    }
    RawClient health(port);
    health.send("GET /admingui/login-agent.html HTTP/1.1\r\n\r\n");
    const auto replies = health.replies(1, 60000);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(200, replies[0].status);
    int live = 0;
    loop->call([&] { live = server->getConnectionCount(); });
    // The one added is the health check's own connection, which HTTP/1.1 keeps open after its
    // answer.
    EXPECT_LE(live, HTTPServer::kMaxConnectionsPerPeer + 1) << "the flood holds its share, no more";
}
