// Cloud backups through zovra-agent to the test portal over loopback TLS,
// beside plain `rsync -a` into an rsync daemon on loopback with the same
// trees: 512 MiB of incompressible files, and 100,000 files of 1-8 KiB; a
// full run, a run without changes and a run after 1 % of the files changed.
// Prints MB/s and files/s of the tree, and for the agent rows the CPU
// seconds the agent and the portal spent per run. Compare each agent row
// with the rsync row of the same tree and run (direction: the unchanged and
// the 1 % runs within 2x of rsync's). The full agent run is the first run of
// a fresh agent and portal, so it runs once.
// Restores of the same trees from the portal through the agent, into an
// empty folder and onto an identical one, sit beside `rsync -a` from the
// daemon into a local folder in the same two states.
// ZOVRA_BENCH_SCALE=n divides both trees by n for a quick look.
#include "bench/CloudBackupRun.h"
#include "bench/RandomTree.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

using bench_backup::CloudBackup;
using bench_tree::scale;
using bench_tree::Tree;

// Per tree: its agent and portal, the tree in the agent's storage root, and
// whether it was backed up once.
struct Setup {
    std::unique_ptr<CloudBackup> backup;
    std::unique_ptr<Tree> tree;
    bool backedUp = false;
};

// Destroyed at exit, which stops their agents and portals.
Setup& setup(int which) {
    static std::unique_ptr<Setup> setups[2];
    if (!setups[which]) {
        auto s = std::make_unique<Setup>();
        s->backup = std::make_unique<CloudBackup>(which == 0 ? "bench-large" : "bench-small");
        const std::string name = which == 0 ? "large" : "small";
        s->tree = which == 0 ? std::make_unique<Tree>(s->backup->folder(name), 64 / std::min(scale(), 64), 8 << 20,
                                                      8 << 20)
                             : std::make_unique<Tree>(s->backup->folder(name), 100000 / scale(), 1024, 8192);
        s->backup->select(name);
        setups[which] = std::move(s);
    }
    return *setups[which];
}

void report(benchmark::State& state, const Tree& t, int run) {
    const double files = run == 2 ? static_cast<double>(std::max<size_t>(1, t.files.size() / 100))
                                  : static_cast<double>(t.files.size());
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(t.totalBytes()) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["files/s"] =
        benchmark::Counter(files * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: tree (0 large files, 1 small files), run (0 full, 1 unchanged, 2 after 1 % changed).
void BM_CloudBackupThroughTheAgent(benchmark::State& state) {
    const int run = static_cast<int>(state.range(1));
    Setup& s = setup(static_cast<int>(state.range(0)));
    try {
        if (run == 0 && s.backedUp) {
            state.SkipWithError("the full run is the first run of the tree");
            return;
        }
        if (run != 0 && !s.backedUp) {
            s.backup->run();
            s.backedUp = true;
        }
        const double agentBefore = s.backup->agentCpu();
        const double portalBefore = s.backup->portalCpu();
        for (auto _ : state) {
            if (run == 2) s.tree->changeOnePercent();
            state.SetIterationTime(s.backup->run());
            s.backedUp = true;
        }
        const double runs = static_cast<double>(state.iterations());
        state.counters["agentCPUs"] = (s.backup->agentCpu() - agentBefore) / runs;
        state.counters["portalCPUs"] = (s.backup->portalCpu() - portalBefore) / runs;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, *s.tree, run);
}
BENCHMARK(BM_CloudBackupThroughTheAgent)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CloudBackupThroughTheAgent)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

RsyncDaemon& rsyncDaemon() {
    static TempDir folder;
    static RsyncDaemon daemon(folder.path());
    return daemon;
}

// The same trees with rsync -a into a daemon on loopback.
void BM_PlainRsyncToTheDaemon(benchmark::State& state) {
    RsyncDaemon& daemon = rsyncDaemon();
    Tree& t = *setup(static_cast<int>(state.range(0))).tree;
    const int run = static_cast<int>(state.range(1));
    const std::string target = daemon.modulePath() + "/plain" + t.root;
    const std::string command =
        "RSYNC_PASSWORD=secret rsync -a '" + t.root + "/' '" + daemon.url("backup", "/plain" + t.root) + "/' 2>&1";
    agenttest::shell("mkdir -p '" + target + "'");
    if (run != 0) agenttest::shell(command);
    for (auto _ : state) {
        state.PauseTiming();
        if (run == 0) {
            agenttest::shell("rm -rf '" + daemon.modulePath() + "/plain'");
            agenttest::shell("mkdir -p '" + target + "'");
        } else if (run == 2) {
            t.changeOnePercent();
        }
        state.ResumeTiming();
        const std::string out = agenttest::shell(command);
        if (!out.empty()) {
            state.SkipWithError(out.c_str());
            break;
        }
    }
    report(state, t, run);
}
BENCHMARK(BM_PlainRsyncToTheDaemon)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Args: tree (0 large files, 1 small files), target (0 an empty folder, 1 an
// identical tree).
void BM_CloudRestoreThroughTheAgent(benchmark::State& state) {
    Setup& s = setup(static_cast<int>(state.range(0)));
    const bool identical = state.range(1) == 1;
    try {
        if (!s.backedUp) {
            s.backup->run();
            s.backedUp = true;
        }
        if (identical) s.backup->restore();
        const double agentBefore = s.backup->agentCpu();
        for (auto _ : state) {
            if (!identical) agenttest::shell("rm -rf '" + s.backup->restored() + "'");
            state.SetIterationTime(s.backup->restore());
        }
        state.counters["agentCPUs"] = (s.backup->agentCpu() - agentBefore) / static_cast<double>(state.iterations());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, *s.tree, 0);
}
BENCHMARK(BM_CloudRestoreThroughTheAgent)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same trees with rsync -a from the daemon into a local folder.
void BM_PlainRsyncFromTheDaemon(benchmark::State& state) {
    RsyncDaemon& daemon = rsyncDaemon();
    static TempDir restores;
    Tree& t = *setup(static_cast<int>(state.range(0))).tree;
    const bool identical = state.range(1) == 1;
    const std::string source = daemon.url("backup", "/plain" + t.root);
    const std::string target = restores.path() + t.root;
    agenttest::shell("mkdir -p '" + daemon.modulePath() + "/plain" + t.root + "'");
    agenttest::shell("RSYNC_PASSWORD=secret rsync -a '" + t.root + "/' '" + source + "/' 2>&1");
    const std::string command = "RSYNC_PASSWORD=secret rsync -a '" + source + "/' '" + target + "/' 2>&1";
    agenttest::shell("mkdir -p '" + target + "'");
    if (identical) agenttest::shell(command);
    for (auto _ : state) {
        state.PauseTiming();
        if (!identical) agenttest::shell("rm -rf '" + target + "' && mkdir -p '" + target + "'");
        state.ResumeTiming();
        const std::string out = agenttest::shell(command);
        if (!out.empty()) {
            state.SkipWithError(out.c_str());
            break;
        }
    }
    report(state, t, 0);
}
BENCHMARK(BM_PlainRsyncFromTheDaemon)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
