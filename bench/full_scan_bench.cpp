// The sync engine's full scan on its own scan thread: 100,000 files in 10
// synced folders of 100 directories of 100 files, scanned into a fresh sync
// cache, then scanned again unchanged; beside find's walk of the same tree
// with the identity, size and time of each file (what a scan needs of the
// disk at least). Files per second compare the engine's cost per file with
// the bare walk's on the same machine in the same run.
// Each scan case runs its scan and find's walk in turn for several rounds
// (the order turning each round) after one untimed walk that warms the cache
// for both, and prints every round, the medians and x_find, the ratio of the
// median wall times (above 1: slower than find), beside x_find_cpu, the ratio
// of the median CPU times (the scan's is this process's, all its threads;
// find's is the child's own), and x_find_paired, the median of each round's
// own ratio, whose two sides saw the same load. Pin the run
// (taskset -c 0-3) so that find, a child, shares the scan's cores.
// ZOVRA_BENCH_SCALE=n divides the directories (and so the files) by n;
// ZOVRA_BENCH_ROUNDS=n sets the rounds (5). Under perf, the timed scans
// alone are profiled (bench/PerfControl.h).
#include "bench/PerfControl.h"
#include "bench/ProcessCpu.h"
#include "bench/RandomTree.h"
#include "bench/Rounds.h"
#include "bench/Stopwatch.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/Logger.h"
#include "tests/libcloudBackup/CloudSyncTestEngine.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const int kFolders = 10;
const int kDirs = std::max(1, 100 / bench_tree::scale());
const int kFiles = 100;
const int kItems = kFolders * kDirs * kFiles;
const int kRounds = bench_rounds::count(5);

// The tree, made once.
struct Tree {
    TempDir temp;
    std::string root = temp / "Sync";
    Tree() {
        ::mkdir(root.c_str(), 0755);
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = root + "/F" + std::to_string(f);
            ::mkdir(folder.c_str(), 0755);
            for (int d = 0; d < kDirs; ++d) {
                const std::string dir = folder + "/d" + std::to_string(d);
                ::mkdir(dir.c_str(), 0755);
                for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << i;
            }
        }
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

// An engine of its own with a fresh cache and the tree's folders, as the
// agent builds it: the shipped schema, the configuration loaded after the
// engine.
struct Engine {
    tasktest::TempDatabase database;
    TempDir temp;
    PlainSyncModuleServices module{database.db};
    cloudsynctest::PasswdFSHelper fsHelper;
    std::unique_ptr<CloudSync> engine;
    std::unique_ptr<DefaultCfgStoreHelper> store;

