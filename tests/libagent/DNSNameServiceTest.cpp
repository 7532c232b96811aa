/*
 * Drives the name service against a fake DNS server on the loopback address. A test points the
 * service at the server's port, turns DNS on with a status update and starts a lookup with
 * resolve(). Nothing is answered inside that call: the answer comes from IdleHandler ticks, which
 * the tests run themselves, and a Requestor records it. The cases cover reading and matching
 * replies, DNS being off, state changes, cancelling and host lookups.
 */
#include "libagent/NameService.h"

#include "tests/support/Eventually.h"
#include "tests/support/FakeDNS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

const std::string kService = "._zovra._tcp.example.com";

using namespace fakedns;

// Counts answers apart from their content, since an empty answer is a valid result and must be
// told from none at all.
struct Requestor : NameResRequest {
    int answers = 0;
    std::string answeredName;
    std::vector<DNSServiceInfo> services;
    std::vector<sockaddr_storage> addresses;
    std::vector<bool> states;
    void do_answer(const std::string& name, int count, DNSServiceInfo* s) override {
        ++answers;
        answeredName = name;
        // Copies the entries, because the test looks at them after the callback has returned.
        services.assign(s, s + count);
    }
    void do_answer(const std::string& name, int count, sockaddr_storage* a) override {
        ++answers;
        answeredName = name;
        addresses.assign(a, a + count);
    }
    void dns_state_changed(bool enabled) override { states.push_back(enabled); }
};

