/*
 * Supplies the answers of a platform without logical shares or variables: lookups mostly fail or
 * do nothing, and a share's name is taken as its path. The one shared state is the pointer to the
 * maps, which starts at an empty set and is swapped whole under a lock.
 */
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

BackupFSHelper::BackupFSHelper() : mMaps(std::make_shared<LogicalFSMaps>()) {}

bool BackupFSHelper::resolveEnvVariable(const std::string&, std::vector<std::string>&, const std::string&, bool) {
    return false;
}

void BackupFSHelper::updateStorageMap(bool) {}

void BackupFSHelper::updateStorageMap(const std::vector<BackupStorageIface::Volume>&) {}

bool BackupFSHelper::getShareFullPathAndVol(const std::string&, std::string&, std::string&) { return false; }

bool BackupFSHelper::getPhysicalPathToShare(const std::string& share, std::string& path) {
    path = share;
    return true;
}

bool BackupFSHelper::isShareDefinedOnPath(const std::string&, CloudTransaction*) { return true; }

bool BackupFSHelper::getShareAndVol(const std::string&, std::string&, std::string&) { return false; }

bool BackupFSHelper::shouldSupportExtendedAttributes(const std::string&) { return false; }

void BackupFSHelper::snapshotRemoved() {}

std::string BackupFSHelper::getMaxFreeSpaceVolume(const VolumeMap&) { return ""; }

// The maps' own comparison ignores case, so Docs finds docs.
bool BackupFSHelper::checkIfShareExist(const std::string& name) { return maps()->shares.count(name) != 0; }

bool BackupFSHelper::getIsNestedShare(const std::string&, DB*, std::string&, CloudTransaction*) { return false; }

bool BackupFSHelper::isShareRootExists() { return false; }

std::shared_ptr<const LogicalFSMaps> BackupFSHelper::maps() const {
    // The lock covers just the pointer copy; a reader's snapshot lives on after setMaps replaces
    // it, until its last holder lets go.
    std::lock_guard<std::mutex> lock(mMapsLock);
    return mMaps;
}

void BackupFSHelper::setMaps(std::shared_ptr<const LogicalFSMaps> maps) {
    std::lock_guard<std::mutex> lock(mMapsLock);
    mMaps = std::move(maps);
}
