/*
 * Tests the proxy client from stored settings up to a TLS connection through the tunnel, using
 * tinyproxy and scripted proxies that log what they receive. A tunnel test follows a fixed order
 * on one socket: reachProxy makes the TCP connection to the proxy, Proxy::connect opens the
 * tunnel, and handshakeAndAsk runs TLS and one request through it. Connection results arrive
 * through a Notifier while the test runs the event loop. Certificates are made once for the whole
 * suite, while each test has its own database and SSL contexts.
 */
#include "libagent/Proxy.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Password.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/StringUtils.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/NameService.h"
#include "libagent/NonBlockingConnector.h"
#include "libagent/NonBlockingSSLConnector.h"
#include "libagent/ProxyFactory.h"
#include "libagent/ProxyOwner.h"
#include "libagent/ProxyTrace.h"
#include "tests/support/Eventually.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/FakeDNS.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestProxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

const char* const kUser = "alice";
const char* const kPassword = "s3cret";

int countOf(const std::string& text, const std::string& word) {
    int count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Keeps the result of one connection attempt for a test that polls done. It is handed over by
// address, so it has to stay in place until the callback has come.
class Notifier : public NBConnectNotifier {
public:
    void notify(int, NBConnectRC result, int, std::string) override {
        rc = result;
        done = true;
    }
    bool done = false;
    // A start value that shows in a failed check when no result was ever delivered.
    int rc = 99;
};

class ProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writing to a connection the other side has closed raises SIGPIPE, whose default action
        // would end the whole test program.
        signal(SIGPIPE, SIG_IGN);
        sDir = new TempDir;
        sCerts = new TestCertificates(sDir->path());
        TestCertificates::Server localhost;
        localhost.name = "server";
        sCerts->makeServer(localhost);
    }
    static void TearDownTestSuite() {
        // The certificates were created in the folder of sDir, so they go first.
        delete sCerts;
        delete sDir;
    }

    void SetUp() override {
        store.reset(new DefaultCfgStoreHelper(files / "db.xml"));
        database.db->initPersistent(1, store.get());
        const std::string ca = sCerts->der("ca");
        client.enableClientCertVerifyPolicy();
        // The DER form is binary and may contain null bytes, so its length is passed along.
        client.addTrustedCA(reinterpret_cast<const unsigned char*>(ca.data()), static_cast<int>(ca.size()));
        server.loadServerPEMCertificate(sCerts->pem("server").c_str());
    }

    // A TCP connection from socket to the proxy, waited for on the loop.
    void reachProxy(SSLSocket& socket, int proxyPort) {
        sockaddr_storage address{};
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port travels separately and sin_port stays 0. A port above 32767 turns negative in a
        // short but keeps its 16 bits: 40000 becomes -25536.
        socket.Connect(&address, static_cast<short>(proxyPort));
        Notifier tcp;
        NonBlockingConnector::notifyOnConnect(socket.getSocket(), &tcp, 15);
        ASSERT_TRUE(runLoopUntil([&] { return tcp.done; }, seconds(30)));
        ASSERT_EQ(NB_CONNECT_OK, tcp.rc);
    }

    // The handshake through the tunnel, then one request and its answer.
    std::string handshakeAndAsk(SSLSocket& socket) {
        Notifier tls;
        NonBlockingSSLConnector::notifyOnConnect(&socket, &tls, 180);
        EXPECT_TRUE(runLoopUntil([&] { return tls.done; }, seconds(60)));
        EXPECT_EQ(NB_CONNECT_OK, tls.rc);
        // An ASSERT cannot be used in a function that returns a value, so a failed handshake is
        // recorded above and answered with an empty string.
        if (tls.rc != NB_CONNECT_OK) return "";
        EXPECT_EQ(4, SSL_write(socket.getSSL(), "ping", 4));
        char answer[16] = "";
        // The answer may not have arrived when SSL_read is called. Each round then waits up to 100
        // ms for data, so 600 rounds give the server about a minute.
        for (int i = 0; i < 600; ++i) {
            int n = SSL_read(socket.getSSL(), answer, sizeof answer - 1);
            if (n > 0) return std::string(answer, static_cast<size_t>(n));
            pollfd readable{socket.getSocket(), POLLIN, 0};
            poll(&readable, 1, 100);
        }
        return "";
    }

    // Answers only a request of exactly four bytes. For anything else it sends nothing, and
    // handshakeAndAsk ends up with an empty string.
    static void answerPing(SSL* ssl) {
        char request[16];
        if (SSL_read(ssl, request, sizeof request) == 4) SSL_write(ssl, "pong", 4);
    }

    void setProxySettings(const std::string& mode, const std::string& protocol, int port = 3128) {
        DataSet settings(DataSet::OBJ, "ProxySettings");
        settings.setAttribute("configurationMode", DataSet(mode.c_str()));
        settings.setAttribute("address", DataSet("127.0.0.1"));
        settings.setAttribute("port", DataSet(port));
        settings.setAttribute("username", DataSet(kUser));
        // The settings hold the password in its obscured form, so the plain text is converted
        // before it is stored.
        settings.setAttribute("password", DataSet(Password(kPassword).getObscured().c_str()));
        // An empty protocol leaves the attribute out altogether, which is not the same as storing
        // an empty value.
        if (!protocol.empty()) settings.setAttribute("authProtocol", DataSet(protocol.c_str()));
        ASSERT_TRUE(database.db->setWithTransaction(PROXY_SETTINGS_PATH, settings));
    }

    static TempDir* sDir;
    static TestCertificates* sCerts;
    TempDir files;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    SSLCtx client{eSSLv23ClientMethod};
    SSLCtx server{eSSLv23ServerMethod};
};

