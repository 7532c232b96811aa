// The sync cache's NOCASE collation beside memcmp, and 100,000 file rows
// stored through the writer's InsertFilesDB in transactions of FILES_LIMIT
// beside the sqlite3 command-line tool inserting the same rows into the
// same schema with SQLite's built-in NOCASE.
#include "common/FSUtils.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kRows = 100000;

struct Pair {
    std::string a, b;
};

// Names that differ late, as sibling files do.
std::vector<Pair> pairsOf(const std::string& stem) {
    std::vector<Pair> pairs;
    for (int i = 0; i < 1000; ++i)
        pairs.push_back({stem + std::to_string(i) + ".txt", stem + std::to_string(i + 1) + ".TXT"});
    return pairs;
}

const std::vector<Pair>& samples(int kind) {
    static const std::vector<Pair> ascii = pairsOf("Quarterly report draft ");
    static const std::vector<Pair> accented = pairsOf("R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr M\xc3\xbcller ");
    static const std::vector<Pair> invalid = pairsOf("Latin-1 r\xe9sum\xe9 ");
    return kind == 0 ? ascii : kind == 1 ? accented : invalid;
}

void BM_NoCase(benchmark::State& state) {
    const auto& pairs = samples(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        benchmark::DoNotOptimize(SyncCacheBase::macNoCaseCollatingFunc(
            nullptr, static_cast<int>(p.a.size()), p.a.data(), static_cast<int>(p.b.size()), p.b.data()));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "ascii" : state.range(0) == 1 ? "accented" : "invalid utf-8");
}
BENCHMARK(BM_NoCase)->Arg(0)->Arg(1)->Arg(2);

void BM_Memcmp(benchmark::State& state) {
    const auto& pairs = samples(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = pairs[i++ % pairs.size()];
        benchmark::DoNotOptimize(memcmp(p.a.data(), p.b.data(), std::min(p.a.size(), p.b.size())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Memcmp)->Arg(0)->Arg(1)->Arg(2);

struct Folder {
    Folder() {
        char pattern[] = "/tmp/zovra-synccache-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() { FSUtils::rm(path.c_str(), true, true); }
    std::string path;
};

std::string pathOf(int i) { return "Projects/dir" + std::to_string(i / 1000); }
std::string nameOf(int i) { return "file" + std::to_string(i) + ".txt"; }
const char* const kAttr = "Size=1024\nWriteTime=1700000000\nType=file\n";

void BM_InsertFilesDB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>();
        SyncCacheInfo info(folder->path, nullptr);
        auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
        const std::string uuid = info.getDeviceUuid();
        state.ResumeTiming();
        for (int i = 0; i < kRows; ++i) {
            if (i % SyncCacheWriter::FILES_LIMIT == 0) writer->beginTransaction();
            SqliteStatement& insert = writer->getStmtFromMap(WriterStmt::InsertFilesDB);
            insert.bind(1, 1LL).bind(2, uuid).bind(3, static_cast<long long>(i + 1)).bind(4, uuid);
            insert.bind(5, static_cast<long long>(i + 1)).bind(6, pathOf(i)).bind(7, nameOf(i));
            insert.bind(8, static_cast<long long>(i + 1)).bindBlob(9, nullptr, 0).bind(10, std::string(kAttr));
            insert.bind(11, std::string("false")).bind(12, 1700000000LL).bind(13, 0);
            insert.bind(14, std::string("0")).run();
            insert.reset();
            if (i % SyncCacheWriter::FILES_LIMIT == SyncCacheWriter::FILES_LIMIT - 1) writer->commitTransaction(false);
        }
        // Closing checkpoints the log, as the tool's exit does.
        writer.reset();
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertFilesDB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The schema of a cache our writer made, for the command-line tool.
std::string schemaText() {
    Folder folder;
    {
        SyncCacheInfo info(folder.path, nullptr);
        SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    }
    std::string text;
    FILE* out = popen(("sqlite3 '" + folder.path + "/CloudSync.db' .schema").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (out && (n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
    if (out) pclose(out);
    return text;
}

void BM_Sqlite3CliInsert(benchmark::State& state) {
    const std::string schema = schemaText();
    Folder scripts;
    const std::string script = scripts.path + "/insert.sql";
    {
        std::ofstream sql(script);
        sql << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA recursive_triggers='ON';\n";
        for (int i = 0; i < kRows; ++i) {
            if (i % 1000 == 0) sql << "BEGIN;\n";
            sql << "INSERT OR REPLACE INTO files(folder_id, guid_device, guid_version, gvsn_device, gvsn_version, "
                   "path, name, inode, fs_id, attr, deleted, modified_date, synced, md5) VALUES(1, 'dev', "
                << i + 1 << ", 'dev', " << i + 1 << ", '" << pathOf(i) << "', '" << nameOf(i) << "', " << i + 1
                << ", x'', 'Size=1024\nWriteTime=1700000000\nType=file\n', 'false', 1700000000, 0, '0');\n";
            if (i % 1000 == 999) sql << "COMMIT;\n";
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<Folder>();
        const std::string db = folder->path + "/CloudSync.db";
        FILE* create = popen(("sqlite3 '" + db + "' > /dev/null").c_str(), "w");
        if (create) {
            fputs(schema.c_str(), create);
            pclose(create);
        }
        state.ResumeTiming();
        if (std::system(("sqlite3 '" + db + "' < '" + script + "' > /dev/null").c_str()) != 0)
            state.SkipWithError("sqlite3 failed");
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3CliInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
