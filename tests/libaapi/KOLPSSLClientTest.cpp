// The server TLS client against the test portal, with names from the fake
// DNS: resolution order, failure texts, the AAPI link both ways and moving
// between addresses.
#include "libaapi/KOLPSSLClient.h"

#include "common/Password.h"
#include "common/Paths.h"
#include "common/SSLCtx.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/NameService.h"
#include "libagent/ProxyFactory.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/AAPITestUtil.h"
#include "tests/support/FakeDNS.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"
#include "tests/support/TestProxies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace aapitest;

namespace {

using Event = KOLPSSLClient::Event;

// One recorded notification. Equality covers the event and its text, so a test can compare a whole
// run of notifications, order included, with one EXPECT_EQ.
struct Update {
    Event event;
    std::string text;
    bool operator==(const Update& o) const { return event == o.event && text == o.text; }
};

// Lets a failed comparison of update lists print readable entries; the event appears as its
// number.
std::ostream& operator<<(std::ostream& out, const Update& u) {
    return out << "{" << int(u.event) << ", \"" << u.text << "\"}";
}

// Keeps the client's notifications in order of arrival. The list has no lock, so it relies on the
// callbacks coming on the thread that pumps the loop and reads it.
class RecordingCallback : public KOLPSSLClient::Callback {
public:
    void clientUpdate(KOLPSSLClient*, Event event, const std::string& text) override {
        updates.push_back({event, text});
    }
    bool has(Event event) const {
        for (const Update& u : updates)
            if (u.event == event) return true;
        return false;
    }
    // Counts since updates was last cleared, not since the last wait. A test that expects a second
    // connection asks for 2.
    int count(Event event) const {
        int n = 0;
        for (const Update& u : updates) n += u.event == event;
        return n;
    }
    std::vector<Update> updates;
};

// The parts of a service record that vary between tests; the target name is the same for each
// record and is filled in by serveRecords.
struct SrvRecord {
    unsigned port;
    unsigned priority;
};

}  // namespace