TempDir* ProxyTest::sDir = nullptr;
TestCertificates* ProxyTest::sCerts = nullptr;

TEST_F(ProxyTest, SettingsChooseTheProxy) {
    // No database, a database without proxy settings and the mode "none" all give a null pointer,
    // meaning that no proxy is to be used.
    EXPECT_EQ(nullptr, ProxyFactory::newProxy(nullptr, "portal.test", 995));
    EXPECT_EQ(nullptr, ProxyFactory::newProxy(database.db, "portal.test", 995));
    setProxySettings("none", "basic");
    EXPECT_EQ(nullptr, ProxyFactory::newProxy(database.db, "portal.test", 995));
    setProxySettings("manual", "basic", 8080);
    std::unique_ptr<Proxy> proxy = ProxyFactory::newProxy(database.db, "portal.test", 995);
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ("127.0.0.1", proxy->getIp());
    EXPECT_EQ(8080, proxy->getPort());
    // An automatic configuration throws instead of giving null, so a caller cannot mistake it for
    // "no proxy configured".
    setProxySettings("auto", "");
    try {
        ProxyFactory::newProxy(database.db, "portal.test", 995);
        ADD_FAILURE() << "automatic configuration accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("Unable to connect to proxy server", e.what());
    }
}

// The stored protocol is the priority: "basic" sends Basic credentials
// without asking the proxy first, "any" asks.
TEST_F(ProxyTest, ConfiguredProtocolDecidesWhetherToAsk) {
    // With "any" the first CONNECT carries no credentials and learns what is offered, and the
    // second sends Basic, which makes two connects and one basic. With "none" a single CONNECT
    // goes out without credentials.
    struct Case {
        const char* protocol;
        int connects;
        int basics;
    } cases[] = {{"basic", 1, 1}, {"none", 1, 0}, {"any", 2, 1}};
    for (const Case& c : cases) {
        TempDir dir;
        std::unique_ptr<ScriptedProxy> scripted = ScriptedProxy::offering(dir, {"Basic realm=\"test\""});
        setProxySettings("manual", c.protocol, scripted->port());
        std::unique_ptr<Proxy> proxy = ProxyFactory::newProxy(database.db, "", 0);
        SSLSocket socket(&client, -1);
        reachProxy(socket, scripted->port());
        EXPECT_FALSE(proxy->connect(&socket, "127.0.0.1", 443)) << c.protocol;
        // fcntl gives -1 for a closed descriptor, so this shows that the failed connect left the
        // socket open for its caller.
        EXPECT_NE(-1, fcntl(socket.getSocket(), F_GETFD)) << c.protocol;
        const std::string log = scripted->log();
        EXPECT_EQ(c.connects, countOf(log, "CONNECT 127.0.0.1:443")) << c.protocol << "\n" << log;
        EXPECT_EQ(c.basics, countOf(log, "basic\n")) << c.protocol << "\n" << log;
    }
}

