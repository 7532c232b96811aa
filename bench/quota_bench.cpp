// The backup quota calculation's walk of one share of 100,000 small files
// (the backup sets' selection, the counting and the progress reports)
// beside find's walk of the same tree printing each size, in turn in every
// iteration so that both see the same load; x_find is the ratio (direction:
// within 1.5x).
#include "bench/Stopwatch.h"
#include "common/AuthZAccess.h"
#include "libcloudBackup/backup/BackupQuotaTask.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "tests/libagent/TaskSchemaSupport.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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
        // Open to an unprivileged client too.
        ::chmod(temp.path().c_str(), 0755);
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

// One quota walk; the number of files it counted.
long long quotaWalk(const std::string& root, const std::string& volume) {
    ShareMap shares;
    shares["Share"] = ShareData{root, "vol"};
    CloudTransaction run(nullptr, TransactionShares{shares, VolumeMap{{"vol", volume}}, nullptr, false},
                         SelectionTrees{selection(), DataSet::NullDataSet}, nullptr, nullptr, true, false, nullptr);
    BackupQuotaTask task(nullptr, nullptr);
    task.setRunning(true);
    task.calcQuota(&run, DataSet::NullDataSet, DataSet::NullDataSet);
    task.setRunning(false);
    return task.data().totalFiles;
}

// The client context of each case of BM_QuotaWalkBesideFind.
const char* const kClients[] = {"", "root", "nobody"};

// Arg: 0 walks with no client context (the agent's default: no access
// check), 1 with the client context "root" (an access check per entry), 2
// with an unprivileged client (the check takes on its identity).
void BM_QuotaWalkBesideFind(benchmark::State& state) {
    Tree& t = tree();
    const int client = static_cast<int>(state.range(0));
    AuthZAccess::instance()->setAuthzClientContext(kClients[client]);
    const std::string command = "find '" + t.root + "' -printf '%s\\n' > /dev/null";
    long long counted = 0;
    std::string failure;
    const std::function<void()> runs[2] = {
        [&] { counted = quotaWalk(t.root, t.temp.path()); },
        [&] {
            if (::system(command.c_str()) != 0) failure = "find failed";
        },
    };
    const double loadBefore = loadAverage();
    double seconds[2] = {0, 0};
    int turn = 0;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            const int which = (turn + i) % 2;
            seconds[which] += secondsOf(runs[which]);
        }
        ++turn;
        if (counted != kFiles) failure = "the walk missed files";
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    const double count = static_cast<double>(state.iterations());
    state.counters["walk_s"] = seconds[0] / count;
    state.counters["find_s"] = seconds[1] / count;
    state.counters["x_find"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0;
    state.counters["load"] = (loadBefore + loadAverage()) / 2;
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.SetLabel(client == 0 ? "no client context" : std::string("checked as ") + kClients[client]);
    AuthZAccess::instance()->setAuthzClientContext("");
}

}  // namespace

BENCHMARK(BM_QuotaWalkBesideFind)->DenseRange(0, 2)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
