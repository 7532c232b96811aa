/*
 * Finds new and changed items of a scanned tree in two stages. Each item is first compared in
 * memory with the cached rows of its directory, and only one that is missing or differs gets a row
 * in a temporary table, inside a batch transaction opened by the first such row. queryChangedFiles
 * then commits the batch and joins the table with the cache; clearFromLocalFilesTable makes room
 * for the next batch. The batch flag, the row counts and the directory's rows are shared by these
 * steps and guarded by the scanner lock.
 */
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "libcloudBackup/syncCache/LockedQuery.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// The LEFT JOIN keeps scanned rows without a partner; their files.md5 is NULL, which reports them
// as new, as it does a stored row without a digest. The join matches path and name by NOCASE, and
// ?2 adds a byte comparison: "Photo.jpg" scanned against a stored "photo.jpg" with equal digest,
// inode and fs_id is reported only when ?2 is 1. A NULL stored inode or fs_id makes its comparison
// NULL, not true.
constexpr const char* kQueryChangedFiles =
    "SELECT localfiles.path, localfiles.name, localfiles.attr, localfiles.md5, localfiles.inode, localfiles.fs_id, "
    "localfiles.modified_date, files.guid_device, files.guid_version, files.path, files.name,files.md5, files.attr, "
    "files.gvsn_device, files.gvsn_version FROM localfiles LEFT JOIN files ON ((localfiles.folder_id = "
    "files.folder_id) and (localfiles.path = files.path) and (localfiles.name = files.name)) WHERE "
    "localfiles.full_scan = ?1 and (files.md5 is NULL or ((localfiles.md5 != files.md5 or localfiles.inode != "
    "files.inode or localfiles.fs_id != files.fs_id)) or (?2 and (localfiles.path != files.path COLLATE BINARY or "
    "localfiles.name != files.name COLLATE BINARY))) order by localfiles.path,localfiles.name asc;";

// The rows' order, held against a name without making a row of it.
struct ByName {
    // Must be the same collation that sorted the rows; with another one the binary search and the
    // widening in sameNameRows would miss matches.
    static int compare(std::string_view a, std::string_view b) {
        return SyncCacheBase::macNoCaseCollatingFunc(nullptr, static_cast<int>(a.size()), a.data(),
                                                     static_cast<int>(b.size()), b.data());
    }
    static bool before(std::string_view a, std::string_view b) { return compare(a, b) < 0; }
    // std::equal_range compares row with name and name with row, so both argument orders are
    // needed.
    bool operator()(const SyncCacheReader::PlaceRow& row, std::string_view name) const {
        return before(row.name, name);
    }
    bool operator()(std::string_view name, const SyncCacheReader::PlaceRow& row) const {
        return before(name, row.name);
    }
};

// A row the query's condition can be true for: no digest, or any value or
// spelling other than the scan's (NULLs included, which the query would
// not count; a skipped row must be a sure one).
bool differs(const SyncCacheReader::PlaceRow& row, const std::string& path, const std::string& name,
             const FileUniqueId& uniqueId, const std::string& md5) {
    if (!row.md5 || *row.md5 != md5 || !row.inode || *row.inode != uniqueId.inode || !row.fsId) return true;
    // Compared byte for byte whatever NameMatch the later query uses, since the insert does not
    // know it. A case-only difference therefore gets a row, and the query decides whether to
    // report it.
    if (row.path != path || row.name != name) return true;
    // Lengths are compared first so that memcmp stays within both buffers; a zero length skips it,
    // as memcmp must not be given null pointers even then.
    const size_t length = static_cast<size_t>(uniqueId.getFsIdLength());
    return row.fsId->size() != length || (length > 0 && std::memcmp(row.fsId->data(), uniqueId.getFsId(), length) != 0);
}

