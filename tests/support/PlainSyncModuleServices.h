#pragma once
// The sync engine's owner reduced to its answers, for tests and fuzz targets
// that build the engine, or its path helpers, without the cloud backup
// module: the agent flag as set, the given database (may be null where no
// caller asks for it), and shares that are the paths themselves on volume
// "/", as on this platform. Free of gtest so that fuzz targets can use it.
#include "libcloudBackup/syncEngine/SyncModuleServices.h"

#include <string>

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
        return true;
    }

    DB* db;
    bool agent = true;
};
