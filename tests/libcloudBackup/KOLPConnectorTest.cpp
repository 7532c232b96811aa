// The portal connector on the real main loop against the test portal: how it
// finds servers, the states it reports, certificate refusals, back-off,
// the portal dropping the link, keep-alives and AAPI both ways.
#include "tests/libcloudBackup/PortalConnectorFixture.h"

#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "fileSync/SyncDispatcher.h"
#include "common/Password.h"
#include "libagent/ProxyFactory.h"
#include "libmodules/LogFuncs_common.h"
#include "tests/libcloudBackup/PortalLinkSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HTTPTestHarness.h"
#include "tests/support/NssWrapper.h"
#include "tests/support/TestProxies.h"

#include <filesystem>
#include <future>
#include <set>

using namespace portallinktest;
using aapitest::pumpUntil;

class KOLPConnectorTest : public PortalConnectorFixture {
protected:
    // The portal's log entries matching, once count of them came; the main loop runs meanwhile.
    std::vector<JsonValue> pumpForLog(const JsonValue::Object& match, size_t count, int since) {
        std::vector<JsonValue> found;
        EXPECT_TRUE(pumpUntil([&] { return (found = sPortal->log(match, since)).size() >= count; }, 60000));
        return found;
    }
    // The portal's copy of a tunnel stream once it ended; the main loop runs
    // meanwhile, between polls that neither wait nor carry the bytes.
    bool pumpForStreamEnd(int seq, JsonValue& answer) {
        const JsonValue::Object poll = {{"cmd", "tunnel_read"}, {"seq", seq}, {"timeout", 0}, {"must_end", false}, {"data", false}};
        if (!pumpUntil([&] { return sPortal->command(poll)["ended"].asBool(); }, 60000)) return false;
        answer = sPortal->command({{"cmd", "tunnel_read"}, {"seq", seq}});
        return true;
    }
    static std::string base64Decode(const std::string& text) { return StringUtils::base64Decode(text); }
    // Connected, with keep-alives every interval seconds, to a portal of the
    // test's own that it may stop (SIGSTOP) and resume; the test's clock is made first.
    bool connectToOwnPortal(TestPortal& portal, int keepAliveInterval) {
        ctx.loadTrustedCAs(portal.caFile().c_str());
        serveRecords({{unsigned(portal.listen(TestPortal::Cert::Good)), 10, 0}});
        const int since = portal.mark();
        make("portal.test", 30, keepAliveInterval).connect();
        if (!waitFor(eKolpConnected)) return false;
        portal.waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 60, since);
        return true;
    }
    // Resumes a stopped portal whatever the test's outcome.
    struct ResumedOnExit {
        pid_t pid;
        ~ResumedOnExit() { ::kill(pid, SIGCONT); }
    };
    // Connected to the portal, the tunnel leading to port. The agent may
    // finish the handshake before the portal has taken the connection in.
    bool connectWithTunnelTo(int port) {
        serveRecords({{unsigned(sPortal->listen(TestPortal::Cert::Good)), 10, 0}});
        const int since = sPortal->mark();
        KOLPConnector& c = make("portal.test");
        c.setTunnelPort(port);
        c.connect();
        return waitFor(eKolpConnected) && !pumpForLog({{"kind", "handshake"}, {"ok", true}}, 1, since).empty();
    }

    // The agent's web server over the files under root, on a loopback port.
    struct LocalWeb {
        explicit LocalWeb(const std::string& root) {
            map.addFactory(AAPI_GET, "/", new HTTPStaticFileFactory(root, wyx_fh_rules, wyx_fh_rules_count));
            server.setSessionManager(&sessions);
            server.setResponseMap(&map);
            HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
            server.setListenPorts(&endpoint, 1);
        }
        AAPISResponseMap map;
        httptest::TestSessionManager sessions;
        HTTPServer server;
    };
};

TEST_F(KOLPConnectorTest, AnIPLiteralIsReachedWithoutAQueryOnTheDefaultPort) {
    TestCertificates::Server literal;
    literal.name = "literal";
    literal.subject = "/CN=127.0.0.1";
    literal.altNames = "IP:127.0.0.1";
    const int port = sPortal->listen("literal", sPortal->certificates().makeServer(literal));
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    serveRecords({});
    make("127.0.0.1").connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    EXPECT_EQ((std::vector<int>{eKolpIdle, eKolpResolvingSrv, eKolpConnecting, eKolpConnected}), owner.states());
    EXPECT_TRUE(queries().empty());
    const StateReport* up = owner.last(eKolpConnected);
    EXPECT_EQ("127.0.0.1", up->address);
    EXPECT_EQ(port, up->port);
    ASSERT_EQ(1u, up->servers.size());
    EXPECT_EQ(port, up->servers[0].port);
    EXPECT_EQ(0, up->nextRetry);
    EXPECT_EQ(0, up->failures);
}

