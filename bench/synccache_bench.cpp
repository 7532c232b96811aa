// The sync cache's NOCASE collation beside memcmp, and 100,000 file rows
// stored through the writer's InsertFilesDB in transactions of FILES_LIMIT
// beside the sqlite3 command-line tool inserting the same rows into the
// same schema with SQLite's built-in NOCASE.
// The reader on a 1,000,000-row cache of 100 folders: single-row lookups,
// a 10,000-child walk, a 100,000-row sub-tree count, the changes in pages of
// 1,000 and the download queue at two offsets, each beside the sqlite3 tool
// running the same SELECTs on a copy of the file (all names are ASCII, so
// the tool's built-in NOCASE orders as ours).
// The writer's row operations: 100,000 new files and 100,000 unchanged
// re-records through insertFileToLocalSync, folder moves of 10,000 and
// 100,000 descendants beside the same two UPDATEs cutting by length(),
// a 10,000-row deleteFolder, and the batched identity reset and folder
// removal over 100,000 rows.
// An upload's two status marks per file, beside the first one alone.
// The scan table comparing 100,000 scanned items with their rows (inserts,
// the join and the iteration) with none and with 1% changed; the removal of
// a 100,000-row folder through deleteFolderFromSync; knowledge texts of
// 100,000 exception ranges built and parsed.
#include "common/FSUtils.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Two loops commit only on the last row of a full batch, so this has to stay a multiple of 1,000
// for the tool's script and of FILES_LIMIT for BM_InsertFilesDB; a remainder would leave the final
// transaction open. ReaderCache has a larger constant of the same name, which hides this one
// inside that class.
const int kRows = 100000;

struct Pair {
    std::string a, b;
};

// Names that differ late, as sibling files do.
std::vector<Pair> pairsOf(const std::string& stem) {
    // For i = 7 the pair ends in "7.txt" and "8.TXT", for i = 9 in "9.txt" and "10.TXT". The
    // numbers differ before the extension begins, so no pair is equal even when letter case is
    // ignored.
    std::vector<Pair> pairs;
    for (int i = 0; i < 1000; ++i)
        pairs.push_back({stem + std::to_string(i) + ".txt", stem + std::to_string(i + 1) + ".TXT"});
    return pairs;
}

// The three lists are built on the first call, which the benchmarks make before their timed loop.
// A kind other than 0 or 1 selects the invalid list.
const std::vector<Pair>& samples(int kind) {
    static const std::vector<Pair> ascii = pairsOf("Quarterly report draft ");
    // A hex escape swallows every hex digit after it, so the letter that follows each one here
    // must not be a to f, or the literal would have to be split.
    static const std::vector<Pair> accented = pairsOf("R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr M\xc3\xbcller ");
    // In UTF-8 the byte 0xe9 announces two continuation bytes, but an "s" or a space follows, so
    // each of these names holds broken sequences.
    static const std::vector<Pair> invalid = pairsOf("Latin-1 r\xe9sum\xe9 ");
    return kind == 0 ? ascii : kind == 1 ? accented : invalid;
}

