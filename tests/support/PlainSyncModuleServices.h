#pragma once
// The sync engine's owner reduced to its answers, for tests and fuzz targets
// that build the engine, or its path helpers, without the cloud backup
// module: the agent flag as set, the given database (may be null where no
// caller asks for it), and shares that are the paths themselves on volume
// "/", as on this platform. Free of gtest so that fuzz targets can use it.
#include "libcloudBackup/syncEngine/SyncModuleServices.h"

#include <string>
#include <vector>

class PlainSyncModuleServices : public SyncModuleServices {
public:
    explicit PlainSyncModuleServices(DB* database) : db(database) {}

    bool isAgent() override { return agent; }
    DB* getDB() override { return db; }
    void getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) override {
        physicalPath = sharePath;
    }
    bool getShareFullPathAndVol(const std::string& path, std::string& fullPath, std::string& volume) override {
        fullPath = path;
        volume = "/";
        return shareResolves;
    }
    // Recorded, in the order given.
    void modifySyncThrottling(int inKBps, int outKBps, DataSet schedule) override {
        throttling.push_back({inKBps, outKBps, schedule != DataSet::NullDataSet});
    }

    struct Throttling {
        int in;
        int out;
        bool scheduled;
    };
    DB* db;
    bool agent = true;
    // False: no share holds any path.
    bool shareResolves = true;
    std::vector<Throttling> throttling;
};
