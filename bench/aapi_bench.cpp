// AAPI over a socketpair, both ends on the main loop of this process:
// requests per second with empty bodies and MB/s with 1 MiB bodies echoed
// back.
#include "common/Dlog.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {
// The server's half of an exchange: it answers 200 with the request's own body, so an answer is as
// long as its request, which is what Driver::rcvResponse checks.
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
        auto* r = new AAPISSyncResponder(new EchoCommand);
        // 4 << 20 is 4 MiB, four times the largest body sent here. Driver::maxBodySize sets the
        // same limit for answers, so larger test bodies need both raised.
        r->setMaxRequestBodyLen(4 << 20);
        return r;
    }
    bool needSession() override { return false; }
};

class StopCommand : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// Keeps `inFlight` requests going until `total` have been answered. The
// first ones start as deferred work, as every caller in the daemon does.
class Driver : public AAPIBufferedResponseChannel, public GenericCommand {
public:
    Driver(AAPIConnHandler* conn, std::string body, int total, int inFlight)
        : mConn(conn), mBody(std::move(body)), mTotal(total), mInFlight(inFlight) {}
    // Returns once the last answer has stopped the loop. mRun is set again on each call because
    // the StopCommand of the previous batch left it false.
    void run() {
        ServiceDispatcher::instance()->mRun = true;
        ServiceDispatcher::instance()->execLater(this);
        // Commands posted outside the loop would otherwise wait for its first tick.
        ServiceDispatcher::instance()->execDeferred();
        ServiceDispatcher::instance()->Run();
    }
    void operator()() override {
        for (int i = 0; i < mInFlight && mStarted < mTotal; ++i) startOne();
    }
    void rcvResponse(const AAPIRequest*, const AAPIResponse&, const std::string& body) override {
        if (body.size() != mBody.size()) std::abort();
        // With a total of 1000 and 20 in flight, answers 1 to 980 each start one more request, 981
        // to 999 start none, and the 1000th posts the stop.
        if (++mDone == mTotal)
            ServiceDispatcher::instance()->execLater(&mStop);
        else if (mStarted < mTotal)
            startOne();
    }
    void abortResponse(const AAPIRequest*) override { std::abort(); }
    int maxBodySize() override { return 4 << 20; }

private:
    void startOne() {
        if (!mConn->startRequest(AAPI_PUT, "/bench", mBody, this)) std::abort();
        ++mStarted;
    }
    AAPIConnHandler* mConn;
    std::string mBody;
    int mTotal;
    int mInFlight;
    int mStarted = 0;
    int mDone = 0;
    // execLater gets the address of this member, so it must still exist when the loop runs it; the
    // Driver lives until run() has returned.
    StopCommand mStop;
};

struct Link {
    Link() {
        gDLevel = DLOG_ERROR;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        // Both ends share one thread, so a read or write that blocked on one end would keep the
        // loop from ever serving the other.
        for (int fd : fds)
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) std::abort();
        a = fds[0];
        b = fds[1];
        map.addFactory(AAPI_PUT, "/", new EchoFactory);
        inA = std::make_unique<AsyncFDIStream>(a);
        outA = std::make_unique<AsyncFDOStream>(a);
        inB = std::make_unique<AsyncFDIStream>(b);
        outB = std::make_unique<AsyncFDOStream>(b);
        rcvrA = std::make_unique<AsyncStrmPDURcvr>(inA.get());
        xmitA = std::make_unique<AsyncStrmPDUXmitter>(outA.get());
        rcvrB = std::make_unique<AsyncStrmPDURcvr>(inB.get());
        xmitB = std::make_unique<AsyncStrmPDUXmitter>(outB.get());
        // The client end only starts requests and gets no response map; the server end finds its
        // responder through map.
        client = std::make_unique<AAPIConnHandler>(rcvrA.get(), xmitA.get(), nullptr, "client");
        server = std::make_unique<AAPIConnHandler>(rcvrB.get(), xmitB.get(), &map, "server");
        client->start();
        server->start();
    }
    // The handlers hold raw pointers to the receivers and transmitters, so they go first, and no
    // handler is left when the descriptors close.
    ~Link() {
        client.reset();
        server.reset();
        close(a);
        close(b);
    }
    int a, b;
    // Members are destroyed in reverse order: receivers and transmitters before the streams they
    // point to, and the map, which the server points to, last.
    AAPISResponseMap map;
    std::unique_ptr<AsyncFDIStream> inA, inB;
    std::unique_ptr<AsyncFDOStream> outA, outB;
    std::unique_ptr<AsyncStrmPDURcvr> rcvrA, rcvrB;
    std::unique_ptr<AsyncStrmPDUXmitter> xmitA, xmitB;
    std::unique_ptr<AAPIConnHandler> client, server;
};

void BM_EmptyRequests(benchmark::State& state) {
    Link link;
    const int batch = 1000;
    for (auto _ : state) {
        // The argument is the number of requests in flight: 1 waits for each answer before the
        // next request, 20 keeps the connection busy. The link is set up once, outside the timed
        // loop.
        Driver driver(link.client.get(), "", batch, static_cast<int>(state.range(0)));
        driver.run();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EmptyRequests)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MiBBodies(benchmark::State& state) {
    Link link;
    // 32 requests of 1 MiB, echoed, move 64 MiB per iteration.
    const int batch = 32;
    const std::string body(1 << 20, 'm');
    for (auto _ : state) {
        Driver driver(link.client.get(), body, batch, static_cast<int>(state.range(0)));
        driver.run();
    }
    // Each request carries 1 MiB out and 1 MiB back.
    state.SetBytesProcessed(state.iterations() * batch * 2 * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MiBBodies)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
