// Event log: Log throughput from four threads into memory and into an
// attached WAL file; a burst of 2,000 entries from queued to stored rows,
// beside the bare SQLite insert of the same rows in one transaction
// (x_bare); and a paged query over 100,000 rows with and without a details
// filter.
#include "bench/BenchSourceDir.h"
#include "bench/Stopwatch.h"
#include "common/Dlog.h"
#include "db/Schema.h"
#include "libmodules/AsyncLogger.h"
#include "libmodules/LogQueryParams.h"
#include "libmodules/Logger.h"
#include "libmodules/LoggerAsyncInquirer.h"
#include "libmodules/Logger_SqliteHelper.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Parses the XML only on the first call and then installs the same Schema again on each call.
// Document and schema are never freed, so they outlive every logger made here. A file that does
// not load aborts the process.
void loadSchema() {
    static TiXmlDocument* document = nullptr;
    static Schema* schema = nullptr;
    if (!schema) {
        document = new TiXmlDocument((benchSourceDir() + "/res/schema.xml").c_str());
        if (!document->LoadFile()) std::abort();
        schema = new Schema(document->RootElement());
    }
    Schema::setInstance(schema);
}

// In a folder of the run's own, removed when the benchmark ends.
std::string scratchFile(const char* name) {
    // One folder for the whole process, so the same name gives the same path each time. The
    // library may call a benchmark function more than once, and a later call then finds the rows
    // of the earlier one in its file.
    static TempDir folder;
    return folder / name;
}

// A logger whose entries go to memory, or to a WAL file attached as db_0.
std::unique_ptr<Logger> makeLogger(const std::string& file) {
    gDLevel = DLOG_ERROR;
    loadSchema();
    // With cache=shared, connections of one process that open the same memory name share one
    // database. The counter gives each logger a name, and so a database, of its own.
    static int counter = 0;
    std::unique_ptr<Logger> logger(
        new Logger(LOG_SOURCE_AGENT, nullptr,
                   "file:logger_bench_" + std::to_string(++counter) + "?mode=memory&cache=shared"));
    logger->InitDB();
    if (!file.empty()) {
        // Held from ending the old statements until the new ones are ready, so that nobody who
        // takes this lock meets the logger halfway between its two databases. The order matters
        // too: db_0 must be attached before tables are made in it, and the tables must exist
        // before statements on them are prepared.
        sqlite3_mutex_enter(logger->getLogDBLock());
        logger->getAsyncLogger()->TermStatements();
        Logger_SqliteHelper helper("Logger", logger->getConnection(), "db_0", file);
        if (helper.attach_and_set_pragmas() != 0) std::abort();
        logger->createTables("db_0.");
        logger->getAsyncLogger()->InitStatements("db_0.");
        sqlite3_mutex_leave(logger->getLogDBLock());
    }
    return logger;
}

