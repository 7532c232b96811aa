/*
 * Passes the sync engine's share-path questions on to the logical file system.
 */
#include "agent/AgentSyncModuleServices.h"

#include "libcloudBackup/logicalFS/BackupFSHelper.h"

void AgentSyncModuleServices::getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) {
    // Default answer: if the logical file system leaves the output untouched, the caller gets the
    // share path itself back.
    physicalPath = sharePath;
    mLogicalFS->getPhysicalPathToShare(sharePath, physicalPath);
}

bool AgentSyncModuleServices::getShareFullPathAndVol(const std::string& path, std::string& fullPath,
                                                     std::string& volume) {
    return mLogicalFS->getShareFullPathAndVol(path, fullPath, volume);
}
