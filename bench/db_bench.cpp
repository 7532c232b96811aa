// The configuration database on a few thousand objects: reads by key, whole
// sub-tree reads, changes recorded in a transaction, and full commits
// (canonize, verify, store to db.xml through the journal, apply).
#include "bench/BenchDBFolder.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "db/DBListener.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

const int kSets = 3000;

class Watcher : public DBListener {
public:
    const char* name() override { return "bench"; }
};

// One database for all benchmarks, in a private folder.
struct BenchDB {
    BenchDB() {
        folder = makeBenchDBFolder("zovra-db-bench", "tests/fixtures/db/schema.xml");
        helper.reset(new DefaultCfgStoreHelper(folder + "/db/db.xml"));
        db = DB::instance();
        db->registerListener("/config/backupSets", watcher, false);
        db->initPersistent(0x0006000002AF0002ULL, helper.get());
        std::unique_ptr<DBTransaction> tx = db->startTransaction("fill");
        DataSet sets(DataSet::LIST, "name");
        for (int i = 0; i < kSets; ++i) {
            DataSet set(DataSet::OBJ, "BackupSet");
            set.setAttribute("name", DataSet(("set" + std::to_string(i)).c_str()));
            set.setAttribute("enabled", DataSet("true"));
            sets.add(set);
        }
        db->set("/config/backupSets", sets, tx.get(), false, false);
        if (!db->commit(tx.get())) std::abort();
    }
    ~BenchDB() {
        delete DB::instance();
        FSUtils::rm(folder.c_str(), true, true);
    }

    std::string folder;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
    Watcher watcher;
    DB* db;
};

BenchDB& bench() {
    static BenchDB instance;
    return instance;
}

void BM_GetOneValueByKey(benchmark::State& state) {
    DB* db = bench().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db->get("/config/backupSets/set1500/enabled", nullptr, false, false));
}
BENCHMARK(BM_GetOneValueByKey);

void BM_GetWholeList(benchmark::State& state) {
    DB* db = bench().db;
    for (auto _ : state)
        benchmark::DoNotOptimize(db->get("/config/backupSets", nullptr, false, false));
}
BENCHMARK(BM_GetWholeList)->Unit(benchmark::kMillisecond);

void BM_SetInTransaction(benchmark::State& state) {
    DB* db = bench().db;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> tx(db->startTransaction("bench"));
        db->set("/config/agent/http/port", DataSet(8080), tx.get(), false, false);
        benchmark::DoNotOptimize(db->get("/config/agent/http/port", tx.get(), false, false));
    }
}
BENCHMARK(BM_SetInTransaction);

// One element changed: the listener on the list gets fresh copies in each
// phase and db.xml is rewritten whole, synced and renamed.
void BM_CommitOneElement(benchmark::State& state) {
    DB* db = bench().db;
    int n = 0;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("bench");
        DataSet set(DataSet::OBJ, "BackupSet");
        set.setAttribute("name", DataSet("set7"));
        set.setAttribute("enabled", DataSet(++n % 2 ? "false" : "true"));
        db->set("/config/backupSets/set7", set, tx.get(), false, false);
        if (!db->commit(tx.get())) state.SkipWithError("commit refused");
    }
}
BENCHMARK(BM_CommitOneElement)->Unit(benchmark::kMillisecond);

// A status change: no listener, nothing written to disk.
void BM_CommitStatus(benchmark::State& state) {
    DB* db = bench().db;
    int n = 0;
    for (auto _ : state) {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("bench");
        db->set("/status/counter", DataSet(++n), tx.get(), false, false);
        if (!db->commit(tx.get())) state.SkipWithError("commit refused");
    }
}
BENCHMARK(BM_CommitStatus);

}  // namespace