void execute(sqlite3* db, const std::string& sql, const char* failure) {
    try {
        SqliteStatement::execute(db, sql);
    } catch (const SqliteException& e) {
        throw SyncCacheException(failure, e.code());
    }
}
}  // namespace

std::unique_ptr<SyncCacheFileSystemScanner> SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(
    SyncCacheInfo* info, bool skipInitialisation, SyncCacheWriter* writer) {
    // Opens without the delete-and-recreate retry, so a damaged cache file fails the scanner's
    // creation and is left in place.
    auto scanner = init(std::make_unique<SyncCacheFileSystemScanner>(info, skipInitialisation, writer),
                        ADDITIONAL_OPEN_FLAGS, false);
    scanner->mReader = SyncCacheReader::createSyncCacheReader(info, skipInitialisation);
    return scanner;
}

SyncCacheFileSystemScanner::SyncCacheFileSystemScanner(SyncCacheInfo* info, bool skipInitialisation,
                                                       SyncCacheWriter* writer)
    : SyncCacheWriterBase(info, skipInitialisation), mWriter(writer) {}

SyncCacheFileSystemScanner::~SyncCacheFileSystemScanner() {
    try {
        // The COMMIT can throw, and an exception leaving a destructor would end the program, so it
        // is caught and logged here.
        endBatch();
    } catch (const Exception& e) {
        // The table is temporary: its rows go with the connection.
        DlogFunc(DLOG_WARNING, "SyncCacheFileSystemScanner: the last batch was not ended: %s\n", e.getFullText().c_str());
    }
    interrupt();
    termStatementsImpl();
    mReader.reset();
}

void SyncCacheFileSystemScanner::initStatements() {
    SyncCacheWriterBase::initStatements();
    registerStmt(InsertLocalfiles,
                 std::make_unique<QueryStmt>(db(), "InsertLocalfiles",
                                             "INSERT INTO localfiles (inode, fs_id, folder_id, path, name, attr, "
                                             "modified_date, md5, full_scan) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9);"));
    // The last argument has the form of SQLite's EXPLAIN QUERY PLAN output and names an index
    // lookup on the three join columns. Without such a lookup, each scanned row could cost a pass
    // over the whole files table.
    registerStmt(QueryChangedfiles,
                 std::make_unique<QueryStmt>(
                     db(), "QueryChangedfiles", kQueryChangedFiles,
                     "SEARCH TABLE files USING INDEX filesPathNameIndexNew (folder_id=? AND path=? AND name=?)"));
}

void SyncCacheFileSystemScanner::createTables() { createLocalFilesTable(); }

void SyncCacheFileSystemScanner::createLocalFilesTable() {
    Lock scanner(mScannerMutex);
    Lock writer(sWriterMutex);
    // The table holds one batch of a scan. Kept in files, each of its rows
    // cost a temporary journal file created and deleted (a discard on some
    // disks): in memory the first scan of a tree costs a fraction.
    execute(db(), "PRAGMA temp_store = MEMORY;", "Failed to set PRAGMA temp_store");
    execute(db(),
            "CREATE TEMP TABLE IF NOT EXISTS localfiles (inode INTEGER, fs_id BLOB, folder_id INTEGER, path TEXT "
            "COLLATE NOCASE, name TEXT COLLATE NOCASE, attr TEXT, modified_date INTEGER, md5 TEXT, full_scan "
            "INTEGER);",
            "Failed to create 'localfiles' table in cloud db");
    // No index: every scanned row, unchanged ones too, would pay for it on
    // its insert and its removal, while the changed-files query reads the
    // whole batch once and sorts it in memory for less.
}

