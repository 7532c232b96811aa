// The transfer multiplexer over loopback TLS: MB/s of 64 KiB requests (with
// small replies) and of 64 KiB replies (to small requests), against an
// in-process peer and against the test portal, beside the raw rate of the
// same bytes written straight into the TLS output stream; and small round
// trips per second. Compare the Kolp rates with the raw one in the same run.
#include "bench/PortalFrames.h"
#include "bench/StringOutputStream.h"
#include "bench/TlsLoopback.h"
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TestPortal.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMessage = 64 * 1024;
constexpr long long kBytes = 64LL * 1024 * 1024;
// The portal is a Python program: fewer bytes keep its runs short.
constexpr long long kPortalBytes = 8LL * 1024 * 1024;

std::string tlvMessage(int type, int dataSize) {
    StringOutputStream sink;
    TLVOutputStream out(type, 0, &sink, false);
    std::string data(static_cast<size_t>(dataSize), 'k');
    out.write(data.data(), dataSize);
    out.close();
    return sink.bytes;
}


// A minimal portal: answers every request, once its end frame came, with
// the given encoded reply message.
TLSTestServer::Session kolpPeer(const std::string& reply) {
    return [reply](SSL* ssl) {
        SSLInputStream in(ssl);
        SSLOutputStream out(ssl);
        std::vector<char> body(portalframes::kMaxFrame);
        try {
            portalframes::Frame frame;
            while (portalframes::readFrame(in, frame, body))
                if (frame.type == portalframes::kRequestData && frame.length == 0)
                    portalframes::putReply(out, frame.seq, reply);
        } catch (const Exception&) {
        }
    };
}

// The agent's side: a multiplexer on a TLS connection to port.
class Client {
public:
    Client(int port, const std::string& caFile, const std::string& host) {
        mCtx.loadTrustedCAs(caFile.c_str());
        mSocket = std::make_unique<SSLSocket>(&mCtx, -1);
        mSocket->setHostName(host);
        mSocket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(port));
        mIn = std::make_unique<SSLInputStream>(mSocket->getSSL());
        mOut = std::make_unique<SSLOutputStream>(mSocket->getSSL());
        mDispatcher = new SyncDispatcher(nullptr);
        mDispatcher->start(mIn.get(), mOut.get(), nullptr);
    }
    ~Client() {
        mDispatcher->aboutToStop();
        // Wakes the reader; the descriptor closes only once it has ended.
        shutdown(mSocket->getSocket(), SHUT_RDWR);
        mDispatcher->stop();
        mSocket->closeSocket();
        mDispatcher->destroy();
    }
    int send(const std::string& message) {
        mDispatcher->increaseRefCounter();
        std::unique_ptr<KolpSender> sender(mDispatcher->createRequest(nullptr, -1, 0, nullptr));
        // The message is written as the TLV writer would: one write per segment.
        TLVOutputStream out(1, sender->getSeq(), sender->getStream(), false);
        out.write(const_cast<char*>(message.data()), static_cast<int>(message.size()));
        out.close();
        sender->close(3600);
        return sender->getSeq();
    }
    long long receive(int seq) {
        mDispatcher->increaseRefCounter();
        std::unique_ptr<KolpReceiver> receiver(mDispatcher->waitForReply(seq));
        TLVInputStream in(seq, receiver->getStream(), false);
        std::vector<char> buffer(65536);
        long long total = 0;
        for (int n; (n = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0;) total += n;
        return total;
    }

private:
    SSLCtx mCtx{eSSLv23ClientMethod};
    std::unique_ptr<SSLSocket> mSocket;
    std::unique_ptr<SSLInputStream> mIn;
    std::unique_ptr<SSLOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
};

// Sends count requests while another thread takes the replies in order, as
// the uploads keep several requests under way.
void pipelined(Client& client, long long count, const std::string& request, benchmark::State& state) {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int> sent;
    std::thread replies([&] {
        for (long long i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> guard(lock);
            ready.wait(guard, [&] { return !sent.empty(); });
            const int seq = sent.front();
            sent.pop_front();
            guard.unlock();
            client.receive(seq);
        }
    });
    try {
        for (long long i = 0; i < count; ++i) {
            const int seq = client.send(request);
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back(seq);
            ready.notify_one();
        }
    } catch (const Exception& e) {
        state.SkipWithError(e.what());
    }
    replies.join();
}

// Arg 0: 64 KiB requests, small replies; 1: small requests, 64 KiB replies.
void BM_KolpInProcessPeer(benchmark::State& state) {
    tlsloopback::Server& f = tlsloopback::server();
    const bool download = state.range(0) == 1;
    const std::string request(download ? 16 : kMessage, 'q');
    TLSTestServer server(f.ctx.getCtx(), kolpPeer(tlvMessage(1, download ? kMessage : 16)));
    Client client(server.port(), f.certs.crt("ca"), "localhost");
    for (auto _ : state) pipelined(client, kBytes / kMessage, request, state);
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.SetLabel(download ? "64 KiB replies" : "64 KiB requests");
}
BENCHMARK(BM_KolpInProcessPeer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes in 64 KiB writes straight into the TLS output stream.
void BM_RawTLSOutputStream(benchmark::State& state) {
    tlsloopback::Server& f = tlsloopback::server();
    SSLCtx ctx(eSSLv23ClientMethod);
    ctx.loadTrustedCAs(f.certs.crt("ca").c_str());
    std::vector<char> chunk(kMessage, 'a');
    for (auto _ : state) {
        std::atomic<long long> received{0};
        TLSTestServer server(f.ctx.getCtx(), [&received](SSL* ssl) {
            SSLInputStream in(ssl);
            std::vector<char> buffer(65536);
            try {
                for (int n; (n = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0;) received += n;
            } catch (const Exception&) {
            }
        });
        std::thread writer([&] {
            SSLSocket socket(&ctx, -1);
            socket.setHostName("localhost");
            socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(server.port()));
            SSLOutputStream out(socket.getSSL());
            for (long long sent = 0; sent < kBytes; sent += kMessage) out.write(chunk.data(), kMessage);
            out.flush();
        });
        writer.join();
        server.wait();
        if (received != kBytes) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_RawTLSOutputStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KolpSmallRoundTrips(benchmark::State& state) {
    tlsloopback::Server& f = tlsloopback::server();
    TLSTestServer server(f.ctx.getCtx(), kolpPeer(tlvMessage(1, 16)));
    Client client(server.port(), f.certs.crt("ca"), "localhost");
    const std::string request(16, 'q');
    for (auto _ : state) client.receive(client.send(request));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KolpSmallRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct PortalFixture {
    TestPortal portal;
    int port = portal.listen(TestPortal::Cert::Good);
};

// Arg as for the in-process peer.
void BM_KolpTestPortal(benchmark::State& state) {
    static PortalFixture p;
    const bool download = state.range(0) == 1;
    JsonValue::Array items{JsonValue::Object{{"size", download ? kMessage : 16}}};
    p.portal.transferScript({{"reply", JsonValue::Object{{"type", 1}, {"items", items}}}});
    Client client(p.port, p.portal.caFile(), "portal.test");
    const std::string request(download ? 16 : kMessage, 'q');
    for (auto _ : state) pipelined(client, kPortalBytes / kMessage, request, state);
    state.SetBytesProcessed(state.iterations() * kPortalBytes);
    state.SetLabel(download ? "64 KiB replies" : "64 KiB requests");
}
BENCHMARK(BM_KolpTestPortal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
