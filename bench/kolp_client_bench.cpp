// The server TLS client: time from restart to the first answer against the
// test portal (beside a bare blocking TLS handshake with the same portal),
// and requests per second over one TLS link to an in-process peer running
// our AAPI server code (compare with aapi_bench's socketpair figure).
#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/SSLCtx.h"
#include "common/SSLSocket.h"
#include "common/SocketHelpers.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libaapi/KOLPSSLClient.h"
#include "libagent/AsyncStream.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

namespace {

using std::chrono::seconds;

// Times KOLPSSLClient from restart to first answer, and its request rate over one open link. The
// client runs on the main loop, which runLoopUntil turns until a counter in Events, Answers or
// Driver reaches the awaited value. TLSPeer serves the rate test from the same loop, after a
// separate thread has made its side of the handshake. The port override must be set before
// restart. A failed link, an aborted request or a timeout aborts the process, so no figure comes
// from a broken run.
class EchoCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest&, const std::string& body, AAPIResponse& response, std::string& out) override {
        response.mStatus = 200;
        out = body;
    }
};

class EchoFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new EchoCommand);
    }
    bool needSession() override { return false; }
};

// The count only grows, over all restarts of a client, so a waiter compares it with a value taken
// earlier.
struct Events : KOLPSSLClient::Callback {
    void clientUpdate(KOLPSSLClient*, KOLPSSLClient::Event event, const std::string&) override {
        if (event == KOLPSSLClient::Event_Connected) ++connected;
        if (event == KOLPSSLClient::Event_Failed) std::abort();
    }
    int connected = 0;
};

struct Answers : AAPIBufferedResponseChannel {
    void rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string&) override {
        if (response.mStatus != 200) std::abort();
        ++count;
    }
    void abortResponse(const AAPIRequest*) override { std::abort(); }
    int count = 0;
};

// Logging is turned off to keep its cost out of the figures, and a write to a closed link returns
// an error instead of ending the process.
void quiet() {
    gDLevel = DLOG_NONE;
    signal(SIGPIPE, SIG_IGN);
}

KOLPSSLClient::Resource loopback(const std::string& serverName) {
    return {KOLPSSLClient::AddrType_IPAddress, "127.0.0.1", serverName};
}