TEST_F(ProxyTest, HeaderLinesKeepTheStrongestOfferedScheme) {
    // The kept value only grows: NTLM gives 3, Basic 2, and a Proxy-Authenticate line without a
    // recognised scheme 1. In the second case NTLM sets 3 and the later Basic does not lower it.
    // The header name must match in case, the word Basic need not, and NTLM without its line end
    // is not recognised.
    struct Case {
        std::vector<std::string> lines;
        int expected;
    } cases[] = {
        {{"Proxy-Authenticate: Basic realm=\"x\"\r\n", "Proxy-Authenticate: NTLM\r\n"}, 3},
        {{"Proxy-Authenticate: NTLM\r\n", "Proxy-Authenticate: basic realm=\"x\"\r\n"}, 3},
        {{"Proxy-Authenticate: basic realm=\"x\"\r\n"}, 2},
        {{"Proxy-Authenticate: Negotiate\r\n"}, 1},
        {{"Proxy-Authenticate: NTLM"}, 1},
        {{"proxy-authenticate: Basic realm=\"x\"\r\n", "HTTP/1.1 407 Proxy Authentication Required\r\n"}, 0},
        {{"Proxy-Authenticate"}, 1},
        {{"Proxy-Authenticat"}, 0},
    };
    for (const Case& c : cases) {
        // Starts again at 0 for each case and is carried from line to line within it.
        int kept = 0;
        for (const std::string& line : c.lines) {
            // The copy has no null byte at its end, so the function has to rely on the length it
            // is given.
            std::vector<char> bytes(line.begin(), line.end());
            EXPECT_EQ(line.size(), Proxy::headerFunction(bytes.data(), 1, bytes.size(), &kept));
        }
        EXPECT_EQ(c.expected, kept) << c.lines[0];
    }
    char line[] = "Proxy-Authenticate: NTLM\r\n";
    // With nowhere to keep the result, the line must still be reported as fully handled.
    EXPECT_EQ(sizeof line - 1, Proxy::headerFunction(line, 1, sizeof line - 1, nullptr));
}

TEST_F(ProxyTest, NegotiationAsksTheProxy) {
    // An offer of only unsupported schemes gives NONE, while no offer at all leaves the question
    // open as ASK.
    struct Case {
        std::vector<std::string> offers;
        ProxyAuthPriority expected;
    } cases[] = {
        {{"Basic realm=\"x\"", "NTLM"}, PROXY_AUTH_PRIORITY_NTLM},
        {{"Negotiate"}, PROXY_AUTH_PRIORITY_NONE},
        {{}, PROXY_AUTH_PRIORITY_ASK},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::unique_ptr<ScriptedProxy> scripted = ScriptedProxy::offering(dir, c.offers);
        const std::string proxyUrl = "127.0.0.1:" + std::to_string(scripted->port());
        EXPECT_EQ(c.expected, Proxy::negotiateProtocol(proxyUrl, "127.0.0.1:443"));
    }
    // Nothing offered: connect goes on without credentials.
    TempDir dir;
    std::unique_ptr<ScriptedProxy> silent = ScriptedProxy::offering(dir, {});
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(silent->port()), kUser, kPassword);
    // Unlike negotiateProtocol, this call turns the open answer ASK into NONE, so connect always
    // has a definite choice to work with.
    EXPECT_EQ(PROXY_AUTH_PRIORITY_NONE,
              proxy.getAuthenticationProtocol("127.0.0.1:" + std::to_string(silent->port()), "127.0.0.1:443"));
    // Without a user name there is nothing to log in with, so the Basic setting is passed over and
    // the answer is NONE.
    Proxy anonymous("127.0.0.1", 1, "", kPassword);
    anonymous.setAuthProtocol(PROXY_AUTH_PRIORITY_BASIC);
    EXPECT_EQ(PROXY_AUTH_PRIORITY_NONE, anonymous.getAuthenticationProtocol("127.0.0.1:1", "127.0.0.1:443"));
}