    Engine() {
        engine = std::make_unique<CloudSync>(nullptr, &module, nullptr, temp / "cache", nullptr, "/config/template",
                                             &fsHelper, nullptr, nullptr);
        store = std::make_unique<DefaultCfgStoreHelper>(temp / "db.xml");
        database.db->initPersistent(1, store.get());
        DataSet services(DataSet::OBJ, "ServicesSettings");
        services.setAttribute("serverName", DataSet("portal"));
        database.db->setWithTransaction("/config/services", services);
        database.db->setWithTransaction("/config/cloudsync/path", DataSet(tree().root.c_str()));
        DataSet none;
        engine->updateLogicalFileSystem(VolumeMap(), ShareMap(), none);
        engine->openCloudSyncDataBase();
        DataSet list(DataSet::LIST, "id");
        for (long long f = 0; f < kFolders; ++f) {
            const std::string local = tree().root + "/F" + std::to_string(f);
            list.add(cloudsynctest::entry({{"id", DataSet(f + 1)}, {"name", DataSet(("F" + std::to_string(f)).c_str())},
                                           {"isEnabled", DataSet(true)}, {"localFolder", DataSet(local.c_str())}}));
        }
        engine->createEnableFoldersMap(list);
        for (auto& entry : engine->getFolderDataMap()) entry.second->getStatus().setStatus(0);
    }
    ~Engine() {
        engine->waitForThreads();
        engine.reset();
        store.reset();
        delete Logger::mInstance;
        ConsumersManager::resetInstance();
    }
    bool ready() { return engine->isCacheOpen() && engine->getFolderDataMap().size() == kFolders; }
    // One full scan on the engine's scan thread, to its end.
    void scan() {
        engine->startFileSystemScanIfNeeded();
        while (engine->getScanKind() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Wall and CPU seconds of one side's work in one round.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// find's walk as a child of its own, without a shell, so that wait4 hands
// back its CPU time alone; empty when it fails.
std::optional<Cost> findWalk() {
    std::string program = "find", root = tree().root, option = "-printf", format = "%i %s %T@\\n";
    char* argv[] = {program.data(), root.data(), option.data(), format.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Cost{wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The scan runs on the engine's threads in this process: its CPU time is the
// process's over the scan.
Cost scanCost(Engine& run) {
    const ProfiledSpan profiled;
    const double cpuBefore = ownCpuSeconds();
    const double wall = secondsOf([&] { run.scan(); });
    return {wall, ownCpuSeconds() - cpuBefore};
}

// One scan case's rounds, printed after the benchmarks' table.
struct RoundsReport {
    std::string name;
    double loadBefore = 0;
    double loadAfter = 0;
    std::vector<Cost> ours, find;

    double medianOf(const std::vector<Cost>& costs, double Cost::*field) const {
        std::vector<double> values;
        for (const Cost& cost : costs) values.push_back(cost.*field);
        return bench_rounds::median(values);
    }
    double ratio(double Cost::*field) const {
        const double base = medianOf(find, field);
        return base > 0 ? medianOf(ours, field) / base : 0;
    }
    double roundRatio(size_t round, double Cost::*field) const {
        const double base = find[round].*field;
        return base > 0 ? ours[round].*field / base : 0;
    }
    // Both sides of a round ran under the same load, so their ratio moves
    // less with it than the ratio of medians taken from different rounds.
    double medianRoundRatio(double Cost::*field) const {
        std::vector<double> values;
        for (size_t i = 0; i < ours.size(); ++i) values.push_back(roundRatio(i, field));
        return bench_rounds::median(values);
    }
    void print() const {
        std::printf("\n%s: %zu rounds of %d files beside find, load %.2f before, %.2f after\n", name.c_str(),
                    ours.size(), kItems, loadBefore, loadAfter);
        std::printf("%-8s %12s %12s %12s %12s %9s %9s\n", "round", "scan ms", "scan CPU ms", "find ms", "find CPU ms",
                    "x find", "x CPU");
        for (size_t i = 0; i < ours.size(); ++i)
            std::printf("%-8zu %12.1f %12.1f %12.1f %12.1f %8.2fx %8.2fx\n", i + 1, ours[i].wall * 1e3,
                        ours[i].cpu * 1e3, find[i].wall * 1e3, find[i].cpu * 1e3, roundRatio(i, &Cost::wall),
                        roundRatio(i, &Cost::cpu));
        std::printf("%-8s %12.1f %12.1f %12.1f %12.1f %8.2fx %8.2fx\n", "median", medianOf(ours, &Cost::wall) * 1e3,
                    medianOf(ours, &Cost::cpu) * 1e3, medianOf(find, &Cost::wall) * 1e3,
                    medianOf(find, &Cost::cpu) * 1e3, medianRoundRatio(&Cost::wall), medianRoundRatio(&Cost::cpu));
        std::printf("ratio of the medians: %.2fx find's wall time, %.2fx its CPU time\n", ratio(&Cost::wall),
                    ratio(&Cost::cpu));
    }
};

std::vector<RoundsReport>& reports() {
    static std::vector<RoundsReport> made;
    return made;
}

void scanCase(benchmark::State& state, bool rescan, const std::string& name) {
    tree();
    RoundsReport report;
    report.name = name;
    report.loadBefore = loadAverage();
    if (!findWalk()) state.SkipWithError("find failed");
    int round = 0;
    for (auto _ : state) {
        auto run = std::make_unique<Engine>();
        if (!run->ready()) {
            state.SkipWithError("engine not ready");
            break;
        }
        if (rescan) run->scan();
        const long long before = run->engine->getFullScanId();
        // Neither side always comes straight after the other.
        const bool scanFirst = round++ % 2 == 0;
        std::optional<Cost> find = scanFirst ? std::nullopt : findWalk();
        const Cost ours = scanCost(*run);
        if (scanFirst) find = findWalk();
        if (!find) {
            state.SkipWithError("find failed");
            break;
        }
        if (run->engine->getFullScanId() != before + 1) {
            state.SkipWithError("scan did not complete");
            break;
        }
        state.SetIterationTime(ours.wall);
        report.ours.push_back(ours);
        report.find.push_back(*find);
    }
    report.loadAfter = loadAverage();
    state.SetItemsProcessed(state.iterations() * kItems);
    state.counters["x_find"] = report.ratio(&Cost::wall);
    state.counters["x_find_cpu"] = report.ratio(&Cost::cpu);
    state.counters["x_find_paired"] = report.medianRoundRatio(&Cost::wall);
    state.counters["load"] = (report.loadBefore + report.loadAfter) / 2;
    reports().push_back(report);
}

void BM_EngineFullScanFresh(benchmark::State& state) { scanCase(state, false, "BM_EngineFullScanFresh"); }
void BM_EngineFullScanUnchanged(benchmark::State& state) { scanCase(state, true, "BM_EngineFullScanUnchanged"); }

void BM_FindPrintf(benchmark::State& state) {
    for (auto _ : state)
        if (!findWalk()) state.SkipWithError("find failed");
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(BM_FindPrintf)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFullScanFresh)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFullScanUnchanged)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const RoundsReport& report : reports()) report.print();
    return 0;
}
