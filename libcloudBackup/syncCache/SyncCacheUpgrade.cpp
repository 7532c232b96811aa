/*
 * Supplies the schema steps of a database upgrade: dropping obsolete indexes, renaming and copying
 * tables, and testing whether a table exists. Each step takes the writer mutex for itself only, so
 * a sequence of steps is not one atomic change. Failures are raised, which lets the caller stop
 * before the next step.
 */
#include "libcloudBackup/syncCache/SyncCacheUpgrade.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"

namespace {
using WriterLock = std::lock_guard<std::recursive_mutex>;
}  // namespace

// The size is part of the declaration, so adding a name means changing the 5 here and in the
// class.
const char* const SyncCacheUpgrade::OBSOLETE_INDEXES[5] = {"indexLocalUniqueFileNew", "localsyncuniqueInodeNew",
                                                           "indexLocalFileSyncedNew", "allFoldersfilesSyncedIndexNew",
                                                           "filesInUploadUniqueGuid"};

std::unique_ptr<SyncCacheUpgrade> SyncCacheUpgrade::createSyncCacheUpgrade(SyncCacheInfo* info) {
    return init(std::make_unique<SyncCacheUpgrade>(info), ADDITIONAL_OPEN_FLAGS, false);
}

SyncCacheUpgrade::SyncCacheUpgrade(SyncCacheInfo* info) : SyncCacheWriter(info, true, false) {}

SyncCacheUpgrade::~SyncCacheUpgrade() { interrupt(); }

// Stops at the first index that fails; those before it have already been passed to dropIndex().
void SyncCacheUpgrade::dropIndexOnUpgrade() {
    WriterLock lock(sWriterMutex);
    try {
        for (const char* index : OBSOLETE_INDEXES) dropIndex(index);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed droping indexes on upgrade: %s", e.what());
        throw;
    }
}

// The names are this system's own fixed table names, never outside input.
void SyncCacheUpgrade::renameTable(const std::string& from, const std::string& to) {
    WriterLock lock(sWriterMutex);
    try {
        SqliteStatement::execute(db(), "ALTER TABLE " + from + " RENAME TO " + to + ";");
    } catch (const SqliteException& e) {
        throw SyncCacheException(StringUtils::formatString(0, "Failed to rename '%s' table to '%s', rc=%d",
                                                           from.c_str(), to.c_str(), e.code()),
                                 e.code());
    }
}

// SELECT * matches columns by position, not name, so both tables need the same number of columns
// in the same order. Rows are added to what the target already holds. Table names can't be bound
// as parameters, hence the joined text.
void SyncCacheUpgrade::copyTable(const std::string& from, const std::string& to) {
    WriterLock lock(sWriterMutex);
    try {
        SqliteStatement::execute(db(), "INSERT INTO " + to + " SELECT * FROM " + from + ";");
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to copy to '" + to + "' table from '" + from + "'", e.code());
    }
}

// The name is a value here and so can be bound; it is compared with case.
bool SyncCacheUpgrade::isTableExist(const std::string& name) {
    WriterLock lock(sWriterMutex);
    std::unique_ptr<SqliteStatement> query;
    try {
        query = std::make_unique<SqliteStatement>(db(),
                                                  "SELECT COUNT(type) FROM SQLITE_MASTER WHERE TYPE='table' and NAME=?1;");
        query->bind(1, name);
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to check if table " + name + " exists (prepare)", e.code());
    }
    try {
        // COUNT yields a row even when nothing matches, so a step without one is an error, not a
        // "no".
        if (!query->step()) throw Exception("Failed to check if table " + name + " exists (step)");
    } catch (const SqliteException& e) {
        throw SyncCacheException("Failed to check if table " + name + " exists (step)", e.code());
    }
    return query->columnInt64(0) != 0;
}