// One portal serves the whole suite, while database, name service data, TLS context and client are
// new for each test. The portal's log therefore spans tests, and a test takes a mark first and
// looks only at entries after it.
class KOLPSSLClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Several tests break connections on purpose. Without this, a write to a closed socket
        // would kill the whole test process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);
        sPortal = new TestPortal;
        sPortal->route({"GET", "/big", 200, "", 200000});
        sPortal->route({"GET", "/hello", 200, "hello agent"});
    }
    static void TearDownTestSuite() {
        delete sPortal;
        sPortal = nullptr;
    }

    void SetUp() override {
        store = std::make_unique<DefaultCfgStoreHelper>(mFiles / "db.xml");
        // The database gets a bare pointer to the store, which is why the store is a fixture
        // member and not a local.
        database.db->initPersistent(1, store.get());
        hosts.add("portal.test", "127.0.0.1");
        ctx.enableClientCertVerifyPolicy();
        // Makes the portal's authority the trusted one, so the "good" certificates pass and the
        // self-signed one in the failure test does not.
        ctx.loadTrustedCAs(sPortal->caFile().c_str());
        addEchoRoutes(map);
    }
    void TearDown() override {
        // The client goes first, while the DNS server and the name service it may still be using
        // exist; the name service is shut down last.
        client.reset();
        dns.reset();
        NAMESVC_term();
    }

    // Service records of the fake DNS from now on: each names "portal.test" at a port.
    void serveRecords(std::vector<SrvRecord> records) {
        {
            // The query handler below takes the same lock, so a query sees either the old set of
            // records or the new one, never a half-replaced vector.
            std::lock_guard<std::mutex> guard(recordsLock);
            srvRecords = std::move(records);
        }
        // A later call only swaps the records. The handler reads them anew for each query, so the
        // running server and its port can stay.
        if (dns) return;
        dns = std::make_unique<FakeDNSServer>([this](const fakedns::Bytes& query) {
            std::lock_guard<std::mutex> guard(recordsLock);
            fakedns::Bytes answer;
            for (const SrvRecord& r : srvRecords) fakedns::srv(answer, "portal.test", r.port, r.priority, 1);
            // The count in the reply must match the records appended to the answer. With no
            // records this is still a reply, with zero answers, which lets the fallback test see
            // an empty result rather than a silent server.
            return std::vector<FakeDNSServer::Datagram>{
                {fakedns::reply(query, static_cast<int>(srvRecords.size()), answer)}};
        });
        // The port is set before the loopback address is announced as the DNS server, so no lookup
        // goes to that address on another port.
        NameService::instance()->setDNSPort(dns->port());
        NAMESVC_update_dns_status(htonl(INADDR_LOOPBACK), 0, 0);
    }

    // The assignment builds the new client before it destroys the previous one. A test that needs
    // the old client gone first resets it itself. The returned reference is valid until the next
    // start or reset.
    KOLPSSLClient& start(const std::list<KOLPSSLClient::Resource>& resources) {
        client = std::make_unique<KOLPSSLClient>(&ctx, nullptr, &map, &callback);
        client->restart(resources);
        return *client;
    }
    std::list<KOLPSSLClient::Resource> defaultList(const std::string& server = "portal.test") {
        std::list<KOLPSSLClient::Resource> list;
        KOLPSSLClient::constructDefaultResourceList(server, list);
        return list;
    }

    // Pumps the main loop for up to two minutes until the event has been seen count times. Events
    // already recorded count too, so a stale one ends the wait at once.
    bool waitFor(Event event, int count = 1) {
        return pumpUntil([&] { return callback.count(event) >= count; }, 120000);
    }
    // A handshake on that listener, from the mark on.
    void expectHandshakeOn(const std::string& listener, int since) {
        EXPECT_NO_THROW(sPortal->waitFor({{"kind", "handshake"}, {"ok", true}, {"listener", listener}}, 1, 60, since))
            << listener;
    }

    // Created and deleted with the suite; routes added by one test stay for the tests after it.
    static TestPortal* sPortal;
    TempDir mFiles;
    tasktest::TempDatabase database;
    std::unique_ptr<DefaultCfgStoreHelper> store;
    FakeHosts hosts;
    // Guards srvRecords. Both stand before dns, so they outlive the server whose handler uses
    // them.
    std::mutex recordsLock;
    std::vector<SrvRecord> srvRecords;
    std::unique_ptr<FakeDNSServer> dns;
    SSLCtx ctx{eSSLv23ClientMethod};
    AAPISResponseMap map;
    RecordingCallback callback;
    // Declared last and so destroyed first, before the context, map and callback whose addresses
    // it was given.
    std::unique_ptr<KOLPSSLClient> client;
};

TestPortal* KOLPSSLClientTest::sPortal = nullptr;

