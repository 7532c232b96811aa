#pragma once
// What the sync engine asks of the cloud backup module that owns it: the
// agent flag, the configuration database, the logical file system's share
// paths, the bandwidth limits of sync transfers, the transfer settings its
// CloudFS and FileSync are built with, the progress record of its task and
// the portal version rule. The module implements it and outlives the engine.
#include "db/DataSet.h"

#include <string>

class DB;
class EncryptHandlerFactory;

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

    // The cloud backup settings' path ("<path>/maxBufferedCloudReq" sizes
    // the engine's request window), the cipher handlers and the in-memory
    // chunk limit.
    virtual std::string getBackupSettingPath() = 0;
    virtual EncryptHandlerFactory* getEncryptHandlerFactory() = 0;
    virtual int getMaxChunksInMemoryKB() = 0;
    // The "SyncProgress" record of a "/proc/bgtasks" entry.
    virtual DataSet getSyncProgress(DataSet taskRecord) = 0;
    // "major.minor.patch" as one comparable number; false when not three numbers.
    virtual bool setPortalVersion(const std::string& version, unsigned& packed) = 0;
    // True when portalPacked is 0 (unknown) or older than version.
    virtual bool isPortalVersionBefore(const std::string& version, unsigned portalPacked) = 0;
};
