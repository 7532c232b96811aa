// The upload pipeline end to end: UploadFile, the sender and the commit
// thread against a portal over loopback TLS (in-process, and the test
// portal), the agent's side pinned to one core. Input: the transfer
// benchmarks' sets (incompressible 0, compressible 1) as one file; folders
// plain, gzip, snappy, encrypted, gzip + encrypted; the first upload (a new cloud folder each time) and the
// re-upload (every chunk stored already). Rates are file bytes, each beside
// the summed cost of its stages (x_stages: the case's time over that sum).
// ZOVRA_BENCH_INPUT_MB shortens the input.
#include "bench/TransferBenchPortal.h"

#include <benchmark/benchmark.h>

namespace {

using namespace transferbench;

// The case's flag: the re-upload.
void BM_UploadPipeline(benchmark::State& state) {
    PortalCase run(state);
    const bool again = run.flag;
    CloudFolder folder;
    long long folderId = 100;
    initFolder(folder, folderId, run.variant);
    try {
        if (again) run.session.upload(folder, run.folderPath, run.name);
        run.timed(
            state, [&] { if (!again) initFolder(folder, ++folderId, run.variant); },
            [&] { run.session.upload(folder, run.folderPath, run.name); });
    } catch (const Exception& e) {
        state.SkipWithError(e.getMessage().c_str());
        return;
    }
    run.report(state, again ? "re-upload" : "first upload", run.stages.upload(again));
}

BENCHMARK(BM_UploadPipeline)->Apply(allPortalCases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
