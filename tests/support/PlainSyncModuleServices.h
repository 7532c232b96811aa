#pragma once
// The sync engine's owner reduced to its answers, for tests and fuzz targets
// that build the engine, or its path helpers, without the cloud backup
// module: the agent flag as set, the given database (may be null where no
// caller asks for it), and shares that are the paths themselves on volume
// "/", as on this platform, no backup settings or cipher handlers, the task
// record's status as its progress, and portal versions as two-digit fields.
// Free of gtest so that fuzz targets can use it.
#include "libcloudBackup/backup/SyncModuleServices.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class PlainSyncModuleServices : public SyncModuleServices {
public:
    explicit PlainSyncModuleServices(DB* database) : db(database) {}

    bool isAgent() override { return agent; }
    DB* getDB() override { return db; }
    void getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) override {
        physicalPath = sharePath;
        if (onPhysicalPath) onPhysicalPath(sharePath);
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

    std::string getBackupSettingPath() override { return "/config/cloudbackup"; }
    EncryptHandlerFactory* getEncryptHandlerFactory() override { return nullptr; }
    int getMaxChunksInMemoryKB() override { return 0; }
    DataSet getSyncProgress(DataSet taskRecord) override {
        DataSet progress(DataSet::OBJ, "SyncProgress");
        const DataSet status = taskRecord.getAttributeNoThrow("status");
        if (status != DataSet::NullDataSet) progress.setAttribute("status", status.clone());
        return progress;
    }
    bool setPortalVersion(const std::string& version, unsigned& packed) override {
        unsigned major = 0, minor = 0, patch = 0;
        packed = 0;
        if (std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3) return false;
        packed = major * 10000 + minor * 100 + patch;
        return true;
    }
    bool isPortalVersionBefore(const std::string& version, unsigned portalPacked) override {
        unsigned packed = 0;
        return portalPacked == 0 || (setPortalVersion(version, packed) && portalPacked < packed);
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
    // Called with each path the engine asks about, on the asking thread:
    // a test's look into the engine at that moment.
    std::function<void(const std::string&)> onPhysicalPath;
};
