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
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>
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

}  // namespace synccachetest
