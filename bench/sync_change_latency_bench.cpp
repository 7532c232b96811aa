// One file changed among 100,000 synced files of one folder (100
// directories of 1,000 files of 100-1,000 bytes), through the built
// zovra-agent to the test portal over loopback TLS: the seconds from the
// write to the portal's commit of the new version (by the portal's clock)
// and the agent's CPU milliseconds meanwhile. The change
// must travel through the change listener alone: an iteration in which the
// agent started a full scan (its "Full scan #" trace line) fails. Beside it
// inotifywait on the same tree, from the same kind of write to its event:
// what seeing a change costs at the least, with the agent's time as a
// multiple of it (x_agent).
// A file written and closed settles once its folder had no event for a
// moment (a fifth of a second); the upload's own round trips take tens of
// milliseconds. The tree is uploaded once, untimed, before the first case.
// Then the same change end to end: two devices of one user syncing one
// folder of 1,000 files through the portal's relay, from the write on one
// to the same bytes on the other's disk, neither device scanning. The
// download side asks the portal for changes at most once every ten
// seconds, so each change comes after a ten-second pause (untimed): the
// figure is that of a change after a quiet while.
// ZOVRA_BENCH_SCALE=n divides the tree by n for a quick look.
#include "bench/ProcessCpu.h"
#include "bench/SyncBenchAgent.h"
#include "tests/support/ChildProcess.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using agenttest::eventually;
using bench_tree::Tree;

constexpr int kOneHourMs = 3600000;

double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Occurrences of text in a file.
int countIn(const std::string& file, const std::string& text) {
    const std::string content = agenttest::slurp(file);
    int n = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++n;
    return n;
}

// The agent syncing the tree's folder, with every file of the tree
// committed at the portal.
class SyncedTree {
public:
    // Info traces, so that a full scan shows.
    SyncedTree() : mAgent("bench-sync", 5401, 3) {
        tree = mAgent.tree.get();
        mAgent.syncTheTree();
        if (fullScans() == 0) mAgent.fail("no full scan in the trace: the check would see none");
    }

    // The portal's log index after its newest entry (a negative index
    // counts from the end), without reading the whole log.
    int portalLogEnd() {
        const std::vector<JsonValue> newest = mAgent.portal().log({}, -1);
        return newest.empty() ? 0 : newest[0]["index"].asInt() + 1;
    }
    // The portal's clock at its commit of the file's new version: the first
    // commit (70, or 250 of a multi-part file) it logged at or after since,
    // once the upload was answered 0; throws when that does not come within
    // timeoutSeconds.
    double commitTime(const std::string& name, int since, double timeoutSeconds) {
        mAgent.portal().waitFor({{"kind", "sync_upload"}, {"name", name}, {"code", 0}}, 1, timeoutSeconds, since);
        for (const JsonValue& request : mAgent.portal().log({{"kind", "cloudfs_request"}}, since)) {
            const int type = request["msg_type"].asInt();
            if (type == 70 || type == 250) return request["time"].asNumber();
        }
        mAgent.fail("no commit logged for " + name);
    }

    // Full scans the agent started so far, by its trace.
    int fullScans() const { return countIn(mAgent.agent().path("out.txt"), "Full scan #"); }
    double agentCpu() const { return mAgent.agentCpu(); }

    bench_tree::Tree* tree;

private:
    SyncBenchAgent mAgent;
};

// Made on first use, destroyed at exit (which stops the agent and portal).
SyncedTree& syncedTree() {
    static SyncedTree made;
    return made;
}

