// The backup quota calculation's walk of one share of 100,000 small files
// (the backup sets' selection, the counting and the progress reports)
// beside find's walk of the same tree printing each size. The quota walk
// should stay within about twice find's time.
#include "common/AuthZAccess.h"
#include "libcloudBackup/backup/BackupQuotaTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

const int kFiles = 100000;

// n files in 100 folders, made once; the registry of the background tasks
// lives on a database with the shipped schema, as the agent's does.
struct Tree {
    tasktest::TempDatabase database;
    TempDir temp;
    std::string root = temp / "Share";
    Tree() {
        ::mkdir(root.c_str(), 0755);
        for (int d = 0; d < 100; ++d) {
            const std::string dir = root + "/d" + std::to_string(d);
            ::mkdir(dir.c_str(), 0755);
            for (int f = 0; f < kFiles / 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << f;
        }
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

DataSet selection() {
    DataSet share(DataSet::OBJ, "DirEntry");
    share.setAttribute("name", DataSet("Share"));
    share.setAttribute("isIncluded", DataSet(true));
    DataSet children(DataSet::LIST, "name");
    children.add(share, -1, true);
    DataSet root(DataSet::OBJ, "DirEntry");
    root.setAttribute("name", DataSet("root"));
    root.setAttribute("isIncluded", DataSet(false));
    root.setAttribute("children", children);
    return root;
}

void BM_QuotaWalk(benchmark::State& state) {
    Tree& t = tree();
    AuthZAccess::instance()->setAuthzClientContext("root");
    ShareMap shares;
    shares["Share"] = ShareData{t.root, "vol"};
    long long counted = 0;
    for (auto _ : state) {
        CloudTransaction run(nullptr, shares, VolumeMap{{"vol", t.temp.path()}}, nullptr, false, selection(),
                             DataSet::NullDataSet, nullptr, nullptr, true, false, nullptr);
        BackupQuotaTask task(nullptr, nullptr);
        task.setRunning(true);
        task.calcQuota(&run, DataSet::NullDataSet, DataSet::NullDataSet);
        task.setRunning(false);
        counted = task.data().totalFiles;
    }
    if (counted != kFiles) state.SkipWithError("the walk missed files");
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_FindSizes(benchmark::State& state) {
    const std::string command = "find '" + tree().root + "' -printf '%s\\n' > /dev/null";
    for (auto _ : state)
        if (::system(command.c_str()) != 0) state.SkipWithError("find failed");
    state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_QuotaWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSizes)->UseRealTime()->Unit(benchmark::kMillisecond);
