// TLS stream throughput over loopback: the agent's output stream beside the
// same transfer pushed by `openssl s_client`. Compare the two rates.
#include "common/Dlog.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long long kBytes = 64LL * 1024 * 1024;

struct Fixture {
    TempDir dir;
    TestCertificates certs{dir.path()};
    SSLCtx serverCtx{eSSLv23ServerMethod};
    std::string payload;
    Fixture() {
        gDLevel = DLOG_WARNING;
        TestCertificates::Server server;
        server.name = "bench";
        certs.makeServer(server);
        serverCtx.loadServerPEMCertificate(certs.pem("bench").c_str());
        // Unread session tickets would make the client's close reset the
        // connection before the sink has read everything.
        SSL_CTX_set_num_tickets(serverCtx.getCtx(), 0);
        payload = dir / "payload";
        std::ofstream out(payload, std::ios::binary);
        std::vector<char> block(1 << 20, 'b');
        for (long long i = 0; i < kBytes; i += static_cast<long long>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Reads the session to its end and counts the bytes.
TLSTestServer::Session sink(std::atomic<long long>& received) {
    return [&received](SSL* ssl) {
        SSLInputStream in(ssl);
        std::vector<char> buffer(65536);
        int n;
        try {
            while ((n = in.read(buffer.data(), static_cast<int>(buffer.size()))) > 0) received += n;
        } catch (const std::exception&) {
        }
    };
}

void BM_SSLOutputStream(benchmark::State& state) {
    Fixture& f = fixture();
    SSLCtx client(eSSLv23ClientMethod);
    client.loadTrustedCAs(f.certs.crt("ca").c_str());
    std::vector<char> chunk(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        std::atomic<long long> received{0};
        TLSTestServer server(f.serverCtx.getCtx(), sink(received));
        std::thread worker([&] {
            SSLSocket socket(&client, -1);
            socket.setHostName("localhost");
            socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(server.port()));
            SSLOutputStream out(socket.getSSL());
            for (long long sent = 0; sent < kBytes; sent += static_cast<long long>(chunk.size()))
                out.write(chunk.data(), static_cast<int>(chunk.size()));
            out.flush();
        });
        worker.join();
        server.wait();
        if (received != kBytes) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_SSLOutputStream)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslSClient(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::atomic<long long> received{0};
        TLSTestServer server(f.serverCtx.getCtx(), sink(received));
        TestCertificates::run("openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                              std::to_string(server.port()) + " < " + f.payload +
                              " > /dev/null");
        server.wait();
        if (received != kBytes) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_OpensslSClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