// Returns as soon as the queue holds the given number or fewer, so 0 waits until it is empty.
void waitBelow(AsyncLogger* writer, size_t queued) {
    while (writer->queued() > queued) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

Logger* gLogger = nullptr;

void BM_LogFourThreads(benchmark::State& state) {
    // Static because each of the four threads runs this function and all must reach the one logger
    // that thread 0 makes.
    static std::unique_ptr<Logger> owner;
    if (state.thread_index() == 0)
        owner = makeLogger(state.range(0) ? scratchFile("wal.db") : std::string());
    // The other threads start once the logger exists.
    while (!owner) std::this_thread::yield();
    gLogger = owner.get();
    long n = 0;
    for (auto _ : state) {
        gLogger->Log(50000, "bench", "");
        // Keep below the queue's limit, so every entry is stored and counted.
        if (++n % 1000 == 0) waitBelow(gLogger->getAsyncLogger(), 2000);
    }
    state.SetItemsProcessed(state.iterations());
    // The end of the measured loop is a barrier for all threads, so none is still logging when
    // thread 0 drains the queue and destroys the logger. The reset also leaves the pointer null,
    // which makes the threads of a later call wait for their new logger.
    if (state.thread_index() == 0) {
        waitBelow(gLogger->getAsyncLogger(), 0);
        owner.reset();
    }
}
BENCHMARK(BM_LogFourThreads)->Arg(0)->Arg(1)->ArgName("wal")->Threads(4)->UseRealTime();

// Committed rows of the logger's table, read on its own connection under the
// log-database lock, which the writer holds for a whole transaction.
long long storedRows(Logger* logger, const std::string& prefix) {
    sqlite3_mutex_enter(logger->getLogDBLock());
    sqlite3_stmt* query = nullptr;
    // For an AUTOINCREMENT table, sqlite_sequence holds the highest id given out. That equals the
    // row count while nothing is deleted, and reading it costs the same however large the table
    // grows.
    sqlite3_prepare_v2(logger->getConnection(),
                       ("SELECT seq FROM " + prefix + "sqlite_sequence WHERE name = 'logs'").c_str(), -1,
                       &query, nullptr);
    // Before the first insert the table has no entry there, which counts as 0 rows.
    long long rows = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : 0;
    sqlite3_finalize(query);
    sqlite3_mutex_leave(logger->getLogDBLock());
    return rows;
}

// The same rows straight into a table of the same shape, one transaction.
double bareBurstSeconds(const std::string& file, int entries) {
    sqlite3* db = nullptr;
    // Without a file name this is a private memory database, gone at close. A named file keeps its
    // rows between calls, hence the IF NOT EXISTS below.
    sqlite3_open(file.empty() ? ":memory:" : file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE IF NOT EXISTS logs "
                 "(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, code INTEGER, username TEXT, "
                 "details TEXT, source TEXT, source_type TEXT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO logs (time,code,username,details,source,source_type) VALUES "
                       "(?1,?2,?3,?4,?5,?6);",
                       -1, &insert, nullptr);
    // Only the span from BEGIN to COMMIT is timed; opening, creating the table, preparing and
    // closing stay outside.
    const double seconds = secondsOf([&] {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = 0; i < entries; ++i) {
            sqlite3_bind_int64(insert, 1, time(nullptr));
            sqlite3_bind_int(insert, 2, 50000);
            sqlite3_bind_text(insert, 3, "bench", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, "", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, "", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, "agent", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            // A stepped statement must be reset before it can take new bindings.
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return seconds;
}

void BM_BurstStored(benchmark::State& state) {
    const int kEntries = 2000;
    const bool wal = state.range(0) != 0;
    std::unique_ptr<Logger> logger = makeLogger(wal ? scratchFile("burst.db") : std::string());
    const std::string prefix = wal ? "db_0." : "";
    double ours = 0, bare = 0;
    for (auto _ : state) {
        // Rows may be left from earlier iterations, so the wait is for a difference: with 4000
        // rows before, it ends at 6000.
        const long long before = storedRows(logger.get(), prefix);
        const double seconds = secondsOf([&] {
            for (int i = 0; i < kEntries; ++i) logger->Log(50000, "bench", "");
            while (storedRows(logger.get(), prefix) < before + kEntries)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        // Reports only the logger's own burst, so the bare insert that follows in the same
        // iteration does not count as benchmark time.
        state.SetIterationTime(seconds);
        ours += seconds;
        bare += bareBurstSeconds(wal ? scratchFile("bare.db") : std::string(), kEntries);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    state.counters["bare_per_s"] = kEntries * static_cast<double>(state.iterations()) / bare;
    // Both sums cover the same iterations, so 3 s against 1.5 s gives 2: the logger took twice as
    // long as the bare insert.
    state.counters["x_bare"] = ours / bare;
    state.counters["load"] = loadAverage();
}
BENCHMARK(BM_BurstStored)->Arg(0)->Arg(1)->ArgName("wal")->UseManualTime();

void BM_PagedQuery(benchmark::State& state) {
    const std::string file = scratchFile("query.db");
    std::unique_ptr<Logger> logger = makeLogger(file);
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO logs (time, code, details) VALUES (?1, 20007, ?2)", -1,
                           &insert, nullptr);
        // Rows lie one second apart going back from now. 100,000 seconds are about 28 hours, well
        // inside the 10 days the query asks for.
        const long long now = static_cast<long long>(time(nullptr));
        for (int i = 0; i < 100000; ++i) {
            std::string details = "backupFileStatus:new snapshot:s filename:file" +
                                  std::to_string(i) + " resultCode:success";
            sqlite3_bind_int64(insert, 1, now - i);
            // SQLite takes its own copy, because the string ends with this pass of the loop while
            // the binding survives the reset.
            sqlite3_bind_text(insert, 2, details.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        // Finalized first, since sqlite3_close refuses a connection that still has open
        // statements.
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    LoggerAsyncInquirer inquirer(logger.get(), "db_0", file);
    LogQueryParams params;
    params.countLimit = 50;
    params.startFrom = 500;
    params.maxAgeInDays = 10;
    if (state.range(0)) {
        params.detailsField = "filename";
        params.detailsVal = "file9";
    }
    for (auto _ : state) benchmark::DoNotOptimize(inquirer.Query(params));
}
BENCHMARK(BM_PagedQuery)->Arg(0)->Arg(1)->ArgName("filtered")->Unit(benchmark::kMillisecond);

}  // namespace
