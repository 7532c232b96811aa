// The sync engine's full scan on its own scan thread: 100,000 files in 10
// synced folders of 100 directories of 100 files, scanned into a fresh sync
// cache, then scanned again unchanged; beside find's walk of the same tree
// with the identity, size and time of each file (what a scan needs of the
// disk at least). Files per second compare the engine's cost per file with
// the bare walk's on the same machine in the same run.
// Each scan case also prints x_find: its wall time over find's walk timed
// right after it, so that the ratio holds on a loaded machine.
// ZOVRA_BENCH_SCALE=n divides the directories (and so the files) by n.
#include "bench/RandomTree.h"
#include "bench/Stopwatch.h"
#include "db/DefaultCfgStoreHelper.h"
#include "libagent/ConsumersManager.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/Logger.h"
#include "tests/libcloudBackup/CloudSyncTestEngine.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

const int kFolders = 10;
const int kDirs = std::max(1, 100 / bench_tree::scale());
const int kFiles = 100;
const int kItems = kFolders * kDirs * kFiles;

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

const std::string& findCommand() {
    static const std::string command = "find '" + tree().root + "' -printf '%i %s %T@\\n' > /dev/null";
    return command;
}

void scanCase(benchmark::State& state, bool rescan) {
    tree();
    double ours = 0, find = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto run = std::make_unique<Engine>();
        if (!run->ready()) state.SkipWithError("engine not ready");
        if (rescan) run->scan();
        const long long before = run->engine->getFullScanId();
        state.ResumeTiming();
        ours += secondsOf([&] { run->scan(); });
        state.PauseTiming();
        find += secondsOf([&] {
            if (::system(findCommand().c_str()) != 0) state.SkipWithError("find failed");
        });
        if (run->engine->getFullScanId() != before + 1) state.SkipWithError("scan did not complete");
        run.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    if (find > 0) state.counters["x_find"] = ours / find;
}

void BM_EngineFullScanFresh(benchmark::State& state) { scanCase(state, false); }
void BM_EngineFullScanUnchanged(benchmark::State& state) { scanCase(state, true); }

void BM_FindPrintf(benchmark::State& state) {
    for (auto _ : state)
        if (::system(findCommand().c_str()) != 0) state.SkipWithError("find failed");
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(BM_FindPrintf)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFullScanFresh)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFullScanUnchanged)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
