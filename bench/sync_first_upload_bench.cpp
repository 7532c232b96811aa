// 100,000 new small files (100 directories of 1,000 files of 100-1,000
// bytes) in a synced folder, through the built zovra-agent to the test
// portal over loopback TLS: the wall time from the folder's start of sync
// to the last file committed (by the sync cache's rows), and the agent's
// peak resident memory over its whole run so far (start, first scan and
// upload). Beside it, for scale in the same run, `cp -r` of the same tree
// into a fresh folder and find's walk of it: x_copy is the agent's time as
// a multiple of the copy's.
// ZOVRA_BENCH_SCALE=n divides the tree by n for a quick look.
#include "bench/ProcessPeakMemory.h"
#include "bench/SyncBenchAgent.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command; throws when it fails.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_NewTreeReachesThePortal(benchmark::State& state) {
    try {
        SyncBenchAgent first("bench-upload", 5402);
        const std::string copy = first.workFolder() + "/Copy";
        double agent = 0, copied = 0, walked = 0;
        for (auto _ : state) {
            agent = secondsOf([&] { first.syncTheTree(); });
            state.SetIterationTime(agent);
            copied = secondsOf([&] { run("cp -r '" + first.tree->root + "' '" + copy + "'"); });
            walked = secondsOf([&] { run("find '" + first.tree->root + "' -printf '%s\\n' > /dev/null"); });
        }
        state.counters["files"] = static_cast<double>(first.tree->files.size());
        state.counters["files_per_s"] = static_cast<double>(first.tree->files.size()) / agent;
        state.counters["peakMiB"] = peakMemoryMiB(first.agent().pid());
        state.counters["agentCPUs"] = first.agentCpu();
        state.counters["copy_s"] = copied;
        state.counters["find_s"] = walked;
        if (copied > 0) state.counters["x_copy"] = agent / copied;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_NewTreeReachesThePortal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
