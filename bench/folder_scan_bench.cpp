// A burst of local change events through a synced folder's queue: n items
// changed at once queued (pairing look-ups, place index) without settling,
// then queued and settled in one pass into a real sync cache; beside them
// the bare reading of the same n items (lstat and the attribute text) that
// every queued change needs anyway. The queue's own share is the
// difference; it grows as n log n.
#include "fileSync/CloudUtils.h"
#include "tests/libcloudBackup/FolderTestEngine.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

const int kMaxItems = 100000;

// kMaxItems files in 100 folders, made once.
struct Tree {
    TempDir temp;
    std::string root = temp / "root";
    Tree() {
        ::mkdir(root.c_str(), 0755);
        for (int d = 0; d < 100; ++d) {
            const std::string dir = root + "/d" + std::to_string(d);
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kMaxItems / 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << f;
        }
    }
    static std::string path(int i) { return "d" + std::to_string(i % 100); }
    static std::string name(int i) { return "f" + std::to_string(i / 100) + ".txt"; }
};

Tree& tree() {
    static Tree made;
    // The folders' status events go through a database on the shipped
    // schema, as the agent's do.
    static tasktest::TempDatabase database = [] {
        setenv("ZOVRA_SOURCE_DIR", ZOVRA_SOURCE_ROOT, 0);
        return tasktest::TempDatabase();
    }();
    return made;
}

// A cache and an engine of their own for each run.
struct Run {
    TempDir cacheDir;
    synccachetest::RecordingCloudSyncHandler handler;
    SyncCacheInfo info{cacheDir.path(), &handler};
    std::unique_ptr<SyncCacheWriter> writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(&info, false);
    foldertest::TestSyncEngine engine;
    std::unique_ptr<FolderData> folder;
    Run() {
        engine.info = &info;
        engine.writer = writer.get();
        folder = std::make_unique<FolderData>(&engine, 1, "Bench", "/sync/Bench", tree().root, "private", "", "me",
                                              false, true,
                                              std::make_unique<foldertest::FixedCaseProbe>(CaseProbe::CASE_SENSITIVE));
    }
    void burst(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string path = Tree::path(i);
            const std::string name = Tree::name(i);
            const std::string full = tree().root + "/" + path + "/" + name;
            folder->insertFile(path, name, full, FSUtils::getFileUniqueID(full.c_str()), eFileChange_added, 0, false,
                               0, reader.get(), writer.get(), nullptr);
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

}  // namespace

BENCHMARK(BM_ReadItemsOnly)->Arg(10000)->Arg(kMaxItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstQueued)->Arg(10000)->Arg(kMaxItems)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_BurstQueuedAndSettled)->Arg(kMaxItems)->Iterations(1)->Unit(benchmark::kMillisecond);
