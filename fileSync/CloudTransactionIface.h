#pragma once
// What the cloud file-system client needs of one backup or restore run
// (the backup-sets module implements it): the per-share caches and local
// shares, the selection and rules, the job text and the snapshot id.
// Everything handed out is borrowed and lives as long as the transaction.
#include "db/DataSet.h"

#include <string>
#include <utility>
#include <vector>

class BackupSetsHandler;
class CloudCache;
class CloudCacheIterator;
class LocalFS;

class CloudTransactionIface {
public:
    virtual ~CloudTransactionIface() = default;

    // The share of the device's own configuration, which is always backed up.
    static bool isSystemShare(const std::string& name) { return name == "Device Configuration"; }

    // The caches by share name, in name order.
    virtual std::vector<std::pair<std::string, CloudCache*>> getCloudCaches() = 0;
    // Case-insensitive; null (and a log line) when there is none.
    virtual CloudCache* getCloudCacheByVolName(const std::string& name) = 0;
    // The local shares' cloud names, in the transaction's order.
    virtual std::vector<std::string> getLocalShareNames() = 0;
    // Case-insensitive; false (and a log line) when there is no such share.
    virtual bool getLocalFSByCloudName(const std::string& name, LocalFS*& fs, CloudCache*& cache) = 0;
    // Owned by the caller.
    virtual CloudCacheIterator* list(const std::string& path, bool recursive) = 0;

    // The restore selection tree (a `children` list).
    virtual DataSet getSelection() = 0;
    virtual DataSet getBackupSets() = 0;
    virtual DataSet getBackupRules() = 0;
    virtual BackupSetsHandler* getBackupSetsHandler() = 0;
    virtual std::string getJob() = 0;
    virtual void setSnapshotId(const std::string& snapshot) = 0;
    virtual std::string getSnapshotId() = 0;
};