TEST_F(KOLPConnectorTest, ServiceRecordsAreLookedUpThenConnectedWithAAPIBothWays) {
    sPortal->route({"GET", "/hello", 200, "hello agent"});
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 1}});
    KOLPConnector& c = make("portal.test");
    c.connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    EXPECT_EQ((std::vector<int>{eKolpIdle, eKolpResolvingSrv, eKolpConnecting, eKolpConnected}), owner.states());
    EXPECT_EQ((std::vector<std::string>{"_zovra._tcp.portal.test"}), queries());
    const StateReport* connecting = owner.last(eKolpConnecting);
    EXPECT_EQ("127.0.0.1", connecting->address);
    EXPECT_EQ(port, connecting->port);
    ASSERT_EQ(1u, connecting->servers.size());
    EXPECT_EQ("portal.test", connecting->servers[0].target);
    EXPECT_EQ(10, connecting->servers[0].priority);
    std::string local;
    EXPECT_EQ(0, c.getLocalAddr(local));
    EXPECT_EQ("127.0.0.1", local);

    aapitest::Recorder answers;
    ASSERT_NE(nullptr, c.sendKolpRequest(AAPI_GET, "/hello", "", &answers));
    ASSERT_TRUE(pumpUntil([&] { return answers.responses == 1; }, 60000));
    EXPECT_EQ(200, answers.statuses[0]);
    EXPECT_EQ("hello agent", answers.bodies[0]);

    std::future<TestPortal::Answer> asked =
        std::async(std::launch::async, [] { return sPortal->request("POST", "/echo/me", "ping"); });
    ASSERT_TRUE(pumpUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    TestPortal::Answer answer = asked.get();
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("/echo/me|ping", answer.body);
}

TEST_F(KOLPConnectorTest, WithoutServiceRecordsEveryAddressOnTheDefaultPort) {
    const int port = sPortal->listen(TestPortal::Cert::Good);
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    hosts.add("portal.test", "127.0.0.1");
    serveRecords({});
    make("portal.test").connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    EXPECT_EQ((std::vector<int>{eKolpIdle, eKolpResolvingSrv, eKolpResolvingAddress, eKolpConnecting, eKolpConnected}),
              owner.states());
    const StateReport* up = owner.last(eKolpConnected);
    ASSERT_EQ(2u, up->servers.size());
    for (const DNSServiceInfo& server : up->servers) {
        EXPECT_EQ(port, server.port);
        EXPECT_EQ(0, server.priority);
        EXPECT_EQ(0, server.weight);
    }
}

TEST_F(KOLPConnectorTest, ThroughAProxyThePortalIsNamedNotLookedUp) {
    if (!nsswrapper::usable()) GTEST_SKIP() << "tinyproxy finds portal.test through nss_wrapper";
    const int port = sPortal->listen(TestPortal::Cert::Good);
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    files.writeFile("proxy-hosts", "127.0.0.1 portal.test\n");
    TinyProxy tinyproxy(files, "agent", "proxysecret", files / "proxy-hosts");
    DataSet settings(DataSet::OBJ, "ProxySettings");
    settings.setAttribute("configurationMode", DataSet("manual"));
    settings.setAttribute("address", DataSet("127.0.0.1"));
    settings.setAttribute("port", DataSet(tinyproxy.port()));
    settings.setAttribute("username", DataSet("agent"));
    settings.setAttribute("password", DataSet(Password("proxysecret").getObscured().c_str()));
    settings.setAttribute("authProtocol", DataSet("basic"));
    ASSERT_TRUE(database.db->setWithTransaction(PROXY_SETTINGS_PATH, settings));
    serveRecords({{unsigned(port), 10, 0}});

    make("portal.test").connect();
    ASSERT_TRUE(waitFor(eKolpConnected)) << tinyproxy.log();
    EXPECT_TRUE(queries().empty()) << "the proxy resolves the portal's name";
    const StateReport* up = owner.last(eKolpConnected);
    EXPECT_EQ("0.0.0.1", up->address);
    EXPECT_EQ(port, up->port);
    EXPECT_NE(std::string::npos, tinyproxy.log().find("CONNECT portal.test:" + std::to_string(port))) << tinyproxy.log();
}

