#include "libcloudBackup/syncCache/SyncCacheReader.h"

#include "common/Dlog.h"

std::unique_ptr<SyncCacheReader> SyncCacheReader::createSyncCacheReader(SyncCacheInfo* info, bool skipInitialisation) {
    return init(std::make_unique<SyncCacheReader>(info, skipInitialisation), SQLITE_OPEN_READONLY, false);
}

SyncCacheReader::SyncCacheReader(SyncCacheInfo* info, bool skipInitialisation)
    : SyncCacheBase(info, skipInitialisation) {}

SyncCacheReader::~SyncCacheReader() {
    interrupt();
    termStatementsImpl();
}

long long SyncCacheReader::getMaxIdInDownloadQueue() {
    boost::lock_guard<boost::recursive_mutex> lock(mReaderMutex);
    std::unique_ptr<SqliteStatement> query;
    try {
        query = std::make_unique<SqliteStatement>(db(), "SELECT MAX(id) FROM downloadQueue;");
    } catch (const SqliteException& e) {
        throw SyncCacheException("getMaxIdInDownloadQueue failed (prepare)", e.code());
    }
    try {
        if (query->step()) return query->columnInt64(0);
        return 0;
    } catch (const SqliteException& e) {
        DlogFunc(DLOG_ERROR, "getMaxIdInDownloadQueue error: execute failed with rc %d (reason=%s)", e.code(),
                 e.reason().c_str());
        throw SyncCacheException("getMaxIdInDownloadQueue error: execute failed", e.code());
    }
}