void BM_RestartToFirstAnswer(benchmark::State& state) {
    quiet();
    TestPortal portal;
    portal.route({"GET", "/hello", 200, "hello"});
    // The Resource given to restart has no port field, so the portal's port is passed through this
    // override.
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(portal.listen(TestPortal::Cert::Good)));
    SSLCtx ctx(eSSLv23ClientMethod);
    ctx.enableClientCertVerifyPolicy();
    ctx.loadTrustedCAs(portal.caFile().c_str());
    Events events;
    KOLPSSLClient client(&ctx, nullptr, nullptr, &events);
    Answers answers;
    for (auto _ : state) {
        // Both counts are taken before restart. In the second pass connected is 1 and the wait is
        // for 2; testing for "more than 0" would succeed at once on the old connection.
        int connected = events.connected;
        int answered = answers.count;
        // From the second pass on, the previous link is still up here, so whatever restart does
        // with it is part of the measured time.
        client.restart({loopback("portal.test")});
        if (!runLoopUntil([&] { return events.connected > connected; }, seconds(60))) std::abort();
        if (!client.sendKolpRequest(AAPI_GET, "/hello", "", &answers)) std::abort();
        if (!runLoopUntil([&] { return answers.count > answered; }, seconds(60))) std::abort();
    }
    client.stop();
    Paths::clearOverrides();
}
BENCHMARK(BM_RestartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library alone: blocking TCP connect and TLS handshake with the same portal.
void BM_BareHandshake(benchmark::State& state) {
    quiet();
    TestPortal portal;
    int port = portal.listen(TestPortal::Cert::Good);
    SSLCtx ctx(eSSLv23ClientMethod);
    ctx.enableClientCertVerifyPolicy();
    ctx.loadTrustedCAs(portal.caFile().c_str());
    for (auto _ : state) {
        // A new socket for every pass, destroyed at the end of the pass, so its cleanup is timed
        // too.
        SSLSocket socket(&ctx, -1);
        socket.setHostName("portal.test");
        // The address is given in network byte order. The cast to short keeps the port's 16 bits:
        // 40000 becomes -25536.
        socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(port));
    }
}
BENCHMARK(BM_BareHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

TestCertificates::Server peerCertificate() {
    TestCertificates::Server server;
    server.name = "peer";
    return server;
}

// A TLS peer that runs our AAPI server code on this process's main loop: the
// test server's thread makes the handshake and then lends its session.
class TLSPeer {
public:
    // The comma expression loads the certificate into the context before the server gets it. The
    // callback, on the test server's thread, publishes the session in mSSL and then blocks, so
    // that thread leaves the session alone while the main loop uses it.
    TLSPeer()
        : mCerts(mDir.path()),
          mServerCtx(eSSLv23ServerMethod),
          mServer((mServerCtx.loadServerPEMCertificate(mCerts.makeServer(peerCertificate()).c_str()), mServerCtx.getCtx()),
                  [this](SSL* ssl) {
                      mSSL = ssl;
                      mReleased.get_future().wait();
                  }) {
        mMap.addFactory(AAPI_PUT, "/", new EchoFactory);
    }
    ~TLSPeer() {
        // The handler must go while the session is still lent; only then does set_value let the
        // callback return and the server's thread take the session back.
        mHandler.reset();
        mReleased.set_value();
    }
    int port() const { return mServer.port(); }
    std::string caFile() const { return mCerts.crt("ca"); }

    // Main loop: serve the session once the handshake is done.
    void serve() {
        // The client must have been restarted before this call: turning the loop here also drives
        // the client's half of the handshake. Otherwise the wait runs out after 60 seconds and
        // aborts.
        if (!runLoopUntil([&] { return mSSL.load() != nullptr; }, seconds(60))) std::abort();
        int fd = SSL_get_fd(mSSL);
        // Switched only after the blocking handshake is over. On the main loop a blocking read
        // would stall the client, which shares that loop.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        SetSocketNoDelayMode(fd, 1);
        // Built from the bottom up, as each layer holds a raw pointer to the one below. The
        // members are declared in the same order, so they are destroyed from the top down.
        mInput = std::make_unique<AsyncSSLIStream>(mSSL);
        mOutput = std::make_unique<AsyncSSLOStream>(mSSL);
        mReceiver = std::make_unique<AsyncStrmPDURcvr>(mInput.get());
        mTransmitter = std::make_unique<AsyncStrmPDUXmitter>(mOutput.get());
        mHandler = std::make_unique<AAPIConnHandler>(mReceiver.get(), mTransmitter.get(), &mMap, "peer");
        mHandler->start();
    }

private:
    TempDir mDir;
    TestCertificates mCerts;
    SSLCtx mServerCtx;
    std::atomic<SSL*> mSSL{nullptr};
    std::promise<void> mReleased;
    AAPISResponseMap mMap;
    std::unique_ptr<AsyncSSLIStream> mInput;
    std::unique_ptr<AsyncSSLOStream> mOutput;
    std::unique_ptr<AsyncStrmPDURcvr> mReceiver;
    std::unique_ptr<AsyncStrmPDUXmitter> mTransmitter;
    std::unique_ptr<AAPIConnHandler> mHandler;
    // Declared last because its callback uses mSSL and mReleased: they exist before the server
    // starts and outlive it.
    TLSTestServer mServer;
};

// Keeps inFlight requests going until total have been answered.
class Driver : public AAPIBufferedResponseChannel {
public:
    Driver(KOLPSSLClient& client, int total, int inFlight) : mClient(client), mTotal(total), mInFlight(inFlight) {}
    void run() {
        // Fills the window, but never beyond the total. With 1000 and 20, this starts 20 requests
        // and the answers start the other 980; the last 20 answers start none.
        for (int i = 0; i < mInFlight && mStarted < mTotal; ++i) startOne();
        // The client holds a pointer to this object for every open request, so run() may return
        // only when all answers are in.
        if (!runLoopUntil([&] { return mDone == mTotal; }, seconds(120))) std::abort();
    }
    void rcvResponse(const AAPIRequest*, const AAPIResponse&, const std::string&) override {
        ++mDone;
        // The next request is sent from inside the client's own response callback, which keeps the
        // number in flight constant.
        if (mStarted < mTotal) startOne();
    }
    void abortResponse(const AAPIRequest*) override { std::abort(); }

private:
    void startOne() {
        if (!mClient.sendKolpRequest(AAPI_PUT, "/bench", "", this)) std::abort();
        ++mStarted;
    }
    KOLPSSLClient& mClient;
    int mTotal;
    int mInFlight;
    int mStarted = 0;
    int mDone = 0;
};

void BM_RequestsOverOneLink(benchmark::State& state) {
    quiet();
    TLSPeer peer;
    Paths::setOverride(PathId::KolpDefaultPort, std::to_string(peer.port()));
    SSLCtx ctx(eSSLv23ClientMethod);
    ctx.enableClientCertVerifyPolicy();
    ctx.loadTrustedCAs(peer.caFile().c_str());
    Events events;
    KOLPSSLClient client(&ctx, nullptr, nullptr, &events);
    // Must precede peer.serve(), which waits for a handshake that only this client begins.
    client.restart({loopback("127.0.0.1")});
    peer.serve();
    if (!runLoopUntil([&] { return events.connected > 0; }, seconds(60))) std::abort();
    const int batch = 1000;
    for (auto _ : state) {
        // The benchmark argument is the number in flight: 1 waits out a full round trip per
        // request, 20 lets requests overlap on the link.
        Driver driver(client, batch, static_cast<int>(state.range(0)));
        driver.run();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // Stopped while the peer is still serving; the peer, declared before the client, is destroyed
    // after it.
    client.stop();
    Paths::clearOverrides();
}
BENCHMARK(BM_RequestsOverOneLink)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