TEST_F(KOLPConnectorTest, RefusedCertificatesFailForGood) {
    FakeClock clock = FakeClock::followingSystem();
    const struct {
        TestPortal::Cert cert;
        eKolpConnectStatus state;
        const char* text;
    } cases[] = {
        {TestPortal::Cert::Expired, eKolpFailedExpired, "Connection refused: certificate has expired"},
        {TestPortal::Cert::SelfSigned, eKolpFailedSelfSigned, "Connection refused: self signed certificate"},
        {TestPortal::Cert::OtherCAChain, eKolpFailedUntrustedCA,
         "Connection refused: self signed certificate in certificate chain"},
        {TestPortal::Cert::OtherCA, eKolpFailedPermanent, "Connection refused: unable to get local issuer certificate"},
        {TestPortal::Cert::WrongName, eKolpFailedNameMismatch, "Connection refused: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        owner.reports.clear();
        serveRecords({{unsigned(sPortal->listen(c.cert)), 10, 0}});
        make("portal.test", 30).connect();
        ASSERT_TRUE(waitForFailure());
        const StateReport& failed = owner.reports.back();
        EXPECT_EQ(c.state, failed.state);
        EXPECT_EQ(c.text, failed.error);
        EXPECT_EQ(0, failed.nextRetry);
        // No automatic retry: a minute of ticks later nothing has moved.
        for (int second = 0; second < 60; ++second) {
            clock.advance(1);
            ServiceDispatcher::instance()->runIdles();
            ASSERT_TRUE(runLoopPasses());
        }
        EXPECT_EQ(1, owner.count(eKolpConnecting));
        EXPECT_EQ(c.state, owner.reports.back().state);
    }
}

TEST_F(KOLPConnectorTest, TwoServersBackOffAfterBothFailed) {
    const int first = sPortal->refusingPort("refusing-a");
    const int second = sPortal->refusingPort("refusing-b");
    serveRecords({{unsigned(first), 10, 1}, {unsigned(second), 10, 1}});
    make("portal.test", 30).connect();
    ASSERT_TRUE(waitFor(eKolpWaitingRetry, 2));
    std::vector<const StateReport*> failures;
    for (const StateReport& r : owner.reports)
        if (r.state == eKolpWaitingRetry) failures.push_back(&r);
    EXPECT_EQ("Connection refused", failures[0]->error);
    EXPECT_EQ(1, failures[0]->failures);
    // A candidate was left: it is tried at the next tick.
    EXPECT_LE(failures[0]->nextRetry, long(failures[0]->uptime));
    EXPECT_EQ(2, failures[1]->failures);
    EXPECT_GE(failures[1]->nextRetry, long(failures[1]->uptime) + 15);
    EXPECT_LE(failures[1]->nextRetry, long(failures[1]->uptime) + 30);
    std::set<int> tried;
    for (const StateReport& r : owner.reports)
        if (r.state == eKolpConnecting) tried.insert(r.port);
    EXPECT_EQ((std::set<int>{first, second}), tried);
}

TEST_F(KOLPConnectorTest, EqualPrioritiesAreDrawnAndTheLowerOneComesLast) {
    const int a = sPortal->refusingPort("prio10-a");
    const int b = sPortal->refusingPort("prio10-b");
    const int c = sPortal->refusingPort("prio20");
    serveRecords({{unsigned(c), 20, 0}, {unsigned(a), 10, 0}, {unsigned(b), 10, 0}});
    std::set<int> firsts;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        owner.reports.clear();
        srand(seed);
        make("portal.test", 30).connect();
        ASSERT_TRUE(waitFor(eKolpWaitingRetry, 3));
        std::vector<int> order;
        for (const StateReport& r : owner.reports)
            if (r.state == eKolpConnecting) order.push_back(r.port);
        ASSERT_EQ(3u, order.size());
        EXPECT_EQ(c, order[2]) << "seed " << seed;
        EXPECT_EQ((std::set<int>{a, b}), (std::set<int>{order[0], order[1]}));
        firsts.insert(order[0]);
    }
    EXPECT_EQ((std::set<int>{a, b}), firsts);
}

