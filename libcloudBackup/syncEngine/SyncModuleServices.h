#pragma once
// What the sync engine asks of the cloud backup module that owns it: the
// agent flag, the configuration database and the logical file system's
// share paths. The module implements it and outlives the engine.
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
};