const std::vector<SyncCacheReader::PlaceRow>& SyncCacheFileSystemScanner::placeRows(long long folderId,
                                                                                   const std::string& path) {
    Lock scanner(mScannerMutex);
    // The path is compared byte for byte, and only one directory is kept: a caller that alternates
    // between two directories reads the rows anew each time.
    if (!mPlaceRead || mPlaceFolder != folderId || mPlacePath != path) {
        mReader->getPlaceRows(folderId, path, mPlaceRows);
        // The index yields positions in mPlaceRows, so it has to be rebuilt whenever those rows
        // are replaced.
        mPlaceNames.rebuild(mPlaceRows.size(), [this](size_t i) { return std::string_view(mPlaceRows[i].name); });
        mPlaceRead = true;
        mPlaceFolder = folderId;
        mPlacePath = path;
    }
    return mPlaceRows;
}

// Returns a half-open range of positions in mPlaceRows, which placeRows must have filled for the
// right directory. With rows "A.txt", "Report", "report", "z", the name "report" is found at 2 and
// widened back to 1, giving {1, 3}; "REPORT" has no exact hit and gets the same range from the
// search; "m" gives the empty range {1, 1}.
std::pair<size_t, size_t> SyncCacheFileSystemScanner::sameNameRows(std::string_view name) const {
    const std::vector<SyncCacheReader::PlaceRow>& rows = mPlaceRows;
    const std::optional<size_t> exact = mPlaceNames.find(name);
    if (!exact) {
        // Only a spelling in another case, or none: searched in the rows' order.
        const auto same = std::equal_range(rows.begin(), rows.end(), name, ByName());
        return {static_cast<size_t>(same.first - rows.begin()), static_cast<size_t>(same.second - rows.begin())};
    }
    // Names the collation holds equal stand next to each other.
    const auto equal = [name](const SyncCacheReader::PlaceRow& row) { return ByName::compare(row.name, name) == 0; };
    size_t first = *exact, last = *exact + 1;
    while (first > 0 && equal(rows[first - 1])) --first;
    while (last < rows.size() && equal(rows[last])) ++last;
    return {first, last};
}

bool SyncCacheFileSystemScanner::isHeldAsScanned(long long folderId, const std::string& path,
                                                 const std::string& name, const FileUniqueId& uniqueId,
                                                 const std::string& md5) {
    const std::vector<SyncCacheReader::PlaceRow>& rows = placeRows(folderId, path);
    const auto [first, last] = sameNameRows(name);
    // A new item has no rows, and none_of is true for an empty range, so without this test it
    // would pass as unchanged and never be reported.
    if (first == last) return false;
    // One differing row is enough to refuse: if both "Report" and "report" are stored, a scanned
    // "report" always gets a row because the other spelling differs.
    return std::none_of(rows.begin() + static_cast<std::ptrdiff_t>(first),
                        rows.begin() + static_cast<std::ptrdiff_t>(last),
                        [&](const SyncCacheReader::PlaceRow& row) { return differs(row, path, name, uniqueId, md5); });
}

// Only place, digest, inode and fs_id decide, as in the query. A change in attr or modifiedDate
// alone gives no row; both are merely carried along for the items that are reported.
bool SyncCacheFileSystemScanner::insertToLocalFilesTable(long long folderId, const std::string& path,
                                                         const std::string& name, FileUniqueId uniqueId,
                                                         const std::string& attr, long long modifiedDate,
                                                         const std::string& md5, bool fullScan) {
    Lock scanner(mScannerMutex);
    // Done before the writer lock is taken, so unchanged items do not wait for other writers.
    if (isHeldAsScanned(folderId, path, name, uniqueId, md5)) return false;
    Lock writer(sWriterMutex);
    // One commit per row cost more than the row itself.
    if (!mBatchOpen) {
        // The flag is set only after BEGIN has succeeded, so a failed BEGIN is tried again by the
        // next insert.
        execute(db(), "BEGIN;", "Failed to begin a batch of localfiles rows");
        mBatchOpen = true;
    }
    LockedQuery insert(*this, mScannerMutex, InsertLocalfiles);
    insert.bind(1, uniqueId.inode, "InsertLocalfiles stmt error: bind inode failed");
    insert.bindFsId(2, uniqueId, "InsertLocalfiles stmt error: bind fs_id failed");
    insert.bind(3, folderId, "InsertLocalfiles stmt error: bind folderID failed");
    insert.bind(4, path, "InsertLocalfiles stmt error: bind path failed");
    insert.bind(5, name, "InsertLocalfiles stmt error: bind name failed");
    insert.bind(6, attr, "InsertLocalfiles stmt error: bind attr failed");
    insert.bind(7, modifiedDate, "InsertLocalfiles stmt error: bind modified_date failed");
    insert.bind(8, md5, "InsertLocalfiles stmt error: bind md5 failed");
    insert.bind(9, fullScan ? 1LL : 0LL, "InsertLocalfiles stmt error: bind full_scan failed");
    insert.step("InsertLocalfiles stmt error: execute failed");
    // Counted after the step, so a failed insert leaves the count as it was;
    // clearFromLocalFilesTable relies on these counts.
    ++mRowsOfKind[fullScan ? 1 : 0];
    return true;
}

