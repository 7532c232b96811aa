// 100,000 small files (100 directories of 1,000 files of 100-1,000 bytes)
// from the test portal onto the disk of a second device of the same user:
// one built zovra-agent uploads the tree through the portal's relay
// (untimed), then a second one turns sync on for the same folder, empty,
// and the figure is the wall time from there to the last file synced by its
// cache's rows, with the CPU seconds the receiving agent and the portal
// spent, the receiving agent's peak resident memory and the context
// switches of its threads per file. Beside it, for
// scale in the same run, `rsync -a` of the same tree into a fresh folder:
// x_rsync is the agent's time as a multiple of it. The downloaded tree must
// equal the source byte for byte. A second case does the same with 16 files
// of 64 MiB, where the chunks that concurrent downloads hold, not the
// per-file work, decide the peak memory.
// ZOVRA_BENCH_SCALE=n divides the trees by n for a quick look.
#include "bench/ProcessPeakMemory.h"
#include "bench/Stopwatch.h"
#include "bench/SyncBenchAgent.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int kFolder = 5404;

void treeReachesTheOtherDisk(benchmark::State& state, int files, int minSize, int maxSize) {
    try {
        TestPortal portal;
        SyncBenchAgent::relayBetweenTwoDevices(portal, kFolder);
        SyncBenchAgent first(&portal, "bench-a", kFolder, 0, files, minSize, maxSize);
        SyncBenchAgent second(&portal, "bench-b", kFolder, 0, 0);
        first.syncTheTree(true);
        double agent = 0, synced = 0, agentCpu = 0, portalCpu = 0, switches = 0;
        for (auto _ : state) {
            const double agentBefore = second.agentCpu(), portalBefore = second.portalCpu();
            const unsigned long long switchesBefore = second.agentContextSwitches();
            agent = secondsOf([&] {
                second.syncTheTree(true);
                second.waitForSyncedFiles(static_cast<size_t>(files));
            });
            agentCpu = second.agentCpu() - agentBefore;
            portalCpu = second.portalCpu() - portalBefore;
            switches = static_cast<double>(second.agentContextSwitches() - switchesBefore);
            state.SetIterationTime(agent);
            // A fast download of the wrong bytes is no download.
            const std::string compare = "diff -rq '" + first.tree->root + "' '" + second.tree->root + "' >&2";
            if (std::system(compare.c_str()) != 0) throw std::runtime_error("trees differ: " + compare);
            const std::string command =
                "rsync -a '" + first.tree->root + "/' '" + second.workFolder() + "/Rsync/'";
            synced = secondsOf([&] {
                if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
            });
        }
        state.counters["files"] = files;
        state.counters["files_per_s"] = files / agent;
        state.counters["peakMiB"] = peakMemoryMiB(second.agent().pid());
        state.counters["agentCPUs"] = agentCpu;
        state.counters["portalCPUs"] = portalCpu;
        state.counters["switchesPerFile"] = switches / files;
        state.counters["rsync_s"] = synced;
        if (synced > 0) state.counters["x_rsync"] = agent / synced;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
void BM_TreeReachesTheOtherDisk(benchmark::State& state) {
    treeReachesTheOtherDisk(state, 100000 / bench_tree::scale(), 100, 1000);
}
BENCHMARK(BM_TreeReachesTheOtherDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeFilesReachTheOtherDisk(benchmark::State& state) {
    const int size = (64 << 20) / bench_tree::scale();
    treeReachesTheOtherDisk(state, 16, size, size);
}
BENCHMARK(BM_LargeFilesReachTheOtherDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
