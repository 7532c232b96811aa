// Restores through DownloadFile against the test portal over loopback TLS,
// the agent's side pinned to one core: the transfer benchmarks' sets
// (incompressible 0, compressible 1) uploaded once into each folder variant,
// then restored with every chunk fetched (pipelined, an empty target) and
// onto an identical copy (every chunk taken from the local file). Rates are
// file bytes; set them beside the summed stages of transfer_stages_bench
// (decryption, decompression, the id check, the write). ZOVRA_BENCH_INPUT_MB
// shortens the input.
#include "bench/TransferBenchPortal.h"
#include "fileSync/FileSyncStatistics.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

namespace {

using namespace transferbench;

// range(0): input set, range(1): folder variant, range(2): 1 onto an identical copy.
void BM_Restore(benchmark::State& state) {
    const int compressible = static_cast<int>(state.range(0));
    const Variant& variant = kVariants[state.range(1)];
    const bool ontoCopy = state.range(2) != 0;
    const std::string folderPath = inputFolder(compressible);
    const std::string name = "input-" + std::to_string(compressible);
    const size_t bytes = transferBenchInput(compressible).size();
    TestPortal portal;
    const int port = portal.listen(TestPortal::Cert::Good);
    PinnedToOneCore pinned;
    Session session(port, portal.caFile());
    CloudFolder folder;
    initFolder(folder, 100, variant);
    TempDir target;
    LocalFS targetFs(target.path(), false);
    std::vector<RestoreChunkData> pending;
    try {
        session.upload(folder, folderPath, name);
        const auto restore = [&] {
            CloudFile file = Session::cloudFile(folderPath, name);
            FileSyncStatistics statistics;
            bool dropped = false;
            const int rc = session.sync().DownloadFile(&folder, name, &file, nullptr, &targetFs, &targetFs, nullptr,
                                                       statistics, "1", OVERWRITE_ALWAYS, nullptr, true, dropped,
                                                       false, pending, nullptr, nullptr, nullptr);
            if (rc != 0) throw Exception("the restore failed: " + std::to_string(rc));
        };
        if (ontoCopy) restore();
        for (auto _ : state) {
            if (!ontoCopy) {
                state.PauseTiming();
                unlink((target.path() + "/" + name).c_str());
                state.ResumeTiming();
            }
            restore();
        }
    } catch (const Exception& e) {
        state.SkipWithError(e.getMessage().c_str());
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel(std::string(compressible ? "compressible " : "incompressible ") + variant.name +
                   (ontoCopy ? " onto a copy" : " all fetched"));
}

void arguments(benchmark::internal::Benchmark* bench) {
    for (int compressible : {0, 1})
        for (int variant = 0; variant < kVariantCount; ++variant)
            for (int ontoCopy : {0, 1}) bench->Args({compressible, variant, ontoCopy});
}

BENCHMARK(BM_Restore)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
