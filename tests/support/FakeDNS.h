#pragma once
// Names for in-process tests without the network: a name server on
// 127.0.0.1 at a free port that answers each query as the test scripts it
// (with helpers to build replies), and a host table that NameService asks
// in place of the platform resolver ("portal.test" → 127.0.0.1).
#include "libagent/DNSPkt.h"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakedns {

using Bytes = std::vector<char>;

void put16(Bytes& b, unsigned v);
void putName(Bytes& b, const std::string& dotted);
// A service record owned by the question's name (a pointer to offset 12).
void srv(Bytes& b, const std::string& target, unsigned port, unsigned priority, unsigned weight,
         unsigned cls = 1);
void aRecord(Bytes& b, const std::string& owner, const char* address, unsigned cls = 1);
void aaaaRecord(Bytes& b);
// A reply to query with count records appended after the question; idDelta
// moves the id away from the query's.
Bytes reply(const Bytes& query, int count, const Bytes& records, uint16_t idDelta = 0);
// The dotted name a query asks about, and the type of record it asks for.
std::string questionName(const Bytes& query);
unsigned questionType(const Bytes& query);

}  // namespace fakedns

// answer turns each query into the datagrams to send back, each from the
// server's own port or another one.
class FakeDNSServer {
public:
    struct Datagram {
        fakedns::Bytes bytes;
        bool fromOtherPort = false;
    };
    using Answer = std::function<std::vector<Datagram>(const fakedns::Bytes& query)>;

    explicit FakeDNSServer(Answer answer) : FakeDNSServer(std::move(answer), "127.0.0.1", 0) {}
    // At a loopback address and port of the test's choosing (port 53 for
    // resolvers that take no port, such as the platform's).
    FakeDNSServer(Answer answer, const std::string& address, unsigned short port);
    // At port 53 of a loopback address that no other test's server holds
    // (127.53.x.y), so that a resolv.conf can name it. Needs root.
    static std::unique_ptr<FakeDNSServer> onOwnAddress(Answer answer);
    ~FakeDNSServer();
    FakeDNSServer(const FakeDNSServer&) = delete;
    FakeDNSServer& operator=(const FakeDNSServer&) = delete;

    const std::string& address() const { return mAddress; }
    unsigned short port() const { return mPort; }
    int queries() const { return mQueries; }

private:
    static int bound(const std::string& address, unsigned short port);
    void serve();

    Answer mAnswer;
    std::string mAddress;
    int mSocket;
    int mOther;
    unsigned short mPort;
    std::atomic<bool> mStop{false};
    std::atomic<int> mQueries{0};
    std::thread mThread;
};

// The host names NameService resolves while the object lives (one at a
// time); names not in the table resolve to nothing.
class FakeHosts {
public:
    FakeHosts();
    ~FakeHosts();
    FakeHosts(const FakeHosts&) = delete;
    FakeHosts& operator=(const FakeHosts&) = delete;

    void add(const std::string& name, const std::string& ipv4);

private:
    static int resolve(const char* name, sockaddr_storage* addresses, int maximum);

    static std::mutex sLock;
    static std::multimap<std::string, std::string> sTable;
};