// Gives an empty string for anything but IPv4, so an entry left without an address fails a
// comparison with an expected IP.
std::string ipOf(const sockaddr_storage& s) {
    char text[INET_ADDRSTRLEN] = "";
    if (s.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
    return text;
}

// Idle ticks, as the main loop would run them, until the requestor is answered.
void tickUntilAnswered(Requestor& r) {
    // Gives up after a while without reporting it, so callers must check the number of answers
    // themselves.
    agenttest::eventually([&] {
        NameService::instance()->IdleHandler();
        return r.answers != 0;
    });
}

const rs_in_addr kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

class DNSNameServiceTest : public ::testing::Test {
protected:
    // The tests share the one instance of the name service, so it is ended after each of them.
    void TearDown() override { NAMESVC_term(); }
    void useServer(const FakeDNSServer& server) {
        // The port is set before DNS is turned on, so that no query can go out to the default
        // port.
        NameService::instance()->setDNSPort(server.port());
        NAMESVC_update_dns_status(kLoopback, 0, 0);
    }
};

TEST_F(DNSNameServiceTest, ServiceRecordsGetAddressesFromTheReplyOrTheResolver) {
    FakeDNSServer server([](const Bytes& q) {
        Bytes records;
        srv(records, "portal1.zovra.test", 443, 10, 5);
        srv(records, "localhost", 8443, 20, 1);
        aaaaRecord(records);
        aRecord(records, "portal1.zovra.test", "10.1.2.3");
        // The count of 4 covers the two service records, the AAAA record and the A record, and has
        // to agree with what was appended.
        return std::vector<FakeDNSServer::Datagram>{{reply(q, 4, records)}};
    });
    useServer(server);
    Requestor r;
    r.resolve(kService, NameResRequest::DNS_SRV_REQ);
    EXPECT_TRUE(r.isInService());
    // resolve() only starts the lookup; the requestor is in service but unanswered until the ticks
    // run.
    EXPECT_EQ(0, r.answers);
    tickUntilAnswered(r);
    ASSERT_EQ(1, r.answers);
    EXPECT_FALSE(r.isInService());
    EXPECT_EQ(kService, r.answeredName);
    ASSERT_EQ(2u, r.services.size());
    EXPECT_EQ(kService, r.services[0].name);
    EXPECT_EQ("portal1.zovra.test", r.services[0].target);
    EXPECT_EQ(443, r.services[0].port);
    EXPECT_EQ(10, r.services[0].priority);
    EXPECT_EQ(5, r.services[0].weight);
    EXPECT_EQ("10.1.2.3", ipOf(r.services[0].address));
    EXPECT_EQ("localhost", r.services[1].target);
    EXPECT_EQ(8443, r.services[1].port);
    EXPECT_EQ("127.0.0.1", ipOf(r.services[1].address));
}

TEST_F(DNSNameServiceTest, RepliesAreCutToTenAndFailWithAForeignClass) {
    struct Case {
        int srvRecords;
        bool chaosRecord;
        // Twelve records are cut to ten, while one record of a foreign class spoils the whole
        // reply, good service records included. Either way the requestor gets exactly one answer.
        size_t expected;
    } cases[] = {{12, false, 10}, {2, true, 0}};
    for (const auto& c : cases) {
        FakeDNSServer server([&](const Bytes& q) {
            Bytes records;
            for (int i = 0; i < c.srvRecords; ++i) srv(records, "localhost", 1000 + i, 1, 1);
            if (c.chaosRecord) aRecord(records, "localhost", "10.9.9.9", 3);
            return std::vector<FakeDNSServer::Datagram>{
                {reply(q, c.srvRecords + (c.chaosRecord ? 1 : 0), records)}};
        });
        useServer(server);
        Requestor r;
        r.resolve(kService, NameResRequest::DNS_SRV_REQ);
        tickUntilAnswered(r);
        ASSERT_EQ(1, r.answers);
        EXPECT_EQ(c.expected, r.services.size());
        // The next round starts a server of its own, so the service is ended here; TearDown then
        // ends it once more.
        NAMESVC_term();
    }
}

TEST_F(DNSNameServiceTest, OnlyTheServersReplyToThisQueryCounts) {
    FakeDNSServer server([](const Bytes& q) {
        Bytes spoofed;
        srv(spoofed, "spoofed.example.net", 1, 1, 1);
        Bytes otherQuestion = q;
        // A DNS header takes 12 bytes and the next byte is the length of the first label, so the
        // name's text starts at offset 13.
        otherQuestion[13] = 'X';  // first letter of the question name
        Bytes genuine;
        srv(genuine, "localhost", 443, 1, 1);
        // The three false replies are sent ahead of the genuine one, so a service that took the
        // first datagram would report the spoofed target.
        return std::vector<FakeDNSServer::Datagram>{
            {reply(q, 1, spoofed, 1)},                  // another id
            {reply(q, 1, spoofed), true},               // another source port
            {reply(otherQuestion, 1, spoofed)},         // another question
            {reply(q, 1, genuine)},
        };
    });
    useServer(server);
    Requestor r;
    r.resolve(kService, NameResRequest::DNS_SRV_REQ);
    tickUntilAnswered(r);
    ASSERT_EQ(1, r.answers);
    ASSERT_EQ(1u, r.services.size());
    EXPECT_EQ("localhost", r.services[0].target);
}

TEST_F(DNSNameServiceTest, DisabledDnsAnswersNothingAfterThirtyTicks) {
    FakeDNSServer server([](const Bytes& q) {
        Bytes genuine;
        srv(genuine, "localhost", 443, 1, 1);
        return std::vector<FakeDNSServer::Datagram>{{reply(q, 1, genuine)}};
    });
    // Only the port is set and no server address, so DNS stays off and the server must see no
    // query.
    NameService::instance()->setDNSPort(server.port());
    Requestor r;
    r.resolve(kService, NameResRequest::DNS_SRV_REQ);
    for (int tick = 1; tick <= 30; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(0, r.answers);
    // The thirty ticks above pass in silence, and this 31st one gives up with an empty answer.
    NameService::instance()->IdleHandler();
    ASSERT_EQ(1, r.answers);
    EXPECT_TRUE(r.services.empty());
    EXPECT_EQ(0, server.queries());

    // Still disabled: the next lookup is flushed at once.
    Requestor flushed;
    flushed.resolve(kService, NameResRequest::DNS_SRV_REQ);
    NameService::instance()->IdleHandler();
    EXPECT_EQ(1, flushed.answers);

    // A state change restarts the count; enabled in time, the lookup runs.
    Requestor late;
    // On and off again: two changes that leave DNS disabled but start the waiting ticks anew, so
    // this lookup is not flushed at once like the one before.
    NAMESVC_update_dns_status(kLoopback, 0, 0);
    NAMESVC_update_dns_status(0, 0, 0);
    late.resolve(kService, NameResRequest::DNS_SRV_REQ);
    for (int tick = 0; tick < 10; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(0, late.answers);
    // Ten ticks are within the allowance, so the lookup is still pending and goes out once DNS
    // comes on.
    NAMESVC_update_dns_status(kLoopback, 0, 0);
    tickUntilAnswered(late);
    ASSERT_EQ(1, late.answers);
    EXPECT_EQ(1u, late.services.size());
}

TEST_F(DNSNameServiceTest, EveryRequestorHearsOfStateChangesOnce) {
    Requestor a;
    Requestor b;
    NAMESVC_update_dns_status(kLoopback, 0, 0);
    // The server moves from the first place to the second, so DNS stays on and nobody is told. The
    // first update to all zeros reports false, and repeating it reports nothing.
    NAMESVC_update_dns_status(0, kLoopback, 0);
    NAMESVC_update_dns_status(0, 0, 0);
    NAMESVC_update_dns_status(0, 0, 0);
    EXPECT_EQ((std::vector<bool>{true, false}), a.states);
    EXPECT_EQ((std::vector<bool>{true, false}), b.states);
}

TEST_F(DNSNameServiceTest, CancelAndResolveAgain) {
    FakeDNSServer server([](const Bytes& q) {
        Bytes genuine;
        srv(genuine, "localhost", 443, 1, 1);
        return std::vector<FakeDNSServer::Datagram>{{reply(q, 1, genuine)}};
    });
    useServer(server);
    Requestor cancelled;
    cancelled.resolve(kService, NameResRequest::DNS_SRV_REQ);
    cancelled.cancel();
    // A second cancel must do no harm.
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isInService());

    Requestor again;
    again.resolve("._first._tcp.example.com", NameResRequest::DNS_SRV_REQ);
    // Replaces the lookup just started: only the later name may be answered, and only once.
    again.resolve(kService, NameResRequest::DNS_SRV_REQ);
    tickUntilAnswered(again);
    // Extra ticks give a late second answer, or one for the cancelled requestor, the chance to
    // show up before the counts are checked.
    for (int tick = 0; tick < 3; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(1, again.answers);
    EXPECT_EQ(kService, again.answeredName);
    EXPECT_EQ(1u, again.services.size());
    EXPECT_EQ(0, cancelled.answers);

    Requestor host;
    // A host lookup arrives through the other do_answer overload, so it fills addresses and not
    // services.
    host.resolve("localhost", NameResRequest::DNS_A_REQ);
    tickUntilAnswered(host);
    ASSERT_EQ(1, host.answers);
    ASSERT_FALSE(host.addresses.empty());
    EXPECT_EQ("127.0.0.1", ipOf(host.addresses[0]));
    EXPECT_TRUE(NameResRequest::IsValidIP("::1"));
    EXPECT_FALSE(NameResRequest::IsValidIP("localhost"));
}

TEST_F(DNSNameServiceTest, FakeHostsAnswerInPlaceOfThePlatformResolver) {
    FakeHosts hosts;
    hosts.add("portal.test", "127.0.0.1");
    // No fake server runs in this test; the address only turns DNS on, and the answers come from
    // the host table.
    NAMESVC_update_dns_status(htonl(INADDR_LOOPBACK), 0, 0);
    Requestor known;
    known.resolve("portal.test", NameResRequest::DNS_A_REQ);
    tickUntilAnswered(known);
    ASSERT_EQ(1u, known.addresses.size());
    EXPECT_EQ("127.0.0.1", ipOf(known.addresses[0]));
    Requestor unknown;
    unknown.resolve("elsewhere.test", NameResRequest::DNS_A_REQ);
    tickUntilAnswered(unknown);
    // An unknown name is still answered, with an empty list, so the requestor is not left waiting.
    EXPECT_EQ(1, unknown.answers);
    EXPECT_TRUE(unknown.addresses.empty());
}
