// Kept-alive HTTP round trips on loopback: the embedded server answering a
// fixed page and a REST-bridge GET in a session, beside a raw socket server
// (a thread per connection writing one fixed reply per request head), with
// 1, 8 and 64 connections each holding one request in flight. Compare items
// per second between the rows of one run.
//
// With "--serve" the program only runs the server and prints its URLs and
// session cookie, for load tools such as wrk.
#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticTextFactory.h"
#include "HTTPServer/HTTP_RESTFactory.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AAPISessionID.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures HTTP round trips over kept-alive loopback connections. roundTrips opens the
// connections, then in every pass writes one request on each and reads one whole reply from each.
// BenchServer runs the embedded server with a static page and a REST route on a thread of its own,
// while RawServer answers with kRawReply and sets the scale. Both are created on the first use of
// roundTrips and serve all later rows. BenchServer publishes its port only once it listens, so
// nobody can connect too early.
const std::string kPage = std::string(512, 'p');
const std::string kRawReply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(kPage.size()) + "\r\n\r\n" + kPage;

class OneSession : public AAPISSessionManager {
public:
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID& id) override {
        // No NASSession object exists behind this result: it is a fixed non-null address that only
        // means "found". A responder added to this program must not dereference it.
        return id == mId ? reinterpret_cast<NASSession*>(0x1510) : nullptr;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}
    // Generated once per server object. cookie() prints this same value, which is how a request
    // comes to match in getSession.
    AAPISessionID mId = AAPISessionID::generate();
};

class StatusCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest&, const std::string&, AAPIResponse& resp, std::string& out) override {
        resp.mStatus = AAPI_RC_OK;
        out = "<obj><att id=\"softwareVersion\"><val>6.0.687.2</val></att></obj>";
    }
};

class StatusFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new StatusCommand);
    }
    // Asking for a session is why the REST request has to carry the cookie; the static page is
    // requested without one.
    bool needSession() override { return true; }
};

// Clears the loop's run flag from a command given to execLater, so that Run() can return and
// BenchServer's thread can end.
class StopLoop : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// The embedded server on the main loop's own thread.
class BenchServer {
public:
    BenchServer() {
        // Started in the body, when all members are constructed, because run() uses mSessions and
        // mPort at once. The constructor then spins until mPort is no longer 0.
        mThread = std::thread([this] { run(); });
        while (mPort == 0) std::this_thread::yield();
    }
    ~BenchServer() {
        // The command is a member passed by address, so the join must come before the members are
        // destroyed.
        ServiceDispatcher::instance()->execLater(&mStop);
        mThread.join();
    }
    int port() const { return mPort; }
    std::string cookie() const { return "Cookie: _zovraSessionId_=" + mSessions.mId.toStr(); }

private:
    void run() {
        // Both maps are declared before the server, which holds pointers to them, so they are
        // destroyed after it. The REST factory likewise points to inner.
        AAPISResponseMap inner;
        inner.addFactory(AAPI_GET, "/", new StatusFactory);
        HTTPStaticTextFactory* page = new HTTPStaticTextFactory;
        page->setText(kPage);
        AAPISResponseMap map;
        map.addFactory(AAPI_GET, "/static", page);
        map.addFactory(AAPI_GET, "/admingui/api/", new HTTP_RESTFactory(&inner, ""));
        HTTPServer server;
        server.setSessionManager(&mSessions);
        server.setResponseMap(&map);
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        server.setListenPorts(&endpoint, 1);
        // Set before the port is published: once mPort is non-zero the owner may already queue
        // StopLoop, and a later "true" would undo the stop.
        ServiceDispatcher::instance()->mRun = true;
        mPort = server.getLocalPort();
        ServiceDispatcher::instance()->Run();
    }

    OneSession mSessions;
    StopLoop mStop;
    std::atomic<int> mPort{0};
    std::thread mThread;
};

int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so the kernel picks a free port, and getsockname reads it back for the
    // caller.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return fd;
}

