// One volume's cloud cache at a million cloud rows: filling it in
// transactions and indexing it, the full listing in tree order beside the
// sqlite3 command-line tool scanning a copy of the same table, the changed
// local rows after 1 % changed, the deletion passes over 100,000 rows the
// scan no longer found (first and last passes side by side, to show whether
// a pass costs the same late as early), and the recursive delete of a
// 100,000-row folder. The benchmarks run in order on one cache.
#include "bench/BenchDBFolder.h"
#include "common/FSUtils.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const int kRows = 1000000;
const int kFilesPerFolder = 100;
const int kBigFolderRows = 100000;  // the first rows, all below "big"
const int kTransactionRows = 10000;
const int kFileType = 1;
const char kAttributes[] = "Size=4096\nWriteTime=1700000000\nType=file\n";

// Rows of folder "big/dN" first, then "data/gM/dN", a hundred files each.
std::string folderOf(int row) {
    const int folder = row / kFilesPerFolder;
    if (row < kBigFolderRows) return "big/d" + std::to_string(folder);
    return "data/g" + std::to_string(folder / 100) + "/d" + std::to_string(folder);
}
std::string nameOf(int row) { return "file" + std::to_string(row) + ".txt"; }
std::string md5Of(int row, bool changed = false) {
    return (changed ? "changed-" : "md5-") + std::to_string(row);
}

struct Bench {
    Bench() : folder(makeBenchDBFolder("zovra-cloudcache-bench", "res/schema.xml")) {}
    ~Bench() {
        cache.reset();
        FSUtils::rm(folder.c_str(), true, true);
    }
    std::string folder;
    std::unique_ptr<CloudCacheDB> cache;
};

Bench& bench() {
    static Bench b;
    return b;
}

CloudCacheDB& cache() {
    Bench& b = bench();
    if (!b.cache) throw std::runtime_error("BM_InsertCloudRows must run first");
    return *b.cache;
}

// Local rows of every cloud row, every step-th left out, every
// changedEvery-th with another checksum.
void fillLocalRows(int leftOutEvery, int changedEvery) {
    CloudCacheDB& c = cache();
    c.createLocalFilesTable();
    c.createIndexes(false);
    for (int row = 0; row < kRows; ++row) {
        if (row % kTransactionRows == 0) c.beginTransaction();
        if (leftOutEvery == 0 || row % leftOutEvery != 0)
            c.insertFileLocalData(folderOf(row) + "/" + nameOf(row), kFileType, kAttributes,
                                  md5Of(row, changedEvery && row % changedEvery == 0), row);
        if (row % kTransactionRows == kTransactionRows - 1) c.commitTransaction();
    }
}

void BM_InsertCloudRows(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        b.cache.reset();
        state.PauseTiming();
        std::filesystem::remove(b.folder + "/db/cloudCache.db");
        state.ResumeTiming();
        b.cache = std::make_unique<CloudCacheDB>(b.folder + "/db", "cloudCache.db", false);
        for (int row = 0; row < kRows; ++row) {
            if (row % kTransactionRows == 0) b.cache->beginTransaction();
            b.cache->insertFileCloudData(folderOf(row), nameOf(row), kFileType, kAttributes, md5Of(row), row);
            if (row % kTransactionRows == kTransactionRows - 1) b.cache->commitTransaction();
        }
        b.cache->createIndexes(true);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertCloudRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ListTreeOrder(benchmark::State& state) {
    long long rows = 0;
    for (auto _ : state) {
        std::unique_ptr<CloudCacheIterator> it = cache().list("", true);
        while (it->nextImpl()) {
            benchmark::DoNotOptimize(it->getCloudFile());
            ++rows;
        }
    }
    if (rows != state.iterations() * static_cast<long long>(kRows)) state.SkipWithError("rows missing");
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListTreeOrder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The tool reads a copy without our collation, so the copy loses the index
// that names it; the scan needs none.
void BM_SqliteShellFullScan(benchmark::State& state) {
    Bench& b = bench();
    cache().walCheckpoint();
    const std::string copy = b.folder + "/shell-copy.db";
    std::filesystem::copy_file(b.folder + "/db/cloudCache.db", copy,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string drop = "sqlite3 '" + copy + "' 'DROP INDEX IF EXISTS cloudfileuniqueCollate;'";
    if (std::system(drop.c_str()) != 0) {
        state.SkipWithError("sqlite3 could not prepare the copy");
        return;
    }
    const std::string scan =
        "sqlite3 '" + copy + "' 'SELECT path,filename,fileattr,md5,filesize FROM cloudfiles;' >/dev/null";
    for (auto _ : state) {
        if (std::system(scan.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    std::filesystem::remove(copy);
}
BENCHMARK(BM_SqliteShellFullScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The scan found 1 % changed: pages of changed rows until none is left, each
// row taken over into the cloud table as the upload would.
void BM_ListUpdatedAfterOnePercentChanged(benchmark::State& state) {
    long long rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fillLocalRows(0, 100);
        state.ResumeTiming();
        CloudCacheDB& c = cache();
        for (;;) {
            std::vector<std::pair<std::string, std::string>> page;
            std::unique_ptr<CloudCacheIterator> it = c.listUpdatedFile();
            while (it->nextImpl()) {
                CloudFile* file = it->getCloudFile();
                page.emplace_back(file->mPath, file->mName);
            }
            it.reset();
            if (page.empty()) break;
            c.beginTransaction();
            for (const auto& entry : page) c.updateFileCloudData(entry.first, entry.second);
            c.commitTransaction();
            rows += static_cast<long long>(page.size());
        }
    }
    if (rows != state.iterations() * (kRows / 100)) state.SkipWithError("changed rows missing");
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_ListUpdatedAfterOnePercentChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 100,000 cloud rows (every tenth) have no local row: passes of 1000 until
// none is left. The counters give the first and the last ten passes' time.
void BM_DeletionPasses(benchmark::State& state) {
    long long rows = 0;
    double firstMs = 0;
    double lastMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fillLocalRows(10, 0);
        state.ResumeTiming();
        CloudCacheDB& c = cache();
        std::vector<double> passMs;
        for (;;) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::pair<std::string, std::string>> page;
            std::string path, name;
            long long size = 0;
            c.deleteRemovedFiles();
            while (c.getNextDeletedFile(path, name, size)) page.emplace_back(path, name);
            if (page.empty()) break;
            c.beginTransaction();
            for (const auto& entry : page) c.deleteFile(entry.first, entry.second);
            c.commitTransaction();
            rows += static_cast<long long>(page.size());
            passMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        for (size_t i = 0; i < passMs.size(); ++i) {
            if (i < 10) firstMs += passMs[i];
            if (i + 10 >= passMs.size()) lastMs += passMs[i];
        }
    }
    if (rows != state.iterations() * (kRows / 10)) state.SkipWithError("deleted rows missing");
    state.SetItemsProcessed(rows);
    state.counters["first10PassesMs"] = firstMs;
    state.counters["last10PassesMs"] = lastMs;
}
BENCHMARK(BM_DeletionPasses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RecursiveDeleteOfBigFolder(benchmark::State& state) {
    for (auto _ : state) cache().deleteFileRecursive("", "big");
    std::unique_ptr<CloudCacheIterator> left = cache().list("big", true);
    if (left->nextImpl()) state.SkipWithError("rows of big left");
    state.SetItemsProcessed(state.iterations() * (kBigFolderRows - kBigFolderRows / 10));
}
BENCHMARK(BM_RecursiveDeleteOfBigFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
