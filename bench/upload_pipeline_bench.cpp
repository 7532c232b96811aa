// The upload pipeline end to end: UploadFile, the sender and the commit
// thread against the test portal over loopback TLS, the agent's side pinned
// to one core. Input: the transfer benchmarks' sets (incompressible 0,
// compressible 1) as one file; folders plain, gzip, snappy, encrypted,
// gzip + encrypted; the first upload (a new cloud folder each time) and the
// re-upload (every chunk stored already). Rates are file bytes; set them
// beside the summed stages of transfer_stages_bench and the TLS rate of
// tls_bench. ZOVRA_BENCH_INPUT_MB shortens the input.
#include "bench/TransferBenchPortal.h"

#include <benchmark/benchmark.h>

namespace {

using namespace transferbench;

// range(0): input set, range(1): folder variant, range(2): 1 for the re-upload.
void BM_UploadPipeline(benchmark::State& state) {
    const int compressible = static_cast<int>(state.range(0));
    const Variant& variant = kVariants[state.range(1)];
    const bool again = state.range(2) != 0;
    const std::string folderPath = inputFolder(compressible);
    const std::string name = "input-" + std::to_string(compressible);
    const size_t bytes = transferBenchInput(compressible).size();
    TestPortal portal;
    const int port = portal.listen(TestPortal::Cert::Good);
    PinnedToOneCore pinned;
    Session session(port, portal.caFile());
    CloudFolder folder;
    long long folderId = 100;
    initFolder(folder, folderId, variant);
    try {
        if (again) session.upload(folder, folderPath, name);
        for (auto _ : state) {
            if (!again) initFolder(folder, ++folderId, variant);
            session.upload(folder, folderPath, name);
        }
    } catch (const Exception& e) {
        state.SkipWithError(e.getMessage().c_str());
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel(std::string(compressible ? "compressible " : "incompressible ") + variant.name +
                   (again ? " re-upload" : " first upload"));
}

void arguments(benchmark::internal::Benchmark* bench) {
    for (int compressible : {0, 1})
        for (int variant = 0; variant < kVariantCount; ++variant)
            for (int again : {0, 1}) bench->Args({compressible, variant, again});
}

BENCHMARK(BM_UploadPipeline)->Apply(arguments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