// The reference: as little work per request as a socket server can do.
class RawServer {
public:
    RawServer() : mListen(listenLoopback(mPort)) {
        mAcceptor = std::thread([this] { acceptLoop(); });
    }
    ~RawServer() {
        // shutdown wakes the acceptor out of its blocking accept, which then fails and ends the
        // loop. The acceptor is joined before mConnections is walked, since it is the thread that
        // appends to it. Each connection thread ends when its client closes, so clients must be
        // closed before this runs.
        shutdown(mListen, SHUT_RDWR);
        close(mListen);
        mAcceptor.join();
        for (std::thread& t : mConnections) t.join();
    }
    int port() const { return mPort; }

private:
    void acceptLoop() {
        for (;;) {
            int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) return;
            int on = 1;
            // Sends each small reply at once instead of holding it back for an outstanding
            // acknowledgement.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            mConnections.emplace_back([fd] { serve(fd); });
        }
    }
    // Request heads may arrive split or several at a time, so bytes collect in pending and each
    // blank line earns one reply. For "GET /static HTTP/1.1" the blank line is found at 20 and 24
    // bytes are dropped. Bodies are not understood, so only requests without one fit.
    static void serve(int fd) {
        std::string pending;
        char buf[16384];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                if (write(fd, kRawReply.data(), kRawReply.size()) != static_cast<ssize_t>(kRawReply.size())) {
                    close(fd);
                    return;
                }
            }
        }
        close(fd);
    }

    // Must stay declared before mListen: listenLoopback writes the port here while mListen is
    // initialised, and a later "= 0" would wipe it.
    int mPort = 0;
    int mListen;
    std::thread mAcceptor;
    std::vector<std::thread> mConnections;
};

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

// Reads one whole answer (Content-Length or chunked) from fd.
bool readReply(int fd, std::string& pending) {
    char buf[16384];
    for (;;) {
        size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending.substr(0, end);
            size_t need = std::string::npos;
            size_t at = head.find("Content-Length:");
            if (at != std::string::npos) {
                // For kRawReply the head ends at 61, so need is 61 + 4 + 512 = 577 bytes. stoul
                // skips the space after the colon.
                need = end + 4 + std::stoul(head.substr(at + 15));
            } else {
                // Without a length the end is the zero chunk. In a body "5\r\nhello\r\n0\r\n\r\n"
                // the match is at body offset 8, the closing blank line at 11, and the answer ends
                // at 15. The second search covers an empty body, where the 0 directly follows the
                // head.
                size_t last = pending.find("\r\n0\r\n\r\n", end + 4);
                if (last == std::string::npos) last = pending.find("0\r\n\r\n", end + 4);
                if (last != std::string::npos) need = pending.find("\r\n\r\n", last + 1) + 4;
            }
            if (need != std::string::npos && pending.size() >= need) {
                // Bytes beyond this answer stay in pending for the next call, so each connection
                // needs its own buffer.
                pending.erase(0, need);
                return true;
            }
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

enum Target { kStaticPage, kRestGet, kRawSocket };

void roundTrips(benchmark::State& state, Target target) {
    static BenchServer server;
    static RawServer raw;
    const int connections = static_cast<int>(state.range(0));
    std::string request = target == kRestGet
                              ? "GET /admingui/api/status/agent HTTP/1.1\r\n" + server.cookie() + "\r\n\r\n"
                              : std::string("GET /static HTTP/1.1\r\n\r\n");
    std::vector<int> fds;
    std::vector<std::string> pending(static_cast<size_t>(connections));
    // Connecting happens outside the timed loop, so only round trips on open connections are
    // measured.
    for (int i = 0; i < connections; ++i) fds.push_back(connectLoopback(target == kRawSocket ? raw.port() : server.port()));
    for (auto _ : state) {
        // All requests go out before any reply is read, which keeps one in flight per connection.
        // A pass lasts until the slowest reply is in.
        for (int fd : fds)
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
                state.SkipWithError("write failed");
        for (size_t i = 0; i < fds.size(); ++i)
            if (!readReply(fds[i], pending[i])) state.SkipWithError("connection ended");
    }
    for (int fd : fds) close(fd);
    // One pass counts one item per connection: 100 passes with 48 connections are 4800 items.
    state.SetItemsProcessed(state.iterations() * connections);
}

void BM_StaticPage(benchmark::State& state) { roundTrips(state, kStaticPage); }
void BM_RestGetInSession(benchmark::State& state) { roundTrips(state, kRestGet); }
void BM_RawSocketFixedReply(benchmark::State& state) { roundTrips(state, kRawSocket); }

// Fewer than 50 connections: the server's limit is not what is measured.
BENCHMARK(BM_StaticPage)->Arg(1)->Arg(8)->Arg(48)->UseRealTime();
// Wall-clock time is used because this thread mostly waits; its CPU time would miss the work done
// on the server threads.
BENCHMARK(BM_RestGetInSession)->Arg(1)->Arg(8)->Arg(48)->UseRealTime();
BENCHMARK(BM_RawSocketFixedReply)->Arg(1)->Arg(8)->Arg(48)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed connection then returns an error that the callers check, instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Handled before benchmark::Initialize, as the library would report the option as
    // unrecognized.
    if (argc > 1 && strcmp(argv[1], "--serve") == 0) {
        BenchServer server;
        printf("static http://127.0.0.1:%d/static\nrest http://127.0.0.1:%d/admingui/api/status/agent\n%s\n",
               server.port(), server.port(), server.cookie().c_str());
        // pause() follows, so without the flush a reader on a pipe would not see the buffered
        // text.
        fflush(stdout);
        pause();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