void SyncCacheFileSystemScanner::endBatch() {
    Lock scanner(mScannerMutex);
    // Forgotten even when no batch is open: a directory of unchanged items opens none, yet its
    // rows may be out of date by the next pass.
    mPlaceRead = false;
    if (!mBatchOpen) return;
    mBatchOpen = false;
    execute(db(), "COMMIT;", "Failed to commit a batch of localfiles rows");
}

void SyncCacheFileSystemScanner::clearFromLocalFilesTable(bool fullScan) {
    Lock scanner(mScannerMutex);
    Lock writer(sWriterMutex);
    // Ends the open transaction first, so the DELETE below commits by itself. endBatch locks the
    // scanner mutex again, which works because it is recursive.
    endBatch();
    // Without rows of the other kind the table is emptied whole, which
    // drops its pages at once instead of deleting row by row with the index.
    const char* sql = mRowsOfKind[fullScan ? 0 : 1] == 0 ? "DELETE FROM localfiles;"
                      : fullScan                         ? "DELETE FROM localfiles where full_scan = 1;"
                                                         : "DELETE FROM localfiles where full_scan = 0;";
    // The index picks the other kind's count. Clearing full scan rows while 2 change scan rows
    // exist deletes only those with full_scan = 1; with a count of 0 the whole table goes.
    execute(db(), sql, "Failed to delete rows from localfiles table");
    mRowsOfKind[fullScan ? 1 : 0] = 0;
}

std::unique_ptr<FilesInsertIterator> SyncCacheFileSystemScanner::queryChangedFiles(long long folderId,
                                                                                   long long& value, bool fullScan,
                                                                                   bool attrFlag, NameMatch names) {
    // Locked by hand because the lock must outlast this call: the iterator holds it until deleted,
    // which must happen on this same thread.
    mScannerMutex.lock();
    try {
        // Commits before the join reads the cache, so that the read does not become part of the
        // batch's transaction and hold its snapshot until a later COMMIT.
        endBatch();
        SqliteStatement& query = getStmtFromMap(QueryChangedfiles);
        // SQLite refuses to bind to a statement that is still being stepped. The one prepared
        // statement serves every call, and the recursive lock does not stop the same thread, so a
        // second call would reset the query under an iterator still in use.
        resetStatement(query);
        checked(query, "mQueryChangedfiles stmt error: bind full_scan failed",
                [&] { query.bind(1, fullScan ? 1 : 0); });
        checked(query, "mQueryChangedfiles stmt error: bind exact_names failed",
                [&] { query.bind(2, names == NameMatch::Exact ? 1 : 0); });
        return std::make_unique<FilesInsertIterator>(*this, folderId, query, value, &mScannerMutex, attrFlag);
    } catch (...) {
        // No iterator has taken over the lock at this point, so it is released here.
        mScannerMutex.unlock();
        throw;
    }
}