void BM_NoCase(benchmark::State& state) {
    const auto& pairs = samples(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps at 1,000, so the same pairs come round again however many iterations the
        // library chooses.
        const Pair& p = pairs[i++ % pairs.size()];
        // The arguments have the shape of an SQLite collation callback: a user pointer, then a
        // byte length and a pointer for each side. DoNotOptimize keeps the compiler from dropping
        // a call whose result is not used.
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
        // The shorter length is the bound because the two sizes can differ, as for 9 and 10, and
        // memcmp must not read past the shorter name. No case is folded and length is not ranked,
        // so this is a floor for the collation and not a replacement.
        benchmark::DoNotOptimize(memcmp(p.a.data(), p.b.data(), std::min(p.a.size(), p.b.size())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Memcmp)->Arg(0)->Arg(1)->Arg(2);

// Owns a temporary directory from construction to destruction. It must not be copied, since both
// copies would remove the same path. Whatever keeps files open in it should be declared after it,
// so that it is destroyed first.
struct Folder {
    Folder() {
        // mkdtemp writes the unique suffix over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zovra-synccache-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Folder() { FSUtils::rm(path.c_str(), true, true); }
    std::string path;
};

// Row 12345 becomes "Projects/dir12" and "file12345.txt": 1,000 files in each directory, 100
// directories for kRows rows.
std::string pathOf(int i) { return "Projects/dir" + std::to_string(i / 1000); }
std::string nameOf(int i) { return "file" + std::to_string(i) + ".txt"; }
// The tool's script spells the same text out by hand, so a change here has to be made there too
// for the rows to stay alike.
const char* const kAttr = "Size=1024\nWriteTime=1700000000\nType=file\n";

void BM_InsertFilesDB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that the directory can be removed while the timer is paused; a plain
        // local would be removed at the end of the scope, after timing has resumed.
        auto folder = std::make_unique<Folder>();
        SyncCacheInfo info(folder->path, nullptr);
        auto writer = SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
        const std::string uuid = info.getDeviceUuid();
        state.ResumeTiming();
        for (int i = 0; i < kRows; ++i) {
            if (i % SyncCacheWriter::FILES_LIMIT == 0) writer->beginTransaction();
            // The statement is fetched anew for each row, so the cost of the map lookup is part of
            // the result.
            SqliteStatement& insert = writer->getStmtFromMap(WriterStmt::InsertFilesDB);
            // The fourteen values come in the order of the column list in the tool's script. GUID
            // and GVSN get the same pair, this device's id and i + 1, which makes each row's GUID
            // distinct and keeps one row from replacing another.
            insert.bind(1, 1LL).bind(2, uuid).bind(3, static_cast<long long>(i + 1)).bind(4, uuid);
            insert.bind(5, static_cast<long long>(i + 1)).bind(6, pathOf(i)).bind(7, nameOf(i));
            insert.bind(8, static_cast<long long>(i + 1)).bindBlob(9, nullptr, 0).bind(10, std::string(kAttr));
            insert.bind(11, std::string("false")).bind(12, 1700000000LL).bind(13, 0);
            insert.bind(14, std::string("0")).run();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the next row depends on this.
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
    // Asking a real cache for its schema keeps the tool's tables and indexes equal to the writer's
    // without a second copy of the SQL here.
    Folder folder;
    {
        // The returned writer is a temporary, so it is gone at the end of its statement and info
        // at the end of the block, both before the tool opens the file.
        SyncCacheInfo info(folder.path, nullptr);
        SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false);
    }
    std::string text;
    // If the tool cannot run, the text stays empty and the caller goes on; the failure then shows
    // as the non-zero exit status of its timed command.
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
        // The block closes the stream, which flushes the script to disk before any iteration reads
        // it. The script is written once and serves all iterations.
        std::ofstream sql(script);
        // synchronous and recursive_triggers last only as long as a connection, so they must be
        // set in the script that does the inserts; setting them while the schema is loaded would
        // have no effect here.
        sql << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA recursive_triggers='ON';\n";
        for (int i = 0; i < kRows; ++i) {
            if (i % 1000 == 0) sql << "BEGIN;\n";
            // The line breaks inside the attr text are real ones within an SQL string, so one
            // INSERT spans several lines of the script.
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
        // The schema goes in through the tool's standard input, and pclose waits for it to exit,
        // so the tables are in place before the timer resumes.
        FILE* create = popen(("sqlite3 '" + db + "' > /dev/null").c_str(), "w");
        if (create) {
            fputs(schema.c_str(), create);
            pclose(create);
        }
        state.ResumeTiming();
        // The measured time covers starting a shell and the tool, parsing the text of every
        // INSERT, and closing the database. The benchmark through the writer has no process start
        // and reuses a prepared statement.
        if (std::system(("sqlite3 '" + db + "' < '" + script + "' > /dev/null").c_str()) != 0)
            state.SkipWithError("sqlite3 failed");
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3CliInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reader's cache, made once for all its benchmarks. Folder 1 holds the
// sub-tree "tree" (100 paths of 1,000 files) and the 10,000 children of
// "flat"; folders 2 to 100 hold about 9,000 rows each in paths of 100.
// Every other row is pending; GVSNs are this device's, in row order. The
// queue holds 100,001 entries.
class ReaderCache {
public:
    // These sizes shape the fill, the checks in the reader benchmarks and the tool's scripts
    // together. Row numbers run from 0: the tree rows first, then the flat ones from 100,000, then
    // the other folders from 110,000.
    static constexpr long long kRows = 1000000;
    static constexpr long long kTreeRows = 100000;
    static constexpr long long kFlatRows = 10000;
    // One entry more than the largest offset and the largest in-flight set used below, so that
    // exactly one entry is left at 100,000.
    static constexpr long long kQueueRows = 100001;
    // Rows of each of folders 2 to 100 (the last one a few less).
    static constexpr long long kRowsPerOtherFolder = (kRows - kTreeRows - kFlatRows + 98) / 99;

    // The cache is built on the first call and kept until the program exits. Benchmarks call this
    // before their timed loop, so the long fill is not measured, and a run that selects none of
    // them does not pay for it.
    static ReaderCache& get() {
        static ReaderCache cache;
        return cache;
    }
    SyncCacheReader& reader() { return *mReader; }
    const std::string& uuid() const { return mUuid; }
    const std::string& copy() const { return mCopy; }

private:
    ReaderCache() : mInfo(mFolder.path, nullptr) {
        auto writer = SyncCacheWriter::createSyncCacheWriter(&mInfo, false, -1, false);
        // The id is read before the fill because it is stored as the GVSN device of the rows, and
        // the upload queries ask for changes of that device.
        mUuid = mInfo.getDeviceUuid();
        // The fill's index pages stay in memory; rows come in index order.
        SqliteStatement::execute(writer->db(), "PRAGMA cache_size = -300000; BEGIN;");
        // For row i the GUID is ('dev', i + 1) and the inode i + 1. Row 5 is "tree/s0", "f5"; row
        // 100,000 is "flat", "c200000"; row 110,000 opens folder 2 as "p1100", "f110000". Even
        // rows get synced 0. folderOfRow, pathOfRow and nameOfRow repeat these CASE expressions in
        // C++ and must change with them.
        SqliteStatement fill(
            writer->db(),
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, path, name, inode, "
            "fs_id, attr, deleted, modified_date, synced) SELECT "
            "CASE WHEN i < ?2 + ?3 THEN 1 ELSE 2 + (i - ?2 - ?3) / ?5 END, 'dev', i + 1, ?4, i + 1, "
            "CASE WHEN i < ?2 THEN 'tree/s' || (i / 1000) WHEN i < ?2 + ?3 THEN 'flat' ELSE 'p' || (i / 100) END, CASE WHEN i < ?2 + ?3 AND i >= ?2 THEN 'c' || (100000 + i) ELSE 'f' || i END, i + 1, x'0102', "
            "'Size=1024' || char(10) || 'WriteTime=1700000000' || char(10) || 'Type=file' || char(10), 'false', "
            "1700000000, i % 2 FROM n;");
        fill.bind(1, kRows).bind(2, kTreeRows).bind(3, kFlatRows).bind(4, mUuid).bind(5, kRowsPerOtherFolder).run();
        // Entry i has id i + 1 and GUID ('portal', i + 1), so the oldest entries are also those
        // with the lowest versions. BM_ReaderNextFileToDownload relies on this to name the entries
        // in flight.
        SqliteStatement queue(writer->db(),
                              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                              "INSERT INTO downloadQueue (id, folder_id, guid_device, guid_version, gvsn_device, "
                              "gvsn_version, parent_guid_device, parent_guid_version, name, attr, modified_date, "
                              "force_download) SELECT i + 1, 2, 'portal', i + 1, 'portal', i + 1, '', 0, 'q' || i, "
                              "'Size=1' || char(10) || 'Type=file' || char(10), 1700000000, 0 FROM n;");
        queue.bind(1, kQueueRows).run();
        SqliteStatement::execute(writer->db(), "COMMIT;");
        writer.reset();
        mCopy = mFolder.path + "/copy.db";
        // Only the main database file is copied, so the rows must have left the write-ahead log by
        // this point. The tool then reads the copy and does not touch the file that the reader and
        // writer hold open.
        std::ifstream in(mFolder.path + "/CloudSync.db", std::ios::binary);
        std::ofstream(mCopy, std::ios::binary) << in.rdbuf();
        // Readers open beside a writer, as in the engine.
        mWriter = SyncCacheWriter::createSyncCacheWriter(&mInfo, false, -1, false);
        mReader = SyncCacheReader::createSyncCacheReader(&mInfo, false);
    }

    // The order of the members matters: mInfo is built from the path in mFolder, and destruction
    // runs backwards, so the reader and the writer close before the directory is removed.
    Folder mFolder;
    SyncCacheInfo mInfo;
    std::string mUuid;
    std::string mCopy;
    std::unique_ptr<SyncCacheWriter> mWriter;
    std::unique_ptr<SyncCacheReader> mReader;
};

// Row n of the fill, for the lookups.
long long folderOfRow(long long n) {
    // The division that gives kRowsPerOtherFolder rounds up: 890,000 rows over 99 folders make
    // 8,990 each and 8,980 in the last. Rounded down to 8,989, the last rows would spill into a
    // folder 101. Row 118,989 is the last of folder 2 and row 118,990 the first of folder 3.
    return n < ReaderCache::kTreeRows + ReaderCache::kFlatRows
               ? 1
               : 2 + (n - ReaderCache::kTreeRows - ReaderCache::kFlatRows) / ReaderCache::kRowsPerOtherFolder;
}
std::string pathOfRow(long long n) {
    if (n < ReaderCache::kTreeRows) return "tree/s" + std::to_string(n / 1000);
    if (n < ReaderCache::kTreeRows + ReaderCache::kFlatRows) return "flat";
    // Paths are cut every 100 rows without regard to the folder borders, so "p1189" occurs in both
    // folder 2 and folder 3. A path identifies rows only together with its folder.
    return "p" + std::to_string(n / 100);
}
std::string nameOfRow(long long n) {
    // Adding 100,000 gives names from "c200000" to "c209999", all of one length, so their text
    // order is their row order. The tool's child walk depends on that to work out its cursor.
    if (n >= ReaderCache::kTreeRows && n < ReaderCache::kTreeRows + ReaderCache::kFlatRows)
        return "c" + std::to_string(100000 + n);
    return "f" + std::to_string(n);
}
// Rows spread over the whole file, so the page cache does not serve them all.
long long spreadRow(size_t i) { return static_cast<long long>((i * 7919) % ReaderCache::kRows); }

// The values are both the benchmark arguments and the indexes into kLookupNames, so the two lists
// must keep the same order.
enum Lookup { ByGuid, ByPlace, ByIdentity };
const char* const kLookupNames[] = {"by GUID", "by place", "by identity"};

void BM_ReaderLookup(benchmark::State& state) {
    SyncCacheReader& reader = ReaderCache::get().reader();
    const auto kind = static_cast<Lookup>(state.range(0));
    // These two bytes equal the x'0102' the fill stored as fs_id; with others the lookup by
    // identity would find nothing.
    const unsigned char fsId[] = {1, 2};
    CloudFile file;
    size_t i = 0;
    for (auto _ : state) {
        // spreadRow steps by 7,919 modulo 1,000,000: rows 0, 7919, 15838 and so on. The step
        // shares no factor with the row count, so no row comes twice within a million lookups. The
        // tool's scripts draw the same sequence.
        const long long n = spreadRow(i++);
        bool found = false;
        // Building the path and name strings happens inside the timed loop, so the lookup by place
        // carries a little more work of its own than the other two.
        if (kind == ByGuid)
            found = reader.getLocalFile(folderOfRow(n), FileGuid("dev", n + 1), file);
        else if (kind == ByPlace)
            found = reader.getLocalFile(folderOfRow(n), pathOfRow(n), nameOfRow(n), file);
        else
            found = reader.getLocalFile(folderOfRow(n), FileUniqueId(n + 1, fsId, 2), file);
        if (!found) state.SkipWithError("row not found");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kLookupNames[state.range(0)]);
}
// Real time throughout, as for the tool beside them.
BENCHMARK(BM_ReaderLookup)->Arg(ByGuid)->Arg(ByPlace)->Arg(ByIdentity)->UseRealTime();

void BM_ReaderChildWalk(benchmark::State& state) {
    SyncCacheReader& reader = ReaderCache::get().reader();
    for (auto _ : state) {
        CloudFile file;
        std::string name;
        long long rowId = 0;
        long long children = 0;
        // Each call is a separate query that continues after the name given, so the name found has
        // to be handed back as the next cursor. Without that the walk would not advance.
        while (reader.getNextFileUsingPathAndNameNoCaching(1, "flat", name, file, rowId)) {
            name = file.mName;
            ++children;
        }
        if (children != ReaderCache::kFlatRows) state.SkipWithError("walk missed children");
    }
    state.SetItemsProcessed(state.iterations() * ReaderCache::kFlatRows);
}
BENCHMARK(BM_ReaderChildWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fill marks every second row as pending, so 50,000 of the 100,000 rows under "tree" must be
// counted. The items are the 100,000 rows of the sub-tree and not the rows counted.
void BM_ReaderCountUnderPath(benchmark::State& state) {
    SyncCacheReader& reader = ReaderCache::get().reader();
    for (auto _ : state)
        if (reader.countNotSyncedFilesUnderPath(1, "tree") != ReaderCache::kTreeRows / 2)
            state.SkipWithError("wrong count");
    state.SetItemsProcessed(state.iterations() * ReaderCache::kTreeRows);
}
BENCHMARK(BM_ReaderCountUnderPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderChangesInPages(benchmark::State& state) {
    SyncCacheReader& reader = ReaderCache::get().reader();
    // Folder 1 holds the tree and the flat rows, 110,000 in all, with versions from 1 to 110,000
    // and no gaps.
    const long long rows = ReaderCache::kTreeRows + ReaderCache::kFlatRows;
    for (auto _ : state) {
        long long after = 0, seen = 0;
        for (;;) {
            auto page = reader.getChangedFilesForUpload(1, ReaderCache::get().uuid(), after, 1000);
            long long inPage = 0;
            while (page->nextImpl()) {
                // The cursor is the version of the last row seen, which works only because a page
                // comes in rising version order.
                after = page->getCloudFile()->mGvsn.version;
                ++inPage;
            }
            seen += inPage;
            // A short page ends the walk. As 110,000 rows fill exactly 110 pages, the end is
            // noticed only by one more query that returns nothing.
            if (inPage < 1000) break;
        }
        if (seen != rows) state.SkipWithError("pages missed rows");
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ReaderChangesInPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): the downloads in flight, the oldest rows of the queue.
void BM_ReaderNextFileToDownload(benchmark::State& state) {
    SyncCacheReader& reader = ReaderCache::get().reader();
    std::set<FileGuid, GuidComp> inFlight;
    // Versions 1 to N are the GUIDs of the first N queue entries. With 100,000 of them in flight,
    // the reader has to pass all of them to reach the one entry left.
    for (long long version = 1; version <= state.range(0); ++version) inFlight.insert(FileGuid("portal", version));
    for (auto _ : state) {
        CloudFile local;
        if (!reader.getNextFileToDownload(0, inFlight, local)) state.SkipWithError("no entry");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(state.range(0)) + " in flight");
}
BENCHMARK(BM_ReaderNextFileToDownload)->Arg(0)->Arg(100000)->UseRealTime();

// The tool runs a script of `count` SELECTs; items are SELECTs.
enum CliScript { CliByGuid, CliByPlace, CliByIdentity, CliChildWalk, CliCount, CliChanges, CliQueue0, CliQueue100k };
// Indexed by the CliScript value, so a new script kind needs its name at the same position.
const char* const kCliNames[] = {"by GUID",    "by place", "by identity",           "child walk",
                                 "count tree", "changes",  "queue at offset 0", "queue at offset 100000"};

// The text is wrapped as it stands, without doubling quotes inside it, so it must not contain a
// single quote. The names and paths of the fill have none.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

void writeCliScript(std::ostream& sql, CliScript kind, long long count) {
    const std::string rowColumns =
        "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,inode,fs_id,synced,"
        "path FROM files ";
    const std::string listColumns =
        "SELECT guid_device,guid_version,gvsn_device,gvsn_version,path,name,attr,deleted,modified_date,synced FROM "
        "files ";
    for (long long i = 0; i < count; ++i) {
        // The row and its folder are worked out for every kind, though only the three lookups use
        // them. Being drawn from spreadRow, they match the rows BM_ReaderLookup asks for.
        const long long n = spreadRow(static_cast<size_t>(i));
        const std::string folder = std::to_string(folderOfRow(n));
        switch (kind) {
            case CliByGuid:
                sql << "SELECT gvsn_device,gvsn_version,path,name,attr,deleted,modified_date,inode,fs_id,synced FROM "
                       "files WHERE folder_id="
                    << folder << " and guid_device = 'dev' and guid_version = " << n + 1 << ";\n";
                break;
            case CliByPlace:
                sql << rowColumns << "WHERE folder_id=" << folder << " and path = " << quoted(pathOfRow(n))
                    << " and name = " << quoted(nameOfRow(n)) << " and deleted='false';\n";
                break;
            case CliByIdentity:
                sql << rowColumns << "WHERE folder_id = " << folder << " and inode = " << n + 1
                    << " and fs_id = x'0102' and deleted = 'false';\n";
                break;
            case CliChildWalk: {
                // A script cannot feed one result into the next SELECT, so the cursor is computed
                // from the known names: step 1 continues after "c200000", and step 9,999 after
                // "c209998" to return the last child.
                const std::string after =
                    i ? quoted("c" + std::to_string(100000 + ReaderCache::kTreeRows + i - 1)) : quoted("");
                sql << "SELECT gvsn_device,gvsn_version,guid_device,guid_version,attr,deleted,modified_date,name,"
                       "inode,fs_id,synced,path,rowid FROM files WHERE folder_id=1 and path='flat' and name>"
                    << after << " and name!=" << after << " and rowid!=0 and deleted='false' order by path, name "
                    << "limit 1;\n";
                break;
            }
            case CliCount:
                // In ASCII the character after "/" is "0", so the range from "tree/" up to but
                // without "tree0" holds exactly the paths below "tree". Unlike a test on a
                // substring, it can be answered from an index.
                sql << "SELECT count(1) FROM files WHERE folder_id=1 and (path = 'tree' or path>=('tree'||'/') and "
                       "path<('tree'||'0')) and synced=0 and deleted='false';\n";
                break;
            case CliChanges:
                // Since the versions have no gaps, page i starts after i * 1000 and needs no
                // result of the page before. The 110 SELECTs leave out the final empty query the
                // reader makes.
                sql << listColumns << "WHERE folder_id=1 AND gvsn_device=" << quoted(ReaderCache::get().uuid())
                    << " AND gvsn_version>" << i * 1000 << " ORDER BY gvsn_device,gvsn_version LIMIT 1000;\n";
                break;
            case CliQueue0:
            case CliQueue100k:
                sql << "SELECT folder_id,guid_device,guid_version,gvsn_device,gvsn_version,parent_guid_device,"
                       "parent_guid_version,name,attr,modified_date,id,force_download FROM downloadQueue ORDER BY id "
                       "LIMIT 1 OFFSET "
                    << (kind == CliQueue0 ? 0 : 100000) << ";\n";
                break;
        }
    }
}

void BM_Sqlite3CliSelects(benchmark::State& state) {
    const auto kind = static_cast<CliScript>(state.range(0));
    const long long count = state.range(1);
    const std::string& copy = ReaderCache::get().copy();
    Folder scripts;
    const std::string script = scripts.path + "/select.sql";
    {
        // The block closes the stream, so the script is complete on disk when the first run of the
        // tool opens it.
        std::ofstream sql(script);
        writeCliScript(sql, kind, count);
    }
    for (auto _ : state)
        if (std::system(("sqlite3 '" + copy + "' < '" + script + "' > /dev/null").c_str()) != 0)
            state.SkipWithError("sqlite3 failed");
    // These items do not always match those of the reader benchmarks, which count rows. One SELECT
    // of the count script covers 100,000 rows and one of the changes script 1,000, so rates must
    // be scaled before they are compared.
    state.SetItemsProcessed(state.iterations() * count);
    state.SetLabel(kCliNames[state.range(0)]);
}
BENCHMARK(BM_Sqlite3CliSelects)
    ->Args({CliByGuid, 20000})
    ->Args({CliByPlace, 20000})
    ->Args({CliByIdentity, 20000})
    ->Args({CliChildWalk, ReaderCache::kFlatRows})
    ->Args({CliCount, 10})
    ->Args({CliChanges, 110})
    ->Args({CliQueue0, 10000})
    ->Args({CliQueue100k, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A fresh writer's cache for one run of a row-operation benchmark.
struct WriterCache {
    WriterCache() : info(folder.path, nullptr), writer(SyncCacheWriter::createSyncCacheWriter(&info, false, -1, false)) {}
    // count rows in folder 1: "tree/d<i / 1000>/f<i>" below the folder row
    // ("", "tree"), each with identity i + 1.
    void fillTree(long long count) {
        // One transaction spans the fill and the folder row, and the COMMIT stands at the end of
        // the last statement text. Versions start at 1 on every call, so a second call on the same
        // cache would repeat the GUIDs and names.
        SqliteStatement::execute(writer->db(), "BEGIN;");
        SqliteStatement fill(
            writer->db(),
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, path, name, inode, "
            "fs_id, attr, deleted, modified_date, synced) SELECT 1, 'dev', i + 1, 'dev', i + 1, "
            "'tree/d' || (i / 1000), 'f' || i, i + 1, x'01', 'Size=1' || char(10) || 'Type=file' || char(10), "
            "'false', 1700000000, 1 FROM n;");
        fill.bind(1, count).run();
        // The folder's own row takes version 0, which the numbered rows leave free, and has an
        // empty path because it lies at the root. Statements that test path != '' skip it.
        SqliteStatement::execute(writer->db(),
                                 "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, "
                                 "path, name, inode, attr, deleted, modified_date, synced) VALUES (1, 'dev', 0, "
                                 "'dev', 0, '', 'tree', 0, 'Type=Directory', 'false', 0, 1); COMMIT;");
    }
    // The writer is made with the address of info, and info with the path of folder, so the
    // members must stay in this order. On destruction the writer closes first and the directory
    // goes last.
    Folder folder;
    SyncCacheInfo info;
    std::unique_ptr<SyncCacheWriter> writer;
};

FileUniqueId identityOf(long long i) {
    // Static storage keeps the bytes valid after the function returns, whether FileUniqueId copies
    // them or only keeps the pointer.
    static const unsigned char fsId[] = {1, 2};
    return FileUniqueId(i + 1, fsId, 2);
}

void BM_RecordNewFiles(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<WriterCache>();
        state.ResumeTiming();
        // No transaction is opened around the loop, so whatever each call commits is counted per
        // file. Building the path, name and identity is timed as well.
        for (int i = 0; i < kRows; ++i)
            cache->writer->insertFileToLocalSync(1, {pathOf(i), nameOf(i), identityOf(i), kAttr, false, 1700000000},
                                                 FILE_SYNC_PENDING, false, false);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordNewFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The first pass stores the rows outside the timed loop. The second passes the very same values,
// so nothing about a file differs from its row.
void BM_RecordUnchangedFiles(benchmark::State& state) {
    WriterCache cache;
    for (int i = 0; i < kRows; ++i)
        cache.writer->insertFileToLocalSync(1, {pathOf(i), nameOf(i), identityOf(i), kAttr, false, 1700000000},
                                            FILE_SYNC_PENDING, false, false);
    // sqlite3_total_changes runs from the opening of the connection and includes the first pass,
    // so the count is noted here and only the difference is divided by the number of re-records.
    const int before = sqlite3_total_changes(cache.writer->db());
    for (auto _ : state)
        for (int i = 0; i < kRows; ++i)
            cache.writer->insertFileToLocalSync(1, {pathOf(i), nameOf(i), identityOf(i), kAttr, false, 1700000000},
                                                FILE_SYNC_PENDING, false, false);
    // Only the version counter's row is written per re-record.
    state.counters["changes_per_record"] =
        static_cast<double>(sqlite3_total_changes(cache.writer->db()) - before) / (state.iterations() * kRows);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RecordUnchangedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// An upload's marks of 10,000 files as the agent makes them, each its own
// transaction: the commit reply's by identity, then the portal's "synced"
// change log's by name. Beside it the commit's mark alone on a cache of its
// own: x_one_mark is the pair's time over it (1 when the second mark costs
// nothing), changes_per_file the rows written per file.
void BM_MarkUploadsSynced(benchmark::State& state) {
    const int files = kRows / 10;
    // fillTree stores its rows as in sync, which would leave the marks nothing to change. Setting
    // them back to 0 makes each file pending; the folder's row at the root is left as it was.
    const auto pendingCache = [&] {
        auto cache = std::make_unique<WriterCache>();
        cache->fillTree(files);
        SqliteStatement::execute(cache->writer->db(), "UPDATE files SET synced = 0 WHERE path != '';");
        return cache;
    };
    double pair = 0, single = 0;
    int changes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto ours = pendingCache();
        auto alone = pendingCache();
        // Noted after the fill and its UPDATE, so that only the marks are counted.
        const int before = sqlite3_total_changes(ours->writer->db());
        state.ResumeTiming();
        // A second clock is needed beside the library's, because the ratio compares two loops and
        // only the first is in the reported time. The second loop runs while the library's timer
        // is paused.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < files; ++i) {
            const std::string path = "tree/d" + std::to_string(i / 1000);
            ours->writer->updateFileSynced(1, FileGuid("dev", i + 1), FILE_SYNC_IN_SYNC, path);
            ours->writer->updateFileSyncedByName(1, path, "f" + std::to_string(i), FILE_SYNC_IN_SYNC);
        }
        pair += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // Assigned and not added up: the figure is that of the last iteration, so it is divided by
        // the number of files alone. The two sums of seconds do run over all iterations.
        changes = sqlite3_total_changes(ours->writer->db()) - before;
        const auto aloneStart = std::chrono::steady_clock::now();
        for (int i = 0; i < files; ++i)
            alone->writer->updateFileSynced(1, FileGuid("dev", i + 1), FILE_SYNC_IN_SYNC,
                                            "tree/d" + std::to_string(i / 1000));
        single += std::chrono::duration<double>(std::chrono::steady_clock::now() - aloneStart).count();
        ours.reset();
        alone.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files);
    state.counters["x_one_mark"] = single > 0 ? pair / single : 0;
    state.counters["changes_per_file"] = static_cast<double>(changes) / files;
}
BENCHMARK(BM_MarkUploadsSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arg 1: our two statements; 0: the same with substr(path, length(?2)+2).
void BM_MoveFolder(benchmark::State& state) {
    const long long descendants = state.range(0);
    WriterCache cache;
    cache.fillTree(descendants);
    // The cut is counted in characters from 1: for "tree" it starts at 4 + 2 = 6, so "tree/d7"
    // leaves "d7" and becomes "moved/d7". The inner SELECT finds the paths below the folder by the
    // range from "tree/" to "tree0".
    const std::string bareBelow =
        "Update files set path=?1||'/'||substr(path,length(?2)+2) where folder_id=1 and path in (select distinct path "
        "from files where path>=(?2||'/') and path<(?2||'0') and folder_id=1);";
    // Covers files lying directly in the folder. fillTree puts its files one level deeper, so here
    // this statement matches no rows and adds only its lookup.
    const std::string bareDirect = "Update files set path=?1 where folder_id=1 and path=?2;";
    std::string from = "tree", to = "moved";
    for (auto _ : state) {
        if (state.range(1)) {
            cache.writer->renameFileRecursiveIfNeeded(1, from, to, "", "");
        } else {
            // The statements are prepared in every iteration, so preparing them is part of the
            // time. With no BEGIN around them, each UPDATE commits by itself.
            SqliteStatement below(cache.writer->db(), bareBelow), direct(cache.writer->db(), bareDirect);
            below.bind(1, to).bind(2, from).run();
            direct.bind(1, to).bind(2, from).run();
        }
        // The next iteration moves the folder back, so one filled cache serves all iterations and
        // each finds every descendant under the old name.
        std::swap(from, to);
    }
    state.SetItemsProcessed(state.iterations() * descendants);
    state.SetLabel(state.range(1) ? "renameFileRecursiveIfNeeded" : "bare UPDATEs");
}
BENCHMARK(BM_MoveFolder)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_DeleteFolder(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The deletion uses up its rows, so each iteration needs a cache of its own; making and
        // removing it stays outside the timer.
        auto cache = std::make_unique<WriterCache>();
        cache->fillTree(10000);
        state.ResumeTiming();
        cache->writer->deleteFolder(1, "tree", "", "tree", FILE_SYNC_PENDING);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DeleteFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arg 0: resetFilesInodeInPath of one path of 100,000 rows; 1:
// deleteAllFilesOfFolder until done.
void BM_Batches(benchmark::State& state) {
    const long long rows = 100000;
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<WriterCache>();
        SqliteStatement fill(cache->writer->db(),
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                             "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, "
                             "path, name, inode, fs_id, attr, deleted, modified_date, synced) SELECT 1, 'dev', i + 1, "
                             "'dev', i + 1, 'p', 'f' || i, i + 1, x'01', 'Type=file', 'false', 0, 1 FROM n;");
        fill.bind(1, rows).run();
        state.ResumeTiming();
        if (state.range(0) == 0) {
            cache->writer->resetFilesInodeInPath(1, "p");
        } else {
            // Each call removes one batch and reports whether to go on, so the work is in the
            // condition and the body stays empty.
            while (cache->writer->deleteAllFilesOfFolder(1)) {
            }
        }
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetLabel(state.range(0) == 0 ? "resetFilesInodeInPath" : "deleteAllFilesOfFolder");
}
BENCHMARK(BM_Batches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arg: changed items per 100. The stored rows carry digest "m"; a changed
// item is scanned with another one.
void BM_ScanCompare(benchmark::State& state) {
    const int changedPer100 = static_cast<int>(state.range(0));
    WriterCache cache;
    cache.fillTree(kRows);
    // This gives the stored rows the digest that unchanged items are scanned with. The name,
    // identity, size, type and time passed below also equal those of fillTree, so a changed item
    // differs from its row in the digest alone.
    SqliteStatement::execute(cache.writer->db(), "UPDATE files SET md5 = 'm';");
    auto scanner = SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(&cache.info, false,
                                                                               cache.writer.get());
    const unsigned char fsId[] = {1};
    long long reported = 0;
    for (auto _ : state) {
        // The scan table has to be emptied each time, or items of the previous iteration would
        // still be in it. Clearing it is part of the measured time.
        scanner->clearFromLocalFilesTable(true);
        for (int i = 0; i < kRows; ++i)
            scanner->insertToLocalFilesTable(1, "tree/d" + std::to_string(i / 1000), "f" + std::to_string(i),
                                             FileUniqueId(i + 1, fsId, 1), "Size=1\nType=file\n", 1700000000,
                                             changedPer100 && i % 100 < changedPer100 ? "changed" : "m", true);
        // With an argument of 1, items 0, 100, 200 and so on carry the other digest, 1,000 of the
        // 100,000; with 0 none does.
        long long value = 0;
        // As a folder on a disk that tells letter cases apart compares.
        auto changed = scanner->queryChangedFiles(1, value, true, false,
                                                  SyncCacheFileSystemScanner::NameMatch::Exact);
        while (changed->nextImpl()) ++reported;
    }
    // The total runs over all iterations, hence the division. It lets a reader check that the
    // comparison reported what the argument asked for. SQLite finds rows as they are stepped,
    // which is why the loop above walks the result to its end inside the timed part.
    state.counters["reported_per_run"] = static_cast<double>(reported) / state.iterations();
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ScanCompare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DeleteFolderFromSync(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<WriterCache>();
        cache->fillTree(kRows);
        state.ResumeTiming();
        // A single call has to deal with all rows of the folder, unlike deleteAllFilesOfFolder,
        // which is called until it reports that it is done.
        cache->writer->deleteFolderFromSync(1);
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DeleteFolderFromSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100,000 ranges over 100 devices and two types. Arg 0: build; 1: parse.
void BM_KnowledgeTexts(benchmark::State& state) {
    // No reader or writer is opened on this path, so the directory need not exist; the text
    // functions just take an info object.
    SyncCacheInfo info("/nonexistent", nullptr);
    SyncKnowledge knowledge(1);
    // Range i covers 3i to 3i + 1: 0 to 1, 3 to 4, 6 to 7. The version left out after each one
    // keeps neighbours from joining into one range. Devices repeat every 100, an even number, so
    // each device has 1,000 ranges of a single type: odd ones FileLocked, even ones Range.
    for (int i = 0; i < kRows; ++i)
        knowledge.updateCloudSyncKnowledgeFailureRange(
            i % 2 ? ExceptionsTypes::FileLocked : ExceptionsTypes::Range, "device-" + std::to_string(i % 100),
            3LL * i, 3LL * i + 1);
    const ExceptionsRangeMap exceptions = knowledge.getExceptions();
    std::string text;
    // Built once before the loop because the parse run needs its input and both runs report its
    // size.
    KnowledgeText::createExceptionsBlob(info, &exceptions, text);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            KnowledgeText::createExceptionsBlob(info, &exceptions, text);
        } else {
            // A new map for each iteration, so that parsing starts from nothing and does not meet
            // the ranges of the previous run.
            ExceptionsRangeMap parsed;
            KnowledgeText::parseExceptionsBlob(info, text, &parsed);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
    state.SetItemsProcessed(state.iterations() * kRows);
    state.SetLabel(state.range(0) == 0 ? "build" : "parse");
}
BENCHMARK(BM_KnowledgeTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
