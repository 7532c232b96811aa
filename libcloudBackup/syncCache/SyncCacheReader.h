#pragma once
// One read connection to a volume's sync cache. Every component that reads
// the cache owns a reader of its own; its methods take the reader's
// recursive lock, which iterators it hands out keep until they are gone.
// Owned by its creator; the SyncCacheInfo must outlive it.
#include "libcloudBackup/syncCache/SyncCacheBase.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <memory>

class SyncCacheReader : public SyncCacheBase {
public:
    // A new open read-only reader; throws "Failed creating DB connection".
    static std::unique_ptr<SyncCacheReader> createSyncCacheReader(SyncCacheInfo* info, bool skipInitialisation);

    SyncCacheReader(SyncCacheInfo* info, bool skipInitialisation);
    ~SyncCacheReader() override;

    // A reader never creates tables.
    void createTables() override {}

    // The highest download-queue id, 0 for an empty queue (64-bit: queue
    // ids never wrap).
    virtual long long getMaxIdInDownloadQueue();

    boost::recursive_mutex& getLock() { return mReaderMutex; }

private:
    boost::recursive_mutex mReaderMutex;
};
