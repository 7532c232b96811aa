/*
 * Builds DNS messages byte by byte and serves them over UDP, and replaces NameService's resolver
 * with a table. A test's answer function gets the raw query, may read its question, and wraps
 * records in a reply made from that same query. The server's thread calls that function for each
 * datagram and sends back what it returns. The host table works apart from the server and needs no
 * socket.
 */
#include "tests/support/FakeDNS.h"

#include "libagent/NameService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace fakedns {

// High byte first, the network's order: 0xC00C becomes C0 0C.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
}

// Each label goes behind its length and a zero ends the name: "portal.test" becomes 6 portal 4
// test 0, 13 bytes. DNS allows labels of at most 63 bytes; that is left to the caller.
void putName(Bytes& b, const std::string& dotted) {
    size_t i = 0;
    while (i < dotted.size()) {
        size_t dot = dotted.find('.', i);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<char>(dot - i));
        b.insert(b.end(), dotted.begin() + static_cast<long>(i), dotted.begin() + static_cast<long>(dot));
        i = dot + 1;
    }
    b.push_back(0);
}

void srv(Bytes& b, const std::string& target, unsigned port, unsigned priority, unsigned weight,
         unsigned cls) {
    put16(b, 0xC00C);
    put16(b, DNS_TYPE_SRV);
    put16(b, cls);
    // The time to live is 32 bits wide, so it takes two halves: 0 and 60 make 60 seconds.
    put16(b, 0);
    put16(b, 60);
    // Built apart because its length goes first and depends on the target: 6 bytes of numbers and
    // 13 for "portal.test" give 19.
    Bytes data;
    put16(data, priority);
    put16(data, weight);
    put16(data, port);
    putName(data, target);
    put16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

void aRecord(Bytes& b, const std::string& owner, const char* address, unsigned cls) {
    // Written in full rather than as a pointer, so the owner can differ from the name asked about.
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

// The query must hold at least the 12-byte header. Its question stays in place, so that records
// pointing to offset 12 find their owner name.
Bytes reply(const Bytes& query, int count, const Bytes& records, uint16_t idDelta) {
    Bytes b(query.begin(), query.end());
    uint16_t id;
    memcpy(&id, b.data(), 2);
    id = htons(static_cast<uint16_t>(ntohs(id) + idDelta));
    memcpy(b.data(), &id, 2);
    // Response, recursion desired and available, no error.
    b[2] = static_cast<char>(0x81);
    b[3] = static_cast<char>(0x80);
    b[6] = 0;
    // Only the low byte is written, so count can be at most 255. It is not checked against
    // records.
    b[7] = static_cast<char>(count);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

std::string questionName(const Bytes& query) {
    std::string name;
    for (size_t at = 12; at < query.size() && query[at] != 0;) {
        const size_t length = static_cast<unsigned char>(query[at]);
        if (!name.empty()) name += ".";
        name.append(query.data() + at + 1, length);
        at += length + 1;
    }
    return name;
}

// The type follows the name's closing zero: for "portal.test" that zero is at 24 and the type at
// 25 and 26. A query that ends sooner gives 0.
unsigned questionType(const Bytes& query) {
    size_t at = 12;
    while (at < query.size() && query[at] != 0) at += static_cast<unsigned char>(query[at]) + 1;
    if (at + 2 >= query.size()) return 0;
    return static_cast<unsigned>(static_cast<unsigned char>(query[at + 1]) << 8 |
                                 static_cast<unsigned char>(query[at + 2]));
}

}  // namespace fakedns

FakeDNSServer::FakeDNSServer(Answer answer, const std::string& address, unsigned short port)
    : mAnswer(std::move(answer)), mAddress(address) {
    mSocket = bound(address, port);
    // Port 0 has the kernel pick a free one, for replies that come from the wrong port.
    mOther = bound(address, 0);
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    getsockname(mSocket, reinterpret_cast<sockaddr*>(&addr), &size);
    mPort = ntohs(addr.sin_port);
    // Started last, as serve uses the sockets opened above.
    mThread = std::thread([this] { serve(); });
}

std::unique_ptr<FakeDNSServer> FakeDNSServer::onOwnAddress(Answer answer) {
    // Spread by process, as tests run side by side; a taken address is
    // refused by bind, and the next one is tried.
    const unsigned first = static_cast<unsigned>(getpid());
    for (unsigned n = first;; ++n) {
        const std::string address = "127.53." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string((n & 0xFF) | 1);
        try {
            // answer is copied, not moved, since a later try may need it.
            return std::make_unique<FakeDNSServer>(answer, address, 53);
        } catch (const std::runtime_error&) {
            // Ends the search when bind fails for another reason than a taken address, such as a
            // missing right to port 53.
            if (n > first + 256) throw;
        }
    }
}

FakeDNSServer::~FakeDNSServer() {
    mStop = true;
    // Joined before the sockets close, as the thread may still be polling or sending on them.
    mThread.join();
    close(mSocket);
    close(mOther);
}

int FakeDNSServer::bound(const std::string& address, unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("fake DNS server cannot bind " + address + ":" + std::to_string(port));
    }
    return fd;
}

void FakeDNSServer::serve() {
    while (!mStop) {
        pollfd waiter{mSocket, POLLIN, 0};
        // The 50 ms bound lets the loop notice mStop when no query comes.
        if (poll(&waiter, 1, 50) <= 0) continue;
        char buffer[2048];
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        ssize_t n = recvfrom(mSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size);
        if (n <= 0) continue;
        // Counted before the answer goes out, so a test that has its reply finds the query in
        // queries().
        ++mQueries;
        // Runs the test's function on this thread; an empty list leaves the query unanswered.
        for (const Datagram& d : mAnswer(fakedns::Bytes(buffer, buffer + n)))
            sendto(d.fromOtherPort ? mOther : mSocket, d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&peer), size);
    }
}

std::mutex FakeHosts::sLock;
std::multimap<std::string, std::string> FakeHosts::sTable;

FakeHosts::FakeHosts() { NameService::instance()->setHostResolver(resolve); }

FakeHosts::~FakeHosts() {
    // The resolver goes back first, so that later lookups no longer turn to the table being
    // cleared.
    NameService::instance()->setHostResolver(rs_resolve_name);
    std::lock_guard<std::mutex> guard(sLock);
    sTable.clear();
}

void FakeHosts::add(const std::string& name, const std::string& ipv4) {
    std::lock_guard<std::mutex> guard(sLock);
    // A name added again gains a further address; resolve gives them in the order added.
    sTable.emplace(name, ipv4);
}

// Static, with a static table, as it is handed over as a plain function. Fills at most maximum
// entries, with port 0, and returns their number; names must match exactly, case included.
int FakeHosts::resolve(const char* name, sockaddr_storage* addresses, int maximum) {
    std::lock_guard<std::mutex> guard(sLock);
    int count = 0;
    auto range = sTable.equal_range(name ? name : "");
    for (auto it = range.first; it != range.second && count < maximum; ++it, ++count) {
        addresses[count] = sockaddr_storage{};
        auto* address = reinterpret_cast<sockaddr_in*>(&addresses[count]);
        address->sin_family = AF_INET;
        inet_pton(AF_INET, it->second.c_str(), &address->sin_addr);
    }
    return count;
}