TEST_F(KOLPConnectorTest, ThePortalDroppingTheLinkMeansARetryTenSecondsOn) {
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 0}});
    make("portal.test", 30).connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    sPortal->closeConnection();
    ASSERT_TRUE(waitFor(eKolpWaitingRetry));
    const StateReport* dropped = owner.last(eKolpWaitingRetry);
    EXPECT_GE(dropped->nextRetry, long(dropped->uptime) + 9);
    EXPECT_LE(dropped->nextRetry, long(dropped->uptime) + 10);
    EXPECT_EQ(nullptr, connector->sendKolpRequest(AAPI_GET, "/hello", "", nullptr));
}

TEST_F(KOLPConnectorTest, AConnectWhileTheCloseIsPendingIsNotLost) {
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 0}});
    KOLPConnector& c = make("portal.test", 30);
    c.connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    const int since = sPortal->mark();
    c.disconnect(nullptr, eKolpTransient);
    c.connect();
    ASSERT_TRUE(waitFor(eKolpConnected, 2));
    EXPECT_NO_THROW(sPortal->waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 60, since));
    EXPECT_NO_THROW(sPortal->waitFor({{"kind", "close"}}, 1, 60, since));
}

TEST_F(KOLPConnectorTest, KeepAlivesGoOutAndALateOneIsReported) {
    FakeClock clock(FakeClock::kDefaultWall, FakeClock::Uptime::System);
    // The event logger hooks the trace when it starts: start it before capturing.
    LogInfo("keep-alive test", "");
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 0}});
    const int since = sPortal->mark();
    make("portal.test", 30, 60).connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    // The first one goes out at the first tick: an open and its keep-alive.
    auto opened = pumpForLog({{"kind", "frame"}, {"dir", "in"}, {"type", 5}}, 1, since);
    auto kept = pumpForLog({{"kind", "frame"}, {"dir", "in"}, {"type", 14}}, 1, since);
    ASSERT_FALSE(opened.empty() || kept.empty());
    EXPECT_EQ(opened[0]["seq"].asInt(), kept[0]["seq"].asInt());

    const struct {
        long gap;
        bool reported;
    } gaps[] = {{61, false}, {90, false}, {91, true}};
    int sent = 1;
    for (const auto& g : gaps) {
        SCOPED_TRACE(g.gap);
        aapitest::TraceCapture trace;
        clock.jumpWall(g.gap);
        ++sent;
        pumpForLog({{"kind", "frame"}, {"dir", "in"}, {"type", 14}}, sent, since);
        const std::string expected = "Last keep alive sent " + std::to_string(g.gap) + " seconds ago. Configured interval 60";
        EXPECT_EQ(g.reported, trace.captured().find(expected) != std::string::npos) << trace.captured();
    }
}

TEST_F(KOLPConnectorTest, AShortIntervalIsLateAfterTwiceItsLengthAndOne) {
    FakeClock clock(FakeClock::kDefaultWall, FakeClock::Uptime::System);
    // The event logger hooks the trace when it starts: start it before capturing.
    LogInfo("keep-alive test", "");
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 0}});
    const int since = sPortal->mark();
    make("portal.test", 30, 10).connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    pumpForLog({{"kind", "frame"}, {"dir", "in"}, {"type", 14}}, 1, since);
    aapitest::TraceCapture trace;
    clock.jumpWall(21);
    pumpForLog({{"kind", "frame"}, {"dir", "in"}, {"type", 14}}, 2, since);
    EXPECT_NE(std::string::npos, trace.captured().find("Last keep alive sent 21 seconds ago. Configured interval 10"));
}

// The link's idle limit counts the main loop's ticks of silence from the
// portal. A portal that answers every keep-alive keeps a quiet link up past
// it: the clock moves a second before each tick, so every tick of the limit
// runs, and each keep-alive's answer is on its way before the next ticks.
TEST_F(KOLPConnectorTest, AnsweredKeepAlivesKeepAQuietLinkUpPastItsIdleLimit) {
    FakeClock clock(FakeClock::kDefaultWall, FakeClock::Uptime::System);
    sPortal->route({"GET", "/hello", 200, "still here"});
    const int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10, 0}});
    const int since = sPortal->mark();
    constexpr int kInterval = 60;
    make("portal.test", 30, kInterval).connect();
    ASSERT_TRUE(waitFor(eKolpConnected));
    const JsonValue::Object answered = {{"kind", "frame"}, {"dir", "out"}, {"type", 14}};
    size_t keepAlives = 0;
    for (int second = 0; second <= KOLPConnector::kIdleTimeoutSeconds + 2 * kInterval; ++second) {
        clock.advance(1);
        ServiceDispatcher::instance()->runIdles();
        // One goes out at the first tick, then once the interval has passed.
        if (second % (kInterval + 1) == 0) {
            ASSERT_TRUE(pumpUntil([&] { return sPortal->log(answered, since).size() > keepAlives; }, 60000))
                << "no keep-alive answered at second " << second;
        }
        keepAlives = sPortal->log(answered, since).size();
    }
    EXPECT_EQ(0, owner.count(eKolpWaitingRetry)) << "the link dropped on the way";
    aapitest::Recorder answers;
    ASSERT_NE(nullptr, connector->sendKolpRequest(AAPI_GET, "/hello", "", &answers));
    ASSERT_TRUE(pumpUntil([&] { return answers.responses == 1 || owner.count(eKolpWaitingRetry) > 0; }, 60000));
    EXPECT_EQ(0, owner.count(eKolpWaitingRetry)) << "the link dropped on the way";
    EXPECT_EQ((std::vector<std::string>{"still here"}), answers.bodies);
}

