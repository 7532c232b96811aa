// TLS stream throughput over loopback: the agent's output stream beside the
// same transfer pushed by `openssl s_client`. Compare the two rates.
#include "bench/TlsLoopback.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Both benchmarks move this same 64 MiB (67108864 bytes) per iteration, which is what lets their
// rates be compared.
constexpr long long kBytes = 64LL * 1024 * 1024;

void BM_SSLOutputStream(benchmark::State& state) {
    for (auto _ : state) {
        try {
            tlsloopback::send(kBytes, static_cast<int>(state.range(0)));
        } catch (const Exception& e) {
            state.SkipWithError(e.getMessage().c_str());
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_SSLOutputStream)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& payloadFile() {
    // The function-local static runs the lambda on the first call, so the file is written once,
    // ahead of the timed loop.
    static const std::string path = [] {
        const std::string file = tlsloopback::server().dir / "payload";
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20, 'b');
        // 64 blocks of 1 MiB make exactly kBytes; a total that is not a multiple of the block
        // would leave a longer file and fail the received check.
        for (long long i = 0; i < kBytes; i += static_cast<long long>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return file;
    }();
    return path;
}

void BM_OpensslSClient(benchmark::State& state) {
    tlsloopback::Server& s = tlsloopback::server();
    const std::string& payload = payloadFile();
    for (auto _ : state) {
        std::atomic<long long> received{0};
        TLSTestServer server(s.ctx.getCtx(), tlsloopback::sink(received));
        // -quiet also turns on ignoring end of input; -no_ign_eof turns that off again, so the
        // client closes the connection once the payload is read.
        TestCertificates::run("openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                              std::to_string(server.port()) + " < " + payload + " > /dev/null");
        server.wait();
        if (received != kBytes) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_OpensslSClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
