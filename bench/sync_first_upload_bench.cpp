// 100,000 new small files (100 directories of 1,000 files of 100-1,000
// bytes) in a synced folder, through the built zovra-agent to the test
// portal over loopback TLS: the wall time from the folder's start of sync
// to the last file committed (by the sync cache's rows), the CPU seconds
// the agent and the portal spent in it, and the agent's peak resident
// memory over its whole run so far (start, first scan and upload). The
// test portal keeps a window of uploads asked for, as a portal that keeps a
// device's upload queue full; a portalCPUs near the wall time says the
// portal, not the agent, bounds the figure. scan_s is the part of the
// wall before the cache holds a row for every file (the first scan and its
// hand-off, which nothing uploaded overlaps) and upload_s the rest;
// agentTopThreadCPUs and portalTopThreadCPUs the CPU seconds of the busiest
// thread of each (of those alive at the end): near upload_s, that thread
// bounds the upload. The second case runs the same through the native
// front (PortalFront.h), whose upload role and store serve the sync
// upload in place of the Python portal's, so that the figure measures the
// agent: frontCPUs is what the front spent, portalCPUs what the Python
// portal still did (sign-in, sessions, keep-alives). Beside each, for scale
// in the same run, `cp -r` and `rsync -a` of the same tree into fresh
// folders and find's walk of it: x_copy and x_rsync are the agent's time
// as a multiple of theirs.
// ZOVRA_BENCH_SCALE=n divides the tree by n for a quick look.
#include "bench/ProcessCpu.h"
#include "bench/ProcessPeakMemory.h"
#include "bench/Stopwatch.h"
#include "bench/SyncBenchAgent.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Runs a shell command; throws when it fails.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void newTreeIsUploaded(benchmark::State& state, SyncBenchAgent::Upload upload) {
    try {
        SyncBenchAgent first("bench-upload", 5402, 0, upload);
        const std::string root = first.tree->root;
        double agent = 0, copied = 0, synced = 0, walked = 0, agentCpu = 0, portalCpu = 0, frontCpu = 0;
        double agentThread = 0, portalThread = 0;
        SyncBenchAgent::Stages stages;
        for (auto _ : state) {
            const double agentBefore = first.agentCpu(), portalBefore = first.portalCpu();
            const double frontBefore = first.frontCpu();
            const auto agentThreads = threadCpuSeconds(first.agent().pid());
            const auto portalThreads = threadCpuSeconds(first.portal().pid());
            stages = first.syncTheTreeInStages();
            agent = stages.synced;
            agentCpu = first.agentCpu() - agentBefore;
            portalCpu = first.portalCpu() - portalBefore;
            frontCpu = first.frontCpu() - frontBefore;
            agentThread = busiestThreadSeconds(agentThreads, threadCpuSeconds(first.agent().pid()));
            portalThread = busiestThreadSeconds(portalThreads, threadCpuSeconds(first.portal().pid()));
            state.SetIterationTime(agent);
            copied = secondsOf([&] { run("cp -r '" + root + "' '" + first.workFolder() + "/Copy'"); });
            synced = secondsOf([&] { run("rsync -a '" + root + "/' '" + first.workFolder() + "/Rsync/'"); });
            walked = secondsOf([&] { run("find '" + root + "' -printf '%s\\n' > /dev/null"); });
        }
        const double files = static_cast<double>(first.tree->files.size());
        state.counters["files"] = files;
        state.counters["files_per_s"] = files / agent;
        state.counters["peakMiB"] = peakMemoryMiB(first.agent().pid());
        state.counters["agentCPUs"] = agentCpu;
        state.counters["portalCPUs"] = portalCpu;
        if (upload == SyncBenchAgent::Upload::Front) state.counters["frontCPUs"] = frontCpu;
        state.counters["scan_s"] = stages.scanned;
        state.counters["upload_s"] = stages.synced - stages.scanned;
        state.counters["agentTopThreadCPUs"] = agentThread;
        state.counters["portalTopThreadCPUs"] = portalThread;
        state.counters["copy_s"] = copied;
        state.counters["rsync_s"] = synced;
        state.counters["find_s"] = walked;
        if (copied > 0) state.counters["x_copy"] = agent / copied;
        if (synced > 0) state.counters["x_rsync"] = agent / synced;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
void BM_NewTreeReachesThePortal(benchmark::State& state) { newTreeIsUploaded(state, SyncBenchAgent::Upload::Portal); }
BENCHMARK(BM_NewTreeReachesThePortal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NewTreeReachesTheFront(benchmark::State& state) { newTreeIsUploaded(state, SyncBenchAgent::Upload::Front); }
BENCHMARK(BM_NewTreeReachesTheFront)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