// Rewrites the next file of a walk through the tree that visits far-apart
// directories, with other bytes of the same size; the file's path.
std::string changeOneFile(Tree& tree) {
    static size_t step = 0;
    const std::string& file = tree.files[(++step * 7919) % tree.files.size()];
    struct stat st {};
    stat(file.c_str(), &st);
    std::mt19937_64 random(step);
    std::string buffer;
    Tree::write(file, static_cast<int>(st.st_size), random, buffer);
    return file;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The agent's mean seconds from the write to the portal's commit, for the
// ratio the watcher's case prints beside its own.
double gAgentSeconds = 0;

void BM_ChangeReachesThePortal(benchmark::State& state) {
    double cpu = 0;
    double seconds = 0;
    try {
        SyncedTree& synced = syncedTree();
        for (auto _ : state) {
            const int since = synced.portalLogEnd();
            const int scans = synced.fullScans();
            const double cpuBefore = synced.agentCpu();
            const double written = wallClockSeconds();
            const std::string name = nameOf(changeOneFile(*synced.tree));
            const double took = synced.commitTime(name, since, 600) - written;
            seconds += took;
            state.SetIterationTime(took);
            cpu += synced.agentCpu() - cpuBefore;
            if (synced.fullScans() != scans) {
                state.SkipWithError("the agent ran a full scan");
                return;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["files"] = static_cast<double>(syncedTree().tree->files.size());
    state.counters["agentCPUms"] = cpu * 1000 / static_cast<double>(state.iterations());
    gAgentSeconds = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangeReachesThePortal)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// inotifywait watching the whole tree (a watch per directory, as the agent
// has), printing each closed file.
void BM_InotifywaitSeesTheChange(benchmark::State& state) {
    double cpu = 0;
    double seconds = 0;
    try {
        Tree& tree = *syncedTree().tree;
        TempDir temp;
        ChildProcess::Launch launch;
        launch.argv = {"inotifywait", "-m", "-r", "-e", "close_write", "--format", "%w%f", tree.root};
        launch.errorFile = temp / "inotifywait.err";
        ChildProcess watcher(launch);
        if (!eventually([&] { return countIn(launch.errorFile, "Watches established.") > 0; }, kOneHourMs))
            throw std::runtime_error("inotifywait: " + agenttest::slurp(launch.errorFile));
        for (auto _ : state) {
            const double cpuBefore = cpuSeconds(watcher.pid());
            const auto written = std::chrono::steady_clock::now();
            const std::string path = changeOneFile(tree);
            while (watcher.readLine(60) != path) {
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
            seconds += took;
            state.SetIterationTime(took);
            cpu += cpuSeconds(watcher.pid()) - cpuBefore;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["files"] = static_cast<double>(syncedTree().tree->files.size());
    state.counters["watcherCPUms"] = cpu * 1000 / static_cast<double>(state.iterations());
    // How many times the watcher's own latency the agent's change takes.
    if (gAgentSeconds > 0 && seconds > 0)
        state.counters["x_agent"] = gAgentSeconds / (seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InotifywaitSeesTheChange)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two devices of one user on one portal, the relay pulling each one's
// changes into the catalogue and answering the other's "Wait for changes".
class TwoSyncedDevices {
public:
    static constexpr int kFolder = 5403;
    static constexpr int kFiles = 1000;

    TwoSyncedDevices() {
        SyncBenchAgent::relayBetweenTwoDevices(mPortal, kFolder);
        first = std::make_unique<SyncBenchAgent>(&mPortal, "bench-a", kFolder, 3, kFiles);
        second = std::make_unique<SyncBenchAgent>(&mPortal, "bench-b", kFolder, 3, 0);
        first->syncTheTree(true);
        second->syncTheTree(true);
        second->waitForSyncedFiles(kFiles);
    }
    int fullScans() const { return scansOf(*first) + scansOf(*second); }

    // Declared first: the agents end before their portal.
    TestPortal mPortal;
    std::unique_ptr<SyncBenchAgent> first;
    std::unique_ptr<SyncBenchAgent> second;

private:
    static int scansOf(const SyncBenchAgent& device) {
        return countIn(device.agent().path("out.txt"), "Full scan #");
    }
};

TwoSyncedDevices& twoDevices() {
    static TwoSyncedDevices made;
    return made;
}

void BM_ChangeReachesTheOtherDisk(benchmark::State& state) {
    double seconds = 0;
    try {
        TwoSyncedDevices& devices = twoDevices();
        Tree& from = *devices.first->tree;
        for (auto _ : state) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const int scans = devices.fullScans();
            const auto written = std::chrono::steady_clock::now();
            const std::string path = changeOneFile(from);
            const std::string bytes = agenttest::slurp(path);
            const std::string there = devices.second->tree->root + path.substr(from.root.size());
            // Read every millisecond: the figure's own resolution.
            while (agenttest::slurp(there) != bytes) {
                if (std::chrono::steady_clock::now() - written > std::chrono::milliseconds(kOneHourMs))
                    throw std::runtime_error("the change never reached " + there);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
            seconds += took;
            state.SetIterationTime(took);
            if (devices.fullScans() != scans) {
                state.SkipWithError("an agent ran a full scan");
                return;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["files"] = TwoSyncedDevices::kFiles;
    state.counters["seconds"] = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangeReachesTheOtherDisk)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
