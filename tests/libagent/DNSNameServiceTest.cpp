#include "libagent/NameService.h"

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

using Bytes = std::vector<char>;

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
}

void putName(Bytes& b, const std::string& dotted) {
    size_t i = 0;
    while (i < dotted.size()) {
        size_t dot = dotted.find('.', i);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<char>(dot - i));
        b.insert(b.end(), dotted.begin() + i, dotted.begin() + dot);
        i = dot + 1;
    }
    b.push_back(0);
}

// Answers owned by the question's name (a pointer to offset 12).
void srv(Bytes& b, const std::string& target, unsigned port, unsigned priority, unsigned weight,
         unsigned cls = 1) {
    put16(b, 0xC00C);
    put16(b, DNS_TYPE_SRV);
    put16(b, cls);
    put16(b, 0);
    put16(b, 60);
    Bytes data;
    put16(data, priority);
    put16(data, weight);
    put16(data, port);
    putName(data, target);
    put16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

void aRecord(Bytes& b, const std::string& owner, const char* address, unsigned cls = 1) {
    putName(b, owner);
    put16(b, DNS_TYPE_A);
    put16(b, cls);
    put16(b, 0);
    put16(b, 60);
    put16(b, 4);
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    const char* raw = reinterpret_cast<const char*>(&a);
    b.insert(b.end(), raw, raw + 4);
}

void aaaaRecord(Bytes& b) {
    put16(b, 0xC00C);
    put16(b, DNS_TYPE_AAAA);
    put16(b, 1);
    put16(b, 0);
    put16(b, 60);
    put16(b, 16);
    b.insert(b.end(), 16, 1);
}

// A reply to `query` with `count` records appended after the question.
Bytes reply(const Bytes& query, int count, const Bytes& records, uint16_t idDelta = 0) {
    Bytes b(query.begin(), query.end());
    uint16_t id;
    memcpy(&id, b.data(), 2);
    id = htons(static_cast<uint16_t>(ntohs(id) + idDelta));
    memcpy(b.data(), &id, 2);
    b[2] = static_cast<char>(0x81);
    b[3] = static_cast<char>(0x80);
    b[6] = 0;
    b[7] = static_cast<char>(count);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

// A name server on 127.0.0.1 at a free port; `answer` turns each query into
// the datagrams to send back, each from the server's own port or another.
class FakeDNSServer {
public:
    struct Datagram {
        Bytes bytes;
        bool fromOtherPort = false;
    };
    using Answer = std::function<std::vector<Datagram>(const Bytes& query)>;

    explicit FakeDNSServer(Answer answer) : mAnswer(std::move(answer)) {
        mSocket = bound();
        mOther = bound();
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&addr), &size);
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~FakeDNSServer() {
        mStop = true;
        mThread.join();
        close(mSocket);
        close(mOther);
    }
    unsigned short port() const { return mPort; }
    int queries() const { return mQueries; }

private:
    static int bound() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("fake DNS server cannot bind");
        return fd;
    }
    void serve() {
        while (!mStop) {
            pollfd waiter{mSocket, POLLIN, 0};
            if (poll(&waiter, 1, 50) <= 0) continue;
            char buffer[2048];
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            ssize_t n = recvfrom(mSocket, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&peer), &size);
            if (n <= 0) continue;
            ++mQueries;
            for (const Datagram& d : mAnswer(Bytes(buffer, buffer + n)))
                sendto(d.fromOtherPort ? mOther : mSocket, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), size);
        }
    }

    Answer mAnswer;
    int mSocket;
    int mOther;
    unsigned short mPort;
    std::atomic<bool> mStop{false};
    std::atomic<int> mQueries{0};
    std::thread mThread;
};

struct Requestor : NameResRequest {
    int answers = 0;
    std::string answeredName;
    std::vector<DNSServiceInfo> services;
    std::vector<sockaddr_storage> addresses;
    std::vector<bool> states;
    void do_answer(const std::string& name, int count, DNSServiceInfo* s) override {
        ++answers;
        answeredName = name;
        services.assign(s, s + count);
    }
    void do_answer(const std::string& name, int count, sockaddr_storage* a) override {
        ++answers;
        answeredName = name;
        addresses.assign(a, a + count);
    }
    void dns_state_changed(bool enabled) override { states.push_back(enabled); }
};

std::string ipOf(const sockaddr_storage& s) {
    char text[INET_ADDRSTRLEN] = "";
    if (s.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
    return text;
}

// Idle ticks, as the main loop would run them, until the requestor is answered.
void tickUntilAnswered(Requestor& r) {
    for (int i = 0; i < 200 && r.answers == 0; ++i) {
        NameService::instance()->IdleHandler();
        if (r.answers == 0) usleep(25000);
    }
}

const rs_in_addr kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

class DNSNameServiceTest : public ::testing::Test {
protected:
    void TearDown() override { NAMESVC_term(); }
    void useServer(const FakeDNSServer& server) {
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
        return std::vector<FakeDNSServer::Datagram>{{reply(q, 4, records)}};
    });
    useServer(server);
    Requestor r;
    r.resolve(kService, NameResRequest::DNS_SRV_REQ);
    EXPECT_TRUE(r.isInService());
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
        NAMESVC_term();
    }
}

TEST_F(DNSNameServiceTest, OnlyTheServersReplyToThisQueryCounts) {
    FakeDNSServer server([](const Bytes& q) {
        Bytes spoofed;
        srv(spoofed, "spoofed.example.net", 1, 1, 1);
        Bytes otherQuestion = q;
        otherQuestion[13] = 'X';  // first letter of the question name
        Bytes genuine;
        srv(genuine, "localhost", 443, 1, 1);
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
    NameService::instance()->setDNSPort(server.port());
    Requestor r;
    r.resolve(kService, NameResRequest::DNS_SRV_REQ);
    for (int tick = 1; tick <= 30; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(0, r.answers);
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
    NAMESVC_update_dns_status(kLoopback, 0, 0);
    NAMESVC_update_dns_status(0, 0, 0);
    late.resolve(kService, NameResRequest::DNS_SRV_REQ);
    for (int tick = 0; tick < 10; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(0, late.answers);
    NAMESVC_update_dns_status(kLoopback, 0, 0);
    tickUntilAnswered(late);
    ASSERT_EQ(1, late.answers);
    EXPECT_EQ(1u, late.services.size());
}

TEST_F(DNSNameServiceTest, EveryRequestorHearsOfStateChangesOnce) {
    Requestor a;
    Requestor b;
    NAMESVC_update_dns_status(kLoopback, 0, 0);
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
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isInService());

    Requestor again;
    again.resolve("._first._tcp.example.com", NameResRequest::DNS_SRV_REQ);
    again.resolve(kService, NameResRequest::DNS_SRV_REQ);
    tickUntilAnswered(again);
    for (int tick = 0; tick < 3; ++tick) NameService::instance()->IdleHandler();
    EXPECT_EQ(1, again.answers);
    EXPECT_EQ(kService, again.answeredName);
    EXPECT_EQ(1u, again.services.size());
    EXPECT_EQ(0, cancelled.answers);

    Requestor host;
    host.resolve("localhost", NameResRequest::DNS_A_REQ);
    tickUntilAnswered(host);
    ASSERT_EQ(1, host.answers);
    ASSERT_FALSE(host.addresses.empty());
    EXPECT_EQ("127.0.0.1", ipOf(host.addresses[0]));
    EXPECT_TRUE(NameResRequest::IsValidIP("::1"));
    EXPECT_FALSE(NameResRequest::IsValidIP("localhost"));
}