// A portal that stops answering but keeps the connection open (a hung
// server, a dead path): stopped with SIGSTOP, its kernel still takes the
// bytes. The link stays up until the keep-alive's answer is late, then goes
// down as a dropped link does, and comes back once the portal answers again.
TEST_F(KOLPConnectorTest, ALinkSilentPastItsKeepAliveAnswerLimitIsClosedAndComesBack) {
    TestPortal hung;
    const ResumedOnExit resume{hung.pid()};
    hung.route({"GET", "/hello", 200, "answering again"});
    // The real loop connects, so the uptime follows the system's too: the
    // wait is counted from the clock's own readings.
    FakeClock clock(FakeClock::kDefaultWall, FakeClock::Uptime::System);
    LogInfo("keep-alive test", "");
    constexpr int kInterval = 60;
    const int limit = KOLPConnector::keepAliveAnswerSeconds(kInterval);
    ASSERT_EQ(90, limit);
    ASSERT_TRUE(connectToOwnPortal(hung, kInterval));
    // The silence is judged only on a link whose portal has answered a
    // keep-alive: the first one, at the first tick, is answered.
    ServiceDispatcher::instance()->runIdles();
    ASSERT_TRUE(pumpUntil([&] { return connector->getSyncDispatcher()->portalAnswersKeepAlives(); }, 60000));
    clock.advance(kInterval);

    ASSERT_EQ(0, ::kill(hung.pid(), SIGSTOP));
    aapitest::TraceCapture trace;
    // The next keep-alive goes out at the next tick; a later one, also
    // unanswered, follows a minute later without restarting the wait.
    const unsigned firstKeepAlive = rs_uptime();
    while (rs_uptime() - firstKeepAlive <= unsigned(limit)) {
        SCOPED_TRACE(rs_uptime() - firstKeepAlive);
        ServiceDispatcher::instance()->runIdles();
        ASSERT_TRUE(runLoopPasses());
        ASSERT_EQ(eKolpConnected, owner.reports.back().state);
        clock.advance(1);
    }
    const std::string closing = "No answer to keep alive for " + std::to_string(rs_uptime() - firstKeepAlive);
    ServiceDispatcher::instance()->runIdles();
    ASSERT_TRUE(waitFor(eKolpWaitingRetry));
    EXPECT_NE(std::string::npos, trace.captured().find(closing + " seconds. Closing connection")) << trace.captured();
    const StateReport* dropped = owner.last(eKolpWaitingRetry);
    EXPECT_EQ(long(dropped->uptime) + KOLPConnector::kRetryAfterEndSeconds, dropped->nextRetry);

    ASSERT_EQ(0, ::kill(hung.pid(), SIGCONT));
    clock.advance(KOLPConnector::kRetryAfterEndSeconds + 1);
    ServiceDispatcher::instance()->runIdles();
    ASSERT_TRUE(waitFor(eKolpConnected, 2));
    aapitest::Recorder answers;
    ASSERT_NE(nullptr, connector->sendKolpRequest(AAPI_GET, "/hello", "", &answers));
    ASSERT_TRUE(pumpUntil([&] { return answers.responses == 1; }, 60000));
    EXPECT_EQ((std::vector<std::string>{"answering again"}), answers.bodies);
}

