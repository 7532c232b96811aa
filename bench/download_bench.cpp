// Restores through DownloadFile against a portal over loopback TLS
// (in-process, and the test portal), the agent's side pinned to one core:
// the transfer benchmarks' sets (incompressible 0, compressible 1) uploaded
// once into each folder variant, then restored with every chunk fetched
// (pipelined, an empty target) and onto an identical copy (every chunk
// taken from the local file). Rates are file bytes, each beside the summed
// cost of its stages (x_stages: the case's time over that sum).
// ZOVRA_BENCH_INPUT_MB shortens the input.
#include "bench/TransferBenchPortal.h"
#include "fileSync/FileSyncStatistics.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

namespace {

using namespace transferbench;

// The case's flag: restore onto an identical copy.
void BM_Restore(benchmark::State& state) {
    PortalCase run(state);
    const bool ontoCopy = run.flag;
    CloudFolder folder;
    initFolder(folder, 100, run.variant);
    TempDir target;
    LocalFS targetFs(target.path(), false);
    std::vector<RestoreChunkData> pending;
    try {
        run.session.upload(folder, run.folderPath, run.name);
        const auto fetch = [&] {
            CloudFile file = Session::cloudFile(run.folderPath, run.name);
            FileSyncStatistics statistics;
            bool dropped = false;
            const int rc = run.session.sync().DownloadFile(
                FileDownload{&folder, run.name, &file, nullptr, &targetFs, &targetFs, "1", OVERWRITE_ALWAYS, true},
                DownloadSyncServices{}, nullptr, statistics, dropped, pending);
            if (rc != 0) throw Exception("the restore failed: " + std::to_string(rc));
        };
        if (ontoCopy) fetch();
        run.timed(
            state, [&] { if (!ontoCopy) unlink((target.path() + "/" + run.name).c_str()); }, fetch);
    } catch (const Exception& e) {
        state.SkipWithError(e.getMessage().c_str());
        return;
    }
    run.report(state, ontoCopy ? "onto a copy" : "all fetched", run.stages.restore(ontoCopy));
}

BENCHMARK(BM_Restore)->Apply(allPortalCases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
