// The status report over the shipped schema with a few thousand configured
// objects: a full build each iteration (the clock moved on a second, so the
// kept report is never reused) beside a plain read of /config, and the
// answers served from the kept report within one second.
#include "agent/PortalStatus.h"
#include "agent/reports/ModulePlaceholders.h"
#include "agent/reports/StatusReport.h"
#include "bench/BenchDBFolder.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "tests/support/FakeClock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

const int kCommands = 3000;

struct BenchReport {
    BenchReport() {
        folder = makeBenchDBFolder("zovra-statusreport-bench", "res/schema.xml");
        helper.reset(new DefaultCfgStoreHelper(folder + "/db/db.xml"));
        db = DB::instance();
        registerModulePlaceholders(*db);
        StatusReportInit(nullptr);
        db->initPersistent(0x0006000002AF0002ULL, helper.get());
        std::unique_ptr<DBTransaction> tx = db->startTransaction("fill");
        DataSet commands(DataSet::LIST);
        for (int i = 0; i < kCommands; ++i) commands.add(DataSet(("echo command " + std::to_string(i)).c_str()));
        db->set("/config/template/cliCommands/cliCommands", commands, tx.get(), false, false);
        if (!db->commit(tx.get())) std::abort();
        report = CStatusReport::instance();
    }
    ~BenchReport() {
        CStatusReport::terminate();
        PortalStatus::terminate();
        delete DB::instance();
        FSUtils::rm(folder.c_str(), true, true);
    }

    std::string folder;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
    DB* db;
    CStatusReport* report;
};

BenchReport& bench() {
    static BenchReport instance;
    return instance;
}

void BM_GetConfig(benchmark::State& state) {
    DB* db = bench().db;
    for (auto _ : state) benchmark::DoNotOptimize(db->get("/config", nullptr, true, false));
}
BENCHMARK(BM_GetConfig)->Unit(benchmark::kMicrosecond);

void BM_BuildReport(benchmark::State& state) {
    CStatusReport* report = bench().report;
    FakeClock clock;
    for (auto _ : state) {
        clock.advance(1);
        benchmark::DoNotOptimize(report->BuildStatusReport());
    }
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMicrosecond);

void BM_CachedReport(benchmark::State& state) {
    CStatusReport* report = bench().report;
    FakeClock clock;
    report->BuildStatusReport();
    for (auto _ : state) benchmark::DoNotOptimize(report->BuildStatusReport());
}
BENCHMARK(BM_CachedReport);

}  // namespace

BENCHMARK_MAIN();