// An address gives one address entry, "nas" one host-name entry, and "portal.test" a service entry
// followed by a host-name entry to fall back on. Each entry keeps the server name as typed, even
// where the name to look up differs.
TEST_F(KOLPSSLClientTest, DefaultResourceLists) {
    using R = KOLPSSLClient::Resource;
    struct Case {
        std::string server;
        std::vector<std::pair<KOLPSSLClient::AddrType, std::string>> expected;
    } cases[] = {
        {"192.0.2.7", {{KOLPSSLClient::AddrType_IPAddress, "192.0.2.7"}}},
        {"nas", {{KOLPSSLClient::AddrType_HostName, "nas"}}},
        {"portal.test",
         {{KOLPSSLClient::AddrType_ServiceName, "._KOLP._tcp.portal.test"}, {KOLPSSLClient::AddrType_HostName, "portal.test"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // The stale entry proves that the list is replaced: if entries were appended, "nas" would
        // give two instead of one.
        std::list<R> list{{KOLPSSLClient::AddrType_HostName, "stale", "stale"}};
        KOLPSSLClient::constructDefaultResourceList(c.server, list);
        ASSERT_EQ(c.expected.size(), list.size());
        auto it = list.begin();
        for (const auto& [type, name] : c.expected) {
            EXPECT_EQ(type, it->mType);
            EXPECT_EQ(name, it->mName);
            EXPECT_EQ(c.server, it->mServerName);
            ++it;
        }
    }
}

TEST_F(KOLPSSLClientTest, DefaultListConnectsAndCarriesAAPIBothWays) {
    int port = sPortal->listen(TestPortal::Cert::Good);
    serveRecords({{unsigned(port), 10}});
    int since = sPortal->mark();
    KOLPSSLClient& c = start(defaultList());
    ASSERT_TRUE(waitFor(Event::Event_Connected));
    // Compares the complete sequence, so an extra or repeated notification fails too. There is no
    // "Resolving server name" step because the service lookup already gave a server.
    EXPECT_EQ((std::vector<Update>{{Event::Event_Resolving, "Resolving service portal.test..."},
                                   {Event::Event_Connecting, "Connecting to 127.0.0.1..."},
                                   {Event::Event_Connected, "Connected to server portal.test..."}}),
              callback.updates);
    auto handshake = sPortal->waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 60, since);
    EXPECT_EQ("portal.test", handshake[0]["server_name"].asString());
    sockaddr_storage peer{};
    ASSERT_TRUE(c.getPeer(peer));
    // The port can only have come from the service record, as this test sets no default port. It
    // is stored in network byte order, hence ntohs.
    EXPECT_EQ(port, ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port));

    Recorder answers;
    ASSERT_NE(nullptr, c.sendKolpRequest(AAPI_GET, "/big", "", &answers));
    ASSERT_TRUE(pumpUntil([&] { return answers.responses == 1; }, 60000));
    EXPECT_EQ(200, answers.statuses[0]);
    EXPECT_EQ(TestPortal::pattern(200000), answers.bodies[0]);
    auto request = sPortal->waitFor({{"kind", "request"}, {"path", "/big"}}, 1, 60, since);
    // The sequence number of the logged request picks out the frames that answer it, leaving out
    // other traffic on the link.
    auto bodyFrames = sPortal->log({{"kind", "frame"}, {"dir", "out"}, {"type", 3}, {"seq", request[0]["seq"]}}, since);
    std::vector<int> lengths;
    for (const JsonValue& f : bodyFrames) lengths.push_back(f["len"].asInt());
    // Three full frames carry 3 * 65534 = 196602 bytes, the fourth the remaining 3398 of the
    // 200000, and an empty frame ends the body.
    EXPECT_EQ((std::vector<int>{65534, 65534, 65534, 3398, 0}), lengths);

    // The portal's own request is answered through the client's response map.
    std::future<TestPortal::Answer> asked =
        std::async(std::launch::async, [] { return sPortal->request("POST", "/echo/me", "ping"); });
    // This thread has to keep pumping, because the client answers the portal from its loop.
    // Calling get() straight away would block the loop and the answer would never be sent.
    ASSERT_TRUE(pumpUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    TestPortal::Answer answer = asked.get();
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("/echo/me|ping", answer.body);
}

TEST_F(KOLPSSLClientTest, ServiceRecordsAreTriedByPriorityAndTryNextAddressMovesOnQuietly) {
    sPortal->listen(TestPortal::Cert::Good);
    int first = sPortal->listen("prio10", sPortal->certificates().pem("good"));
    int second = sPortal->listen("prio20", sPortal->certificates().pem("good"));
    // The records are listed in the reverse of their priority, so reaching "prio10" first shows
    // that the priority decides and not the order in the reply.
    serveRecords({{unsigned(second), 20}, {unsigned(first), 10}});
    int since = sPortal->mark();
    KOLPSSLClient& c = start(defaultList());
    ASSERT_TRUE(waitFor(Event::Event_Connected));
    expectHandshakeOn("prio10", since);

    since = sPortal->mark();
    c.tryNextAddress();
    // Asks for two because the first Connected is still in the list.
    ASSERT_TRUE(waitFor(Event::Event_Connected, 2));
    expectHandshakeOn("prio20", since);
    sockaddr_storage peer{};
    ASSERT_TRUE(c.getPeer(peer));
    EXPECT_EQ(second, ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port));

    // Both records are used up now, so this move ends in Failed. Its text is empty, unlike the
    // failures of a first run, and leaving a working link this way reports no Disconnected.
    c.tryNextAddress();
    ASSERT_TRUE(waitFor(Event::Event_Failed));
    EXPECT_EQ("", callback.updates.back().text);
    EXPECT_FALSE(callback.has(Event::Event_Disconnected));
    // Without a connection a request is refused at once with null, and there is no peer to report.
    EXPECT_EQ(nullptr, c.sendKolpRequest(AAPI_GET, "/hello", "", nullptr));
    EXPECT_FALSE(c.getPeer(peer));
}

TEST_F(KOLPSSLClientTest, RunFailuresEndWithTheTextOfTheFurthestStage) {
    int refusing = sPortal->refusingPort("refusing-" + std::to_string(sPortal->mark()));
    int refusing2 = sPortal->refusingPort("refusing2-" + std::to_string(sPortal->mark()));
    int selfSigned = sPortal->listen(TestPortal::Cert::SelfSigned);
    int wrongName = sPortal->listen(TestPortal::Cert::WrongName);
    // Each case lists the records of one run and the text it must end with. In the second, port
    // one refuses and port two fails in TLS: the TLS text wins because that attempt got further
    // than a refused connect.
    struct Case {
        std::vector<SrvRecord> records;
        std::string text;
    } cases[] = {
        {{{unsigned(refusing), 1}, {unsigned(refusing2), 2}}, "Connection to server has timed out"},
        {{{unsigned(refusing), 1}, {unsigned(selfSigned), 2}}, "Failed establishing a secure connection with server"},
        // A certificate of the trusted authority for another host.
        {{{unsigned(wrongName), 1}}, "Failed establishing a secure connection with server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the Failed of the previous case would satisfy the wait below before the new
        // run had ended.
        callback.updates.clear();
        serveRecords(c.records);
        start(defaultList());
        ASSERT_TRUE(waitFor(Event::Event_Failed));
        EXPECT_EQ(c.text, callback.updates.back().text);
        // The host-name entry is not tried once the service gave servers.
        EXPECT_EQ(1, callback.count(Event::Event_Resolving));
        client.reset();
    }
}

TEST_F(KOLPSSLClientTest, EmptyServiceAnswerFallsBackToTheHostName) {
    int port = sPortal->listen(TestPortal::Cert::Good);
    // The host-name entry carries no port, so the client uses the default one; the override points
    // that at the portal's listener.
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    serveRecords({});
    start(defaultList());
    ASSERT_TRUE(waitFor(Event::Event_Connected));
    EXPECT_EQ((std::vector<Update>{{Event::Event_Resolving, "Resolving service portal.test..."},
                                   {Event::Event_Resolving, "Resolving server name portal.test..."},
                                   {Event::Event_Connecting, "Connecting to 127.0.0.1..."},
                                   {Event::Event_Connected, "Connected to server portal.test..."}}),
              callback.updates);

    callback.updates.clear();
    client.reset();
    // The DNS server still answers with no records, and this name was not added to the fake hosts,
    // so both lookups come up empty and no Connecting is reported.
    start(defaultList("nowhere.test"));
    ASSERT_TRUE(waitFor(Event::Event_Failed));
    EXPECT_EQ((std::vector<Update>{{Event::Event_Resolving, "Resolving service nowhere.test..."},
                                   {Event::Event_Resolving, "Resolving server name nowhere.test..."},
                                   {Event::Event_Failed, "Failed resolving server address"}}),
              callback.updates);
}

TEST_F(KOLPSSLClientTest, EmptyResourceListFailsToResolve) {
    start({});
    ASSERT_TRUE(waitFor(Event::Event_Failed));
    // With nothing to look up there is no Resolving step, only the failure, and the client is back
    // in its initial state.
    EXPECT_EQ((std::vector<Update>{{Event::Event_Failed, "Failed resolving server address"}}), callback.updates);
    EXPECT_EQ(KOLPSSLClient::Init, client->getState());
}

TEST_F(KOLPSSLClientTest, RestartWhileConnectedReconnectsWithoutDisconnectedButAnEndIsReported) {
    int port = sPortal->listen(TestPortal::Cert::Good);
    // An IP resource takes the default port.
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    KOLPSSLClient& c = start({{KOLPSSLClient::AddrType_IPAddress, "127.0.0.1", "portal.test"}});
    ASSERT_TRUE(waitFor(Event::Event_Connected));

    int since = sPortal->mark();
    // Restarting drops the live link, which the portal logs as a close, yet the callback hears
    // only of the new connection.
    c.restart({{KOLPSSLClient::AddrType_IPAddress, "127.0.0.1", "portal.test"}});
    ASSERT_TRUE(waitFor(Event::Event_Connected, 2));
    EXPECT_FALSE(callback.has(Event::Event_Disconnected));
    EXPECT_NO_THROW(sPortal->waitFor({{"kind", "close"}}, 1, 60, since));
    // The client may be connected before the portal has finished its side of the handshake.
    sPortal->waitFor({{"kind", "handshake"}, {"ok", true}}, 1, 60, since);

    // An end that the client did not ask for is reported. The state then stays Disconnected until
    // stop() brings it back to Init.
    sPortal->closeConnection();
    ASSERT_TRUE(waitFor(Event::Event_Disconnected));
    EXPECT_EQ(KOLPSSLClient::Disconnected, c.getState());
    c.stop();
    EXPECT_EQ(KOLPSSLClient::Init, c.getState());
}

TEST_F(KOLPSSLClientTest, ThroughTinyproxyTheRequestArrives) {
    int port = sPortal->listen(TestPortal::Cert::Good);
    TinyProxy tinyproxy(mFiles, "agent", "proxysecret");
    DataSet settings(DataSet::OBJ, "ProxySettings");
    settings.setAttribute("configurationMode", DataSet("manual"));
    settings.setAttribute("address", DataSet("127.0.0.1"));
    settings.setAttribute("port", DataSet(tinyproxy.port()));
    settings.setAttribute("username", DataSet("agent"));
    // The setting holds the obscured form of the password, while the proxy itself was given the
    // plain one.
    settings.setAttribute("password", DataSet(Password("proxysecret").getObscured().c_str()));
    settings.setAttribute("authProtocol", DataSet("basic"));
    // The settings must be in the database before the client starts, as the first connection
    // already has to use them.
    ASSERT_TRUE(database.db->setWithTransaction(PROXY_SETTINGS_PATH, settings));

    serveRecords({{unsigned(port), 10}});
    int since = sPortal->mark();
    KOLPSSLClient& c = start(defaultList());
    ASSERT_TRUE(waitFor(Event::Event_Connected)) << tinyproxy.log();
    // The proxy is asked for the address and the record's port, not for "portal.test": the name is
    // resolved on the client's side.
    EXPECT_NE(std::string::npos, tinyproxy.log().find("CONNECT 127.0.0.1:" + std::to_string(port))) << tinyproxy.log();

    Recorder answers;
    ASSERT_NE(nullptr, c.sendKolpRequest(AAPI_GET, "/hello", "", &answers));
    ASSERT_TRUE(pumpUntil([&] { return answers.responses == 1; }, 60000));
    EXPECT_EQ("hello agent", answers.bodies[0]);
    EXPECT_NO_THROW(sPortal->waitFor({{"kind", "request"}, {"path", "/hello"}}, 1, 60, since));
}

TEST_F(KOLPSSLClientTest, ABadFrameOrADroppedLinkEndsTheConnectionAndAbortsTheRequest) {
    int port = sPortal->listen(TestPortal::Cert::Good);
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(port));
    sPortal->route({"GET", "/bad", 200, "", 0, 0, "bad_frame"});
    sPortal->route({"GET", "/drop", 200, "", 0, 0, "close"});
    for (const char* path : {"/bad", "/drop"}) {
        SCOPED_TRACE(path);
        // The second pass would otherwise find the first pass's Connected and Disconnected and not
        // wait for its own.
        callback.updates.clear();
        KOLPSSLClient& c = start({{KOLPSSLClient::AddrType_IPAddress, "127.0.0.1", "portal.test"}});
        ASSERT_TRUE(waitFor(Event::Event_Connected));
        Recorder answers;
        ASSERT_NE(nullptr, c.sendKolpRequest(AAPI_GET, path, "", &answers));
        ASSERT_TRUE(waitFor(Event::Event_Disconnected));
        // The pending request must be told exactly once that it ended, and never receive a
        // response as well.
        EXPECT_EQ(1, answers.aborts);
        EXPECT_EQ(0, answers.responses);
        EXPECT_EQ(KOLPSSLClient::Disconnected, c.getState());
    }
}
