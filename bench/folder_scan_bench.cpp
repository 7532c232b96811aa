// A burst of local change events through a synced folder's queue: n items
// changed at once queued (pairing look-ups, place index) without settling,
// then queued and settled in one pass into a real sync cache; beside them
// the bare reading of the same n items (lstat and the attribute text) that
// every queued change needs anyway. The queue's own share is the
// difference; it grows as n log n.
// Then the full scan of the same tree (first, unchanged, 1% changed) and
// its deleted-file check over every row, beside find's and rsync's walks
// of the tree: a rescan should stay within a few times find's walk. The
// scans run on trees of 10,000, 50,000 and 100,000 files, with the
// process's CPU time (the cache's checkpoint thread included), so that
// growth shows apart from the machine's load.
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "tests/libcloudBackup/FolderTestEngine.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

const int kMaxItems = 100000;

// n files in 100 folders, made once per size.
struct Tree {
    TempDir temp;
    std::string root = temp / "root";
    explicit Tree(int n) {
        ::mkdir(root.c_str(), 0755);
        for (int d = 0; d < 100; ++d) {
            const std::string dir = root + "/d" + std::to_string(d);
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < n / 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << f;
        }
    }
    static std::string path(int i) { return "d" + std::to_string(i % 100); }
    static std::string name(int i) { return "f" + std::to_string(i / 100) + ".txt"; }
};

Tree& tree(int n = kMaxItems) {
    static std::map<int, std::unique_ptr<Tree>> made;
    // The folders' status events go through a database on the shipped
    // schema, as the agent's do.
    static tasktest::TempDatabase database;
    std::unique_ptr<Tree>& slot = made[n];
    if (!slot) slot = std::make_unique<Tree>(n);
    return *slot;
}

// A cache and an engine of their own for each run.
struct Run {
    TempDir cacheDir;
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info{cacheDir.path(), &handler};
    std::unique_ptr<SyncCacheWriter> writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(&info, false);
    std::unique_ptr<SyncCacheFileSystemScanner> scanner =
        SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(&info, false, writer.get());
    foldertest::TestSyncEngine engine;
    std::unique_ptr<FolderData> folder;
    explicit Run(int n = kMaxItems) {
        engine.info = &info;
        engine.writer = writer.get();
        folder = std::make_unique<FolderData>(&engine, 1, "Bench", "/sync/Bench", tree(n).root,
                                              FolderScope{"private", "", "me"}, false, true,
                                              std::make_unique<foldertest::FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    }
    bool fullScan() { return folder->folderLocalFileSystemFullScan(scanner.get(), false, false); }
    void burst(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string path = Tree::path(i);
            const std::string name = Tree::name(i);
            const std::string full = tree().root + "/" + path + "/" + name;
            folder->insertFile(
                {path, name, full, FSUtils::getFileUniqueID(full.c_str()), eFileChange_added, 0, false, 0, false},
                reader.get(), writer.get(), nullptr);
        }
    }
};

void BM_BurstQueued(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tree();
    FakeClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<Run>();
        state.ResumeTiming();
        run->burst(n);
        benchmark::DoNotOptimize(run->folder->getChangeQueue().size());
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void BM_BurstQueuedAndSettled(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tree();
    FakeClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<Run>();
        state.ResumeTiming();
        run->burst(n);
        clock.advance(4);
        run->folder->handleFileChangesMap(0, run->reader.get(), run->writer.get());
        if (!run->folder->getChangeQueue().empty()) state.SkipWithError("entries left unsettled");
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ReadItemsOnly(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tree();
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            const std::string full = tree().root + "/" + Tree::path(i) + "/" + Tree::name(i);
            FSUtils::FileInfo info;
            FSUtils::getFileInfo(full.c_str(), info, false, false);
            benchmark::DoNotOptimize(CloudUtils::syncToString(info, full, false));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Changes the modification time of every 100th file.
void touchOnePercent(int n, int round) {
    for (int i = 0; i < n; i += 100) {
        const std::string full = tree(n).root + "/" + Tree::path(i) + "/" + Tree::name(i);
        const timeval times[2] = {{1000000 + round, 0}, {1000000 + round, 0}};
        ::utimes(full.c_str(), times);
    }
}

// firstScan: the scan measured is the first of its cache; changed: 1% of
// the files change between the two scans.
void fullScanCase(benchmark::State& state, bool firstScan, bool changed) {
    const int n = static_cast<int>(state.range(0));
    tree(n);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<Run>(n);
        if (!firstScan && !run->fullScan()) state.SkipWithError("first scan failed");
        if (changed) touchOnePercent(n, ++round);
        state.ResumeTiming();
        if (!run->fullScan()) state.SkipWithError("scan failed");
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void BM_FullScanFirst(benchmark::State& state) { fullScanCase(state, true, false); }
void BM_FullScanUnchanged(benchmark::State& state) { fullScanCase(state, false, false); }
void BM_FullScanOnePercentChanged(benchmark::State& state) { fullScanCase(state, false, true); }

void BM_DeletedFileCheck(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tree(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<Run>(n);
        if (!run->fullScan()) state.SkipWithError("scan failed");
        state.ResumeTiming();
        run->folder->removeDeletedFilesWithIterator(run->scanner.get(), "", true, false);
        state.PauseTiming();
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}

void shellCase(benchmark::State& state, const std::string& command) {
    tree();
    for (auto _ : state)
        if (::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    state.SetItemsProcessed(state.iterations() * kMaxItems);
}

void BM_FindWalk(benchmark::State& state) {
    shellCase(state, "find '" + tree().root + "' -printf '%i %s %T@\\n' > /dev/null");
}

void BM_RsyncDryRun(benchmark::State& state) {
    TempDir target;
    shellCase(state, "rsync -an '" + tree().root + "/' '" + target.path() + "/' > /dev/null");
}

}  // namespace

BENCHMARK(BM_FindWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsyncDryRun)->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration each: a run makes its cache afresh; the process's CPU time
// includes the checkpoint thread.
#define ZOVRA_SCAN_SIZES(b) \
    b->Arg(10000)->Arg(50000)->Arg(kMaxItems)->Iterations(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)
ZOVRA_SCAN_SIZES(BENCHMARK(BM_FullScanFirst));
ZOVRA_SCAN_SIZES(BENCHMARK(BM_FullScanUnchanged));
ZOVRA_SCAN_SIZES(BENCHMARK(BM_FullScanOnePercentChanged));
ZOVRA_SCAN_SIZES(BENCHMARK(BM_DeletedFileCheck));
BENCHMARK(BM_ReadItemsOnly)->Arg(10000)->Arg(kMaxItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstQueued)->Arg(10000)->Arg(kMaxItems)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_BurstQueuedAndSettled)->Arg(kMaxItems)->Iterations(1)->Unit(benchmark::kMillisecond);