// A portal that has not answered a keep-alive on this link may be one that
// never does: its silence after one is no sign of a hang, so a quiet link
// stays up past the answer limit.
TEST_F(KOLPConnectorTest, SilenceIsNotJudgedBeforeThePortalHasAnsweredAKeepAlive) {
    TestPortal quiet;
    const ResumedOnExit resume{quiet.pid()};
    FakeClock clock(FakeClock::kDefaultWall, FakeClock::Uptime::System);
    constexpr int kInterval = 60;
    ASSERT_TRUE(connectToOwnPortal(quiet, kInterval));

    ASSERT_EQ(0, ::kill(quiet.pid(), SIGSTOP));
    aapitest::TraceCapture trace;
    const unsigned start = rs_uptime();
    while (rs_uptime() - start <= unsigned(2 * KOLPConnector::keepAliveAnswerSeconds(kInterval))) {
        ServiceDispatcher::instance()->runIdles();
        ASSERT_TRUE(runLoopPasses());
        clock.advance(1);
    }
    EXPECT_FALSE(connector->getSyncDispatcher()->portalAnswersKeepAlives());
    EXPECT_EQ(eKolpConnected, owner.reports.back().state);
    EXPECT_EQ(std::string::npos, trace.captured().find("No answer to keep alive")) << trace.captured();
}

TEST_F(KOLPConnectorTest, ThePortalReachesTheLocalWebServerThroughTheTunnel) {
    std::filesystem::create_directories(files / "www/admingui/common");
    files.writeFile("www/admingui/common/page.txt", std::string(20000, 't') + "tunnelled");
    LocalWeb local(files / "www");
    HTTPServer& web = local.server;
    setRemoteAccess(database.db, true, "OK");
    ASSERT_TRUE(connectWithTunnelTo(web.getLocalPort()));

    const std::string request = "GET /admingui/common/page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Two streams at once, the second refused once the administrator has switched remote access off.
    sPortal->command({{"cmd", "tunnel_open"}, {"seq", 21}});
    sPortal->command({{"cmd", "tunnel_send"}, {"seq", 21}, {"data", request}});
    JsonValue answer;
    ASSERT_TRUE(pumpForStreamEnd(21, answer));
    EXPECT_EQ("AMgAAA==", answer["start_b64"].asString());
    std::future<std::string> direct =
        std::async(std::launch::async, [&] { return rawExchange(web.getLocalPort(), request); });
    ASSERT_TRUE(pumpUntil([&] { return direct.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    EXPECT_EQ(withoutDate(direct.get()), withoutDate(base64Decode(answer["data_b64"].asString())));

    setRemoteAccess(database.db, false, "OK");
    sPortal->command({{"cmd", "tunnel_open"}, {"seq", 22}});
    sPortal->command({{"cmd", "tunnel_send"}, {"seq", 22}, {"data", request}});
    ASSERT_TRUE(pumpForStreamEnd(22, answer));
    EXPECT_EQ("HTTP/1.1 600 Method Not Allowed\r\n\r\n", base64Decode(answer["data_b64"].asString()));
}

TEST_F(KOLPConnectorTest, APageOverAMegabyteCrossesTheTunnelWhole) {
    std::filesystem::create_directories(files / "www/admingui/common");
    std::string page;
    for (int line = 0; page.size() < 1200 * 1024; ++line) page += std::to_string(line) + "\n";
    files.writeFile("www/admingui/common/big.txt", page);
    LocalWeb local(files / "www");
    setRemoteAccess(database.db, true, "OK");
    ASSERT_TRUE(connectWithTunnelTo(local.server.getLocalPort()));

    // The tunnel half-closes the request before the answer comes; the answer
    // then crosses the frame queues' back-pressure many frames long.
    const std::string request = "GET /admingui/common/big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sPortal->command({{"cmd", "tunnel_open"}, {"seq", 31}});
    sPortal->command({{"cmd", "tunnel_send"}, {"seq", 31}, {"data", request}});
    JsonValue answer;
    ASSERT_TRUE(pumpForStreamEnd(31, answer));
    const std::string tunnelled = base64Decode(answer["data_b64"].asString());
    EXPECT_NE(std::string::npos, tunnelled.find("200 OK"));
    std::future<std::string> direct =
        std::async(std::launch::async, [&] { return rawExchange(local.server.getLocalPort(), request); });
    ASSERT_TRUE(pumpUntil([&] { return direct.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    const std::string expected = withoutDate(direct.get());
    EXPECT_GT(expected.size(), page.size());
    EXPECT_TRUE(withoutDate(tunnelled) == expected) << tunnelled.size() << " of " << expected.size() << " bytes";
}
