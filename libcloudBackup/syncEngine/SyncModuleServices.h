#pragma once
// What the sync engine asks of the cloud backup module that owns it: the
// agent flag, the configuration database, the logical file system's share
// paths and the bandwidth limits of sync transfers. The module implements
// it and outlives the engine.
#include "db/DataSet.h"

#include <string>

class DB;

class SyncModuleServices {
public:
    virtual ~SyncModuleServices() = default;

    virtual bool isAgent() = 0;
    virtual DB* getDB() = 0;
    // Shares are the paths themselves here: the answer is `sharePath`.
    virtual void getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) = 0;
    // Here `fullPath` is `path` and `volume` is "/".
    virtual bool getShareFullPathAndVol(const std::string& path, std::string& fullPath, std::string& volume) = 0;
    // The sync transfers' limits in KB per second within schedule (null:
    // always); zero limits lift them.
    virtual void modifySyncThrottling(int inKBps, int outKBps, DataSet schedule) = 0;
};
