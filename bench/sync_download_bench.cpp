// One large file from the test portal over loopback TLS, three ways: the
// stepwise download of a synced file (map file, then one chunk request per
// step through the concurrent download manager), the whole-file download
// (File Get, one reply stream), and a raw TLS copy of as many bytes from
// the same portal process, the ceiling of both. Rates are file bytes; each
// download also reports its share of the raw rate (x_raw), and every case
// the CPU seconds this process (the agent's side) and the portal spent per
// iteration, so that a portal that bounds the rate shows as such.
// ZOVRA_BENCH_DOWNLOAD_MB sets the size (default 64; 1024 for the full case).
#include "bench/ProcessCpu.h"
#include "bench/StepwiseDownload.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace transferbench;

// The portal, its session and the file uploaded once for every case.
struct Fixture {
    Fixture() {
        gDLevel = DLOG_WARNING;
        setenv("SSL_CERT_FILE", portal.caFile().c_str(), 1);
        const std::string path = source.path() + "/big";
        {
            std::ofstream out(path, std::ios::binary);
            std::mt19937_64 random(7);
            std::vector<uint64_t> block(1 << 17);
            for (long long done = 0; done < bytes; done += static_cast<long long>(block.size() * 8)) {
                for (uint64_t& word : block) word = random();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
        }
        truncate(path.c_str(), bytes);
        static const std::string key(32, '\x42');
        folder.init(9, false, false, key.data(), MockFilesOff, FolderChunking{false, 1024, 640000},
                    CompressionFactory::Gzip, "owner");
        session.upload(folder, source.path(), "big");
        TestCertificates::Server server;
        server.name = "raw";
        rawPort = portal.command({{"cmd", "raw_stream_listen"}, {"pem", portal.certificates().makeServer(server)}})["port"]
                      .asInt();
    }
    CloudFile file() { return Session::cloudFile(source.path(), "big"); }

    const long long bytes = fileBytesFrom("ZOVRA_BENCH_DOWNLOAD_MB", 64);
    TestPortal portal;
    int port = portal.listen(TestPortal::Cert::Good);
    TempDir source;
    Session session{port, portal.caFile()};
    CloudFolder folder;
    int rawPort = 0;
    double rawSeconds = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The CPU both processes spent from its making to stop().
class CpuSpent {
public:
    explicit CpuSpent(pid_t portal)
        : mPortal(portal), mAgentStart(cpuSeconds(getpid())), mPortalStart(cpuSeconds(portal)) {}
    void stop() {
        agent += cpuSeconds(getpid()) - mAgentStart;
        portal += cpuSeconds(mPortal) - mPortalStart;
    }
    double agent = 0;
    double portal = 0;

private:
    pid_t mPortal;
    double mAgentStart;
    double mPortalStart;
};

void report(benchmark::State& state, double seconds, const CpuSpent& cpu) {
    Fixture& f = fixture();
    state.counters["agent_cpu_s"] = cpu.agent / static_cast<double>(state.iterations());
    state.counters["portal_cpu_s"] = cpu.portal / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.bytes);
    const double perIteration = seconds / static_cast<double>(state.iterations());
    state.counters["MBps"] = static_cast<double>(f.bytes) / perIteration / 1e6;
    if (f.rawSeconds > 0) state.counters["x_raw"] = f.rawSeconds / perIteration;
}

void BM_RawTlsCopy(benchmark::State& state) {
    Fixture& f = fixture();
    SSLCtx context(eSSLv23ClientMethod);
    context.loadTrustedCAs(f.portal.caFile().c_str());
    std::vector<char> buffer(1 << 16);
    double seconds = 0;
    CpuSpent cpu(f.portal.pid());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        SSLSocket socket(&context, -1);
        socket.setHostName("localhost");
        socket.SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(f.rawPort));
        SSLOutputStream out(socket.getSSL());
        SSLInputStream in(socket.getSSL());
        char count[8];
        for (int i = 0; i < 8; ++i) count[i] = static_cast<char>((f.bytes >> (8 * (7 - i))) & 0xFF);
        out.write(count, 8);
        out.flush();
        long long received = 0;
        while (received < f.bytes) {
            const int n = in.read(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            received += n;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (received != f.bytes) {
            state.SkipWithError("short raw copy");
            return;
        }
    }
    f.rawSeconds = seconds / static_cast<double>(state.iterations());
    cpu.stop();
    report(state, seconds, cpu);
}

void BM_StepwiseDownload(benchmark::State& state) {
    Fixture& f = fixture();
    ConcurrentDownloadManager manager(1, 1);
    double seconds = 0;
    CpuSpent cpu(f.portal.pid());
    for (auto _ : state) {
        TempDir target;
        LocalFS targetFs(target.path(), false);
        CloudFile file = f.file();
        const StepwiseResult run = downloadStepwise(manager, f.session, f.folder, file, "big", targetFs, "1");
        seconds += run.seconds;
        if (run.result != 0) {
            state.SkipWithError("the stepwise download failed");
            return;
        }
    }
    cpu.stop();
    report(state, seconds, cpu);
}

void BM_WholeFileDownload(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<RestoreChunkData> pending;
    double seconds = 0;
    CpuSpent cpu(f.portal.pid());
    for (auto _ : state) {
        TempDir target;
        LocalFS targetFs(target.path(), false);
        CloudFile file = f.file();
        file.mNoLocalVersion = true;
        FileSyncStatistics statistics;
        bool dropped = false;
        const auto start = std::chrono::steady_clock::now();
        const int rc = f.session.sync().DownloadFile(
            FileDownload{&f.folder, "big", &file, nullptr, &targetFs, &targetFs, "1", OVERWRITE_ALWAYS, true},
            DownloadSyncServices{}, nullptr, statistics, dropped, pending);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("the whole-file download failed");
            return;
        }
    }
    cpu.stop();
    report(state, seconds, cpu);
}

BENCHMARK(BM_RawTlsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StepwiseDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WholeFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
