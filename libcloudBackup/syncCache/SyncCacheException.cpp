/*
 * Finds SQLite's result code by testing the exception's dynamic type; any other type gives 0.
 */
#include "libcloudBackup/syncCache/SyncCacheException.h"

#include "common/SqliteStatement.h"

int SyncCacheException::rcOf(const std::exception& e) {
    if (auto own = dynamic_cast<const SyncCacheException*>(&e)) return own->rc();
    if (auto sqlite = dynamic_cast<const SqliteException*>(&e)) return sqlite->code();
    return 0;
}
