#pragma once
// Test equipment of the sync cache: a CloudSyncHandler that records what
// the cache asks of the engine, and a plain side connection to a cache file
// with the cache's own NOCASE collation (SQLite's built-in one orders
// non-ASCII names otherwise) for reading back what the cache stored.
// Header-only: include it only from tests that link zovra_cloudbackup.
#include "common/SqliteStatement.h"
#include "libcloudBackup/syncCache/CloudSyncHandler.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "common/FileUniqueId.h"
#include "fileSync/eFileSyncStatus.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace synccachetest {

class RecordingCloudSyncHandler : public CloudSyncHandler {
public:
    void handleResetCloudSync() override { ++resets; }
    void addFileToUpdateList(long long folderId, const std::string& path) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mUpdates.emplace_back(folderId, path);
    }
    std::vector<std::pair<long long, std::string>> updates() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUpdates;
    }
    std::atomic<int> resets{0};

private:
    std::mutex mMutex;
    std::vector<std::pair<long long, std::string>> mUpdates;
};

class SideConnection {
public:
    explicit SideConnection(const std::string& file, int flags = SQLITE_OPEN_READWRITE) {
        if (sqlite3_open_v2(file.c_str(), &mDb, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(mDb);
            throw std::runtime_error("cannot open " + file);
        }
        sqlite3_create_collation_v2(mDb, "NOCASE", SQLITE_UTF8, nullptr, &SyncCacheBase::macNoCaseCollatingFunc,
                                    nullptr);
    }
    ~SideConnection() { sqlite3_close_v2(mDb); }
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    sqlite3* db() const { return mDb; }
    void exec(const std::string& sql) { SqliteStatement::execute(mDb, sql); }
    // The first column of the first row as text; empty without a row.
    std::string text(const std::string& sql) {
        SqliteStatement query(mDb, sql);
        return query.step() ? query.columnText(0) : std::string();
    }
    long long number(const std::string& sql) {
        SqliteStatement query(mDb, sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // Every row, its columns joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        SqliteStatement query(mDb, sql);
        std::vector<std::string> out;
        while (query.step()) {
            std::string row;
            for (int i = 0; i < query.columnCount(); ++i) row += (i ? "|" : "") + query.columnText(i);
            out.push_back(row);
        }
        return out;
    }

private:
    sqlite3* mDb = nullptr;
};

// A cache folder of its own with its shared state and a recording engine.
class SyncCacheTest : public ::testing::Test {
protected:
    SyncCacheTest() { SyncCacheInfo::mFirstRun = false; }
    std::unique_ptr<SyncCacheWriter> openWriter(int walAutoCheckpoint = -1, bool rebuildPathIndex = false) {
        return SyncCacheWriter::createSyncCacheWriter(&info, false, walAutoCheckpoint, rebuildPathIndex);
    }
    std::string dbPath() const { return temp / SyncCacheInfo::DB_FILE_NAME; }

    TempDir temp;
    RecordingCloudSyncHandler handler;
    SyncCacheInfo info{temp.path(), &handler};
};

// One files row as a fixture writes it, built up by its setters:
// FileRow("a", "b.txt").gvsn("dev", 7).inode(12, "id").synced(2).
struct FileRow {
    FileRow(std::string path, std::string name) : path(std::move(path)), name(std::move(name)) {}
    FileRow& folder(long long id) { folderId = id; return *this; }
    FileRow& guid(std::string device, long long version) {
        guidDevice = std::move(device);
        guidVersion = version;
        return *this;
    }
    FileRow& gvsn(std::string device, long long version) {
        gvsnDevice = std::move(device);
        gvsnVersion = version;
        return *this;
    }
    // fsId absent: NULL.
    FileRow& inode(long long number, std::optional<std::string> id = std::nullopt) {
        inodeNumber = number;
        fsId = std::move(id);
        return *this;
    }
    FileRow& attributes(std::string text) { attr = std::move(text); return *this; }
    FileRow& isDeleted() { deleted = true; return *this; }
    FileRow& synced(int value) { syncedStatus = value; return *this; }
    FileRow& modified(long long date) { modifiedDate = date; return *this; }

    long long folderId = 1;
    std::string guidDevice = "guidDev";
    long long guidVersion = 0;
    std::string gvsnDevice = "gvsnDev";
    long long gvsnVersion = 0;
    std::string path;
    std::string name;
    long long inodeNumber = 0;
    std::optional<std::string> fsId;
    std::string attr = "Size=10\nWriteTime=100\nType=file\n";
    bool deleted = false;
    long long modifiedDate = 0;
    int syncedStatus = 0;
};

// Writes a row with a plain INSERT (the counter triggers fire) and returns
// its row id.
inline long long insertFile(sqlite3* db, const FileRow& row) {
    SqliteStatement insert(db,
                           "INSERT INTO files (folder_id, guid_device, guid_version, gvsn_device, gvsn_version, path, "
                           "name, inode, fs_id, attr, deleted, modified_date, synced) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);");
    insert.bind(1, row.folderId).bind(2, row.guidDevice).bind(3, row.guidVersion).bind(4, row.gvsnDevice);
    insert.bind(5, row.gvsnVersion).bind(6, row.path).bind(7, row.name).bind(8, row.inodeNumber);
    if (row.fsId)
        insert.bindBlob(9, row.fsId->data(), static_cast<int>(row.fsId->size()));
    else
        insert.bindNull(9);
    insert.bind(10, row.attr).bind(11, std::string(row.deleted ? "true" : "false")).bind(12, row.modifiedDate);
    insert.bind(13, row.syncedStatus).run();
    return sqlite3_last_insert_rowid(db);
}

// A cache with its writer (for the fixture's plain INSERTs) and a reader.
// Rows added without versions get fresh GUID and GVSN versions.
class SyncCacheReaderTest : public SyncCacheTest {
protected:
    void SetUp() override {
        writer = openWriter();
        info.setDeviceUUID(kDevice);
        reader = SyncCacheReader::createSyncCacheReader(&info, false);
    }
    long long add(FileRow row) {
        if (row.guidVersion == 0) row.guidVersion = ++mVersions;
        if (row.gvsnVersion == 0) row.gvsnVersion = ++mVersions;
        return insertFile(writer->db(), row);
    }
    void exec(const std::string& sql) { SqliteStatement::execute(writer->db(), sql); }
    // A download-queue row of folder 1 under the given id.
    void queue(long long id, const std::string& guidDevice, long long guidVersion, const std::string& parentDevice,
               long long parentVersion, const std::string& name, int force = 0) {
        SqliteStatement insert(writer->db(),
                               "INSERT INTO downloadQueue (id, folder_id, guid_device, guid_version, gvsn_device, "
                               "gvsn_version, parent_guid_device, parent_guid_version, name, attr, modified_date, "
                               "force_download) VALUES (?1, 1, ?2, ?3, 'portal', ?1, ?4, ?5, ?6, "
                               "'Size=77\nWriteTime=9\nType=file\n', 55, ?7);");
        insert.bind(1, id).bind(2, guidDevice).bind(3, guidVersion).bind(4, parentDevice).bind(5, parentVersion);
        insert.bind(6, name).bind(7, force).run();
    }
    // Whether another thread finds the reader's lock taken.
    bool lockedElsewhere() {
        return std::async(std::launch::async, [&] {
                   std::unique_lock<std::recursive_mutex> lock(reader->getLock(), std::try_to_lock);
                   return !lock.owns_lock();
               })
            .get();
    }

    static constexpr const char* kDevice = "thisDevice";
    std::unique_ptr<SyncCacheWriter> writer;
    std::unique_ptr<SyncCacheReader> reader;

private:
    long long mVersions = 1000;
};

// An identity with file-system id bytes (the lookups by identity match
// the bytes, and a NULL file-system id matches none).
inline FileUniqueId uniqueId(long long inode, const std::string& fsId = "fs") {
    return FileUniqueId(inode, reinterpret_cast<const unsigned char*>(fsId.data()), static_cast<int>(fsId.size()));
}

constexpr const char* kFileAttr = "Size=10\nWriteTime=100\nType=File\n";
constexpr const char* kChangedFileAttr = "Size=11\nWriteTime=200\nType=File\n";
constexpr const char* kFolderAttr = "Size=0\nWriteTime=100\nType=Directory\n";

// The writer's row operations on a cache of the reader fixture; rows are
// read back on the writer's own connection.
class SyncCacheWriterRowsTest : public SyncCacheReaderTest {
protected:
    // Records a local item as the folder model does.
    bool record(const std::string& path, const std::string& name, long long inode,
                const std::string& attr = kFileAttr, eFileSyncStatus status = FILE_SYNC_PENDING, long long folder = 1,
                bool force = false) {
        return writer->insertFileToLocalSync(folder, {path, name, uniqueId(inode), attr, false, 100}, status, false,
                                             force);
    }
    // Rows of the given columns, "|"-joined, in path and name order.
    std::vector<std::string> rows(const std::string& columns, const std::string& where = "1") {
        SqliteStatement query(writer->db(), "SELECT " + columns + " FROM files WHERE " + where +
                                                " ORDER BY folder_id, path COLLATE BINARY, name COLLATE BINARY, "
                                                "deleted;");
        std::vector<std::string> out;
        while (query.step()) {
            std::string row;
            for (int i = 0; i < query.columnCount(); ++i) row += (i ? "|" : "") + query.columnText(i);
            out.push_back(row);
        }
        return out;
    }
    // The path and name of every row, with "(d)" after tombstones.
    std::vector<std::string> places(long long folder = 1) {
        return rows("path || '/' || name || (CASE deleted WHEN 'true' THEN '(d)' ELSE '' END)",
                    "folder_id = " + std::to_string(folder));
    }
    long long number(const std::string& sql) {
        SqliteStatement query(writer->db(), sql);
        return query.step() ? query.columnInt64(0) : 0;
    }
    // How a counted batch ends: the counters must follow only what commits.
    enum class BatchEnd { Commit, Rollback, InnerRollbackThenCommit };
    void endBatch(BatchEnd end) {
        switch (end) {
            case BatchEnd::Commit: EXPECT_TRUE(writer->commitTransaction(false)); break;
            case BatchEnd::Rollback: writer->rollbackTransaction(false); break;
            case BatchEnd::InnerRollbackThenCommit:
                writer->beginTransaction();
                writer->rollbackTransaction(false);
                EXPECT_FALSE(writer->commitTransaction(false));
                break;
        }
    }
    long long uploadCounter(long long folder = 1) {
        return number("SELECT counter FROM uploadCounters WHERE folder_id = " + std::to_string(folder) + ";");
    }
    long long storedMaxVersion() { return number("SELECT seq FROM maxfileseq;"); }
    // The live row's GUID and GVSN as "guidDev:n gvsnDev:m".
    std::string versions(const std::string& path, const std::string& name, long long folder = 1) {
        const auto found = rows("guid_device || ':' || guid_version || ' ' || gvsn_device || ':' || gvsn_version",
                                "folder_id = " + std::to_string(folder) + " AND deleted = 'false' AND path = '" +
                                    path + "' COLLATE BINARY AND name = '" + name + "' COLLATE BINARY");
        return found.empty() ? "" : found.front();
    }
};

}  // namespace synccachetest