TEST_F(ProxyTest, TunnelThroughTinyproxyCarriesTlsAndRequests) {
    TinyProxy tinyproxy(files, kUser, kPassword);
    TLSTestServer target(server.getCtx(), answerPing);
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(tinyproxy.port()), kUser, kPassword);
    proxy.setAuthProtocol(PROXY_AUTH_PRIORITY_BASIC);
    SSLSocket socket(&client, -1);
    // The handshake uses this name, while the CONNECT request below names the target by its
    // address.
    socket.setHostName("localhost");
    reachProxy(socket, tinyproxy.port());
    ASSERT_TRUE(proxy.connect(&socket, "127.0.0.1", static_cast<unsigned short>(target.port())));
    // The proxy's own log proves that the connection went through it and not straight to the
    // target.
    EXPECT_NE(std::string::npos, tinyproxy.log().find("CONNECT 127.0.0.1:" + std::to_string(target.port())))
        << tinyproxy.log();
    EXPECT_EQ("pong", handshakeAndAsk(socket));
}

TEST_F(ProxyTest, NegotiatedBasicReachesTheServer) {
    TinyProxy tinyproxy(files, kUser, kPassword);
    TLSTestServer target(server.getCtx(), answerPing);
    // No protocol is set here, so the client has to ask the proxy before it can send Basic
    // credentials.
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(tinyproxy.port()), kUser, kPassword);
    SSLSocket socket(&client, -1);
    socket.setHostName("localhost");
    reachProxy(socket, tinyproxy.port());
    sockaddr_storage address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This overload takes the target as a socket address. Its port field is still 0, so the port
    // is passed separately.
    ASSERT_TRUE(proxy.connect(&socket, &address, static_cast<unsigned short>(target.port())));
    EXPECT_EQ("pong", handshakeAndAsk(socket));
}

TEST_F(ProxyTest, WrongPasswordFailsAndLeavesTheSocketOpen) {
    TinyProxy tinyproxy(files, kUser, kPassword);
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(tinyproxy.port()), kUser, "wrong");
    proxy.setAuthProtocol(PROXY_AUTH_PRIORITY_BASIC);
    SSLSocket socket(&client, -1);
    reachProxy(socket, tinyproxy.port());
    EXPECT_FALSE(proxy.connect(&socket, "127.0.0.1", 443));
    // The socket object must still hold its descriptor, and the descriptor must still be open,
    // after the login was refused.
    ASSERT_NE(-1, socket.getSocket());
    EXPECT_NE(-1, fcntl(socket.getSocket(), F_GETFD));
}

TEST_F(ProxyTest, NtlmSendsTypeOneThenTypeThreeNamingTheUser) {
    std::unique_ptr<ScriptedProxy> scripted = ScriptedProxy::ntlm(files);
    TLSTestServer target(server.getCtx(), answerPing);
    // The user differs from the one in the other tests, so the name in the log can only come from
    // this object.
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(scripted->port()), "bob", "pw");
    proxy.setAuthProtocol(PROXY_AUTH_PRIORITY_NTLM);
    SSLSocket socket(&client, -1);
    socket.setHostName("localhost");
    reachProxy(socket, scripted->port());
    ASSERT_TRUE(proxy.connect(&socket, "127.0.0.1", static_cast<unsigned short>(target.port())));
    const std::string log = scripted->log();
    // NTLM first sends a type 1 message and answers the proxy's challenge with type 3, which
    // carries the user name. The positions in the log give their order.
    size_t type1 = log.find("type1\n");
    size_t type3 = log.find("type3 user=bob\n");
    ASSERT_NE(std::string::npos, type1) << log;
    ASSERT_NE(std::string::npos, type3) << log;
    EXPECT_LT(type1, type3);
    EXPECT_EQ("pong", handshakeAndAsk(socket));
}

