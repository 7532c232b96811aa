// One large file from the test portal over loopback TLS, three ways: the
// stepwise download of a synced file (map file, then one chunk request per
// step through the concurrent download manager), the whole-file download
// (File Get, one reply stream), and a raw TLS copy of as many bytes from
// the same portal process, the ceiling of both. Rates are file bytes. Each
// download iteration follows a raw copy of its own, and the download's
// share of the raw rate (x_raw) is taken over those pairs, so that a load
// that comes and goes on a shared machine moves both figures alike. Every
// case also reports the CPU seconds this process (the agent's side) and the
// portal spent per download, so that a portal that bounds the rate shows
// as such (portal_busy: its CPU seconds per second of download, near 1
// when its one connection thread is what bounds the rate), and the peak
// memory of this process during a download (the chunks it holds).
// ZOVRA_BENCH_DOWNLOAD_MB sets the size (default 64; 1024 for the full
// case).
#include "bench/ProcessCpu.h"
#include "bench/ProcessPeakMemory.h"
#include "bench/StepwiseDownload.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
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
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The CPU both processes spent between each start() and stop().
class CpuSpent {
public:
    explicit CpuSpent(pid_t portal) : mPortal(portal) {}
    void start() {
        mAgentStart = cpuSeconds(getpid());
        mPortalStart = cpuSeconds(mPortal);
    }
    void stop() {
        agent += cpuSeconds(getpid()) - mAgentStart;
        portal += cpuSeconds(mPortal) - mPortalStart;
    }
    double agent = 0;
    double portal = 0;

private:
    pid_t mPortal;
    double mAgentStart = 0;
    double mPortalStart = 0;
};

// Seconds of one raw copy of the file's size from the portal.
double rawCopySeconds() {
    Fixture& f = fixture();
    SSLCtx context(eSSLv23ClientMethod);
    context.loadTrustedCAs(f.portal.caFile().c_str());
    std::vector<char> buffer(1 << 16);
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
    if (received != f.bytes) throw Exception("short raw copy");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// seconds: the downloads' (or raw copies') time; rawSeconds: that of the
// raw copies paired with them, 0 for the raw case itself.
void report(benchmark::State& state, double seconds, double rawSeconds, const CpuSpent& cpu) {
    Fixture& f = fixture();
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["agent_cpu_s"] = cpu.agent / iterations;
    state.counters["portal_cpu_s"] = cpu.portal / iterations;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.bytes);
    state.counters["MBps"] = static_cast<double>(f.bytes) * iterations / seconds / 1e6;
    if (rawSeconds > 0) {
        state.counters["portal_busy"] = cpu.portal / seconds;
        state.counters["raw_MBps"] = static_cast<double>(f.bytes) * iterations / rawSeconds / 1e6;
        state.counters["x_raw"] = rawSeconds / seconds;
    }
}

void BM_RawTlsCopy(benchmark::State& state) {
    Fixture& f = fixture();
    double seconds = 0;
    CpuSpent cpu(f.portal.pid());
    for (auto _ : state) {
        cpu.start();
        try {
            seconds += rawCopySeconds();
        } catch (const Exception& e) {
            state.SkipWithError(e.getMessage().c_str());
            return;
        }
        cpu.stop();
    }
    report(state, seconds, 0, cpu);
}

// Runs download (which gives its seconds, or throws) once per iteration,
// each time after a raw copy, and reports the pairs.
template <class Download>
void pairedWithRawCopies(benchmark::State& state, Download download) {
    Fixture& f = fixture();
    double seconds = 0;
    double rawSeconds = 0;
    double peak = 0;
    double before = 0;
    CpuSpent cpu(f.portal.pid());
    for (auto _ : state) {
        try {
            rawSeconds += rawCopySeconds();
            const bool peakKnown = resetPeakMemory(getpid());
            // Right after the reset the peak is the size the download starts from.
            if (peakKnown) before = std::max(before, peakMemoryMiB(getpid()));
            cpu.start();
            const double one = download();
            cpu.stop();
            if (peakKnown) peak = std::max(peak, peakMemoryMiB(getpid()));
            state.SetIterationTime(one);
            seconds += one;
        } catch (const Exception& e) {
            state.SkipWithError(e.getMessage().c_str());
            return;
        }
    }
    report(state, seconds, rawSeconds, cpu);
    state.counters["peak_MiB"] = peak;
    state.counters["start_MiB"] = before;
}

void BM_StepwiseDownload(benchmark::State& state) {
    Fixture& f = fixture();
    ConcurrentDownloadManager manager(1, 1);
    pairedWithRawCopies(state, [&] {
        TempDir target;
        LocalFS targetFs(target.path(), false);
        CloudFile file = f.file();
        const StepwiseResult run = downloadStepwise(manager, f.session, f.folder, file, "big", targetFs, "1");
        if (run.result != 0) throw Exception("the stepwise download failed");
        return run.seconds;
    });
}

void BM_WholeFileDownload(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<RestoreChunkData> pending;
    pairedWithRawCopies(state, [&] {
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
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) throw Exception("the whole-file download failed");
        return seconds;
    });
}

BENCHMARK(BM_RawTlsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Manual time: the download's alone, without the raw copies beside it.
BENCHMARK(BM_StepwiseDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_WholeFileDownload)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
