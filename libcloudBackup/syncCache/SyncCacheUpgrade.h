#pragma once
// A bare write connection to a sync cache for the one-off work after an
// upgrade: it creates no tables, prepares no statements and has no reader
// or checkpoint thread; it drops the indexes older agents built. Owned by
// the engine's upgrade thread for that thread's run; its operations take
// the process-wide writer lock.
#include "libcloudBackup/syncCache/SyncCacheWriter.h"

#include <memory>
#include <string>

class SyncCacheUpgrade : public SyncCacheWriter {
public:
    static std::unique_ptr<SyncCacheUpgrade> createSyncCacheUpgrade(SyncCacheInfo* info);

    explicit SyncCacheUpgrade(SyncCacheInfo* info);
    ~SyncCacheUpgrade() override;

    void createTables() override {}
    void termStatements() override {}

    // Drops the obsolete indexes in order; an absent one is no error, and
    // those dropped before a failure stay dropped.
    void dropIndexOnUpgrade();
    void renameTable(const std::string& from, const std::string& to);
    void copyTable(const std::string& from, const std::string& to);
    bool isTableExist(const std::string& name);

    // Dropped in this order.
    static const char* const OBSOLETE_INDEXES[5];
};
