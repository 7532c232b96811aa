// Streamed reads of one large cloud file from the test portal over loopback
// TLS, through the stream registry and a concurrent download manager:
// 64 KiB reads in file order and at random offsets, beside the stepwise
// download of the whole file (map file, then one chunk request per step).
// Rates are bytes handed to the reader (MBps); "chunks" counts the chunk
// requests the portal answered per iteration, so random reads show what
// the read-ahead windows cost beside the bytes asked for.
// ZOVRA_BENCH_STREAM_MB sets the size (default 256); random reads cover an
// eighth of it.
#include "bench/StepwiseDownload.h"
#include "common/StringUtils.h"
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"
#include "libcloudBackup/syncTransfer/ConcurrentCloudFileInputStream.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

using namespace transferbench;

constexpr int kFolderId = 9;
constexpr int kReadSize = 64 << 10;
const std::string kKey(32, '\x42');

// The portal with the file made there once for every case.
struct Fixture {
    Fixture() {
        gDLevel = DLOG_WARNING;
        setenv("SSL_CERT_FILE", portal.caFile().c_str(), 1);
        folder.init(kFolderId, false, false, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000},
                    CompressionFactory::Gzip, "owner");
        portal.command({{"cmd", "cloudfs_put_pattern"},
                        {"folder", kFolderId},
                        {"key", StringUtils::hexEncode(kKey.data(), static_cast<unsigned>(kKey.size()))},
                        {"path", "Bench"},
                        {"name", "big"},
                        {"size", static_cast<double>(bytes)},
                        {"chunk_size", 65536},
                        {"seed", 1}});
    }
    CloudFile file() const {
        CloudFile file;
        file.mPath = "Bench";
        file.mName = "big";
        file.mSize = bytes;
        file.mListedSize = bytes;
        file.mFileInfo.type = FSUtils::FILE_TYPE;
        file.mFileInfo.mode = 0600;
        file.mGuid = file.mGvsn = FileGuid("bench", 1);
        return file;
    }
    // Chunk requests answered since the last call.
    int chunkGets() {
        const JsonValue answer =
            portal.command({{"cmd", "cloudfs_block_gets"}, {"folder", kFolderId}, {"reset", true}});
        int total = 0;
        for (const auto& entry : answer["chunks"].asObject()) total += entry.second.asInt();
        return total;
    }

    const long long bytes = fileBytesFrom("ZOVRA_BENCH_STREAM_MB", 256);
    TestPortal portal;
    int port = portal.listen(TestPortal::Cert::Good);
    Session session{port, portal.caFile()};
    CloudFolder folder;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, double seconds, long long bytesRead, int chunks) {
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytesRead));
    state.counters["MBps"] = static_cast<double>(bytesRead) / seconds / 1e6;
    state.counters["chunks"] = chunks / iterations;
}

// Reads at the offsets the generator gives, each stream a fresh task (the
// registry deletes it and its cache when the stream closes).
template <class NextOffset>
void streamReads(benchmark::State& state, long long reads, NextOffset nextOffset) {
    Fixture& f = fixture();
    ConcurrentDownloadManager manager(1, 1);
    CloudStreamRegistry registry;
    std::vector<char> buffer(kReadSize);
    double seconds = 0;
    long long bytesRead = 0;
    int chunks = 0;
    f.chunkGets();
    for (auto _ : state) {
        TempDir target;
        mkdir((target.path() + "/Bench").c_str(), 0755);
        LocalFS targetFs(target.path(), false);
        CloudFile file = f.file();
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<ConcurrentCloudFileInputStream> stream(registry.getfileStream(
            &f.session.link().client(), &f.folder, "0", &file, &targetFs, &f.session.sync(), &manager, nullptr));
        if (!stream) {
            state.SkipWithError("no stream");
            return;
        }
        for (long long i = 0; i < reads; ++i) {
            const int n = stream->read(buffer.data(), nextOffset(i), kReadSize);
            if (n != kReadSize) {
                state.SkipWithError("a streamed read failed");
                return;
            }
            bytesRead += n;
        }
        stream.reset();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        chunks += f.chunkGets();
    }
    report(state, seconds, bytesRead, chunks);
}

void BM_StreamSequential(benchmark::State& state) {
    const long long reads = fixture().bytes / kReadSize;
    streamReads(state, reads, [](long long i) { return i * kReadSize; });
}

void BM_StreamRandom(benchmark::State& state) {
    const long long slots = fixture().bytes / kReadSize;
    std::mt19937_64 random(3);
    streamReads(state, slots / 8, [&](long long) {
        return static_cast<long long>(random() % static_cast<uint64_t>(slots)) * kReadSize;
    });
}

void BM_WholeFileDownload(benchmark::State& state) {
    Fixture& f = fixture();
    ConcurrentDownloadManager manager(1, 1);
    double seconds = 0;
    int chunks = 0;
    f.chunkGets();
    for (auto _ : state) {
        TempDir target;
        LocalFS targetFs(target.path(), false);
        CloudFile file = f.file();
        const StepwiseResult run = downloadStepwise(manager, f.session, f.folder, file, "big", targetFs, "0");
        seconds += run.seconds;
        chunks += f.chunkGets();
        if (run.result != 0) {
            state.SkipWithError("the whole-file download failed");
            return;
        }
    }
    report(state, seconds, f.bytes * static_cast<long long>(state.iterations()), chunks);
}

BENCHMARK(BM_StreamSequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StreamRandom)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WholeFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