TEST_F(ProxyTest, DebugTraceShowsNoCredentials) {
    TinyProxy tinyproxy(files, kUser, kPassword);
    Proxy proxy("127.0.0.1", static_cast<unsigned short>(tinyproxy.port()), kUser, kPassword);
    proxy.setAuthProtocol(PROXY_AUTH_PRIORITY_BASIC);
    SSLSocket socket(&client, -1);
    reachProxy(socket, tinyproxy.port());
    // The trace level and its output file are global, so both are put back before the trace is
    // examined.
    const unsigned oldLevel = gDLevel;
    const std::string trace = files / "trace.txt";
    ASSERT_EQ(1, setOutFile(trace.c_str()));
    gDLevel = DLOG_DEBUG;
    proxy.connect(&socket, "127.0.0.1", 443);
    gDLevel = oldLevel;
    setOutFile(nullptr);
    const std::string text = files.readFile("trace.txt");
    const std::string credentials = std::string(kUser) + ":" + kPassword;
    // The masked header has to be present; otherwise the two checks after it would also pass on an
    // empty trace.
    EXPECT_NE(std::string::npos, text.find("Proxy-Authorization: Basic ***")) << text;
    // Basic sends "user:password" in base64, which anyone can decode, so that form must be missing
    // as well as the plain password.
    EXPECT_EQ(std::string::npos, text.find(StringUtils::base64Encode(credentials.data(), credentials.size())));
    EXPECT_EQ(std::string::npos, text.find(kPassword));
}

TEST(ProxyTraceTest, MasksTheProxyAuthorizationValueOnly) {
    // Only what follows the scheme word on that line is replaced. The header name matches in any
    // case, the spacing is kept, the next line stays whole, and a header without a value is
    // unchanged.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\nHost: a:1\r\n",
         "CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic ***\r\nHost: a:1\r\n"},
        {"proxy-authorization:   NTLM TlRMTVNTUAADAAAA", "proxy-authorization:   NTLM ***"},
        {"Proxy-Authorization:", "Proxy-Authorization:"},
        {"Authorization-Info: x", "Authorization-Info: x"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, ProxyTrace::maskCredentials(c.text));
}

// Keeps every answer in order, so a test also notices a callback that comes twice or not at all.
class RecordingOwner : public ProxyOwner {
public:
    void ProxyDnsResolveDone(bool resolved) override { results.push_back(resolved); }
    std::vector<bool> results;
};

TEST(ProxyResolveTest, LiteralAnswersAtOnceAndNamesLaterFromTheNameService) {
    FakeHosts hosts;
    hosts.add("proxy.test", "127.0.0.7");
    NAMESVC_update_dns_status(htonl(INADDR_LOOPBACK), 0, 0);
    RecordingOwner owner;
    Proxy literal("127.0.0.1", 3128, "", "");
    literal.resolveDnsName(&owner);
    // The braces make a list with one element, so exactly one answer must have come before
    // resolveDnsName returned.
    EXPECT_EQ(std::vector<bool>{true}, owner.results);

    struct Case {
        const char* host;
        bool resolved;
        const char* ip;
    } cases[] = {{"proxy.test", true, "127.0.0.7"}, {"unknown.test", false, ""}};
    for (const Case& c : cases) {
        RecordingOwner later;
        Proxy named(c.host, 3128, "", "");
        named.resolveDnsName(&later);
        // A host name must not be answered from inside the call; the answer comes later, when the
        // name service runs.
        EXPECT_TRUE(later.results.empty());
        agenttest::eventually([&] {
            // Nothing else drives the name service here, so each round of polling gives it a turn.
            NameService::instance()->IdleHandler();
            return !later.results.empty();
        });
        EXPECT_EQ(std::vector<bool>{c.resolved}, later.results) << c.host;
        // A failed lookup leaves the address empty.
        EXPECT_EQ(c.ip, named.getIp()) << c.host;
    }
    NAMESVC_term();
}

}  // namespace
