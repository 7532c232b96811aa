/*
 * Answers for any volume with the one folder given at construction.
 */
#include "agent/WYXFSHelper.h"

WYXFSHelper::WYXFSHelper(const std::string& folder) : mFolder(folder) {}

bool WYXFSHelper::getVolumePath(const std::string&, std::string& path, DBTransaction*) {
    path = mFolder;
    return true;
}

std::string WYXFSHelper::getReadyVolume(DBTransaction*) { return ""; }

bool WYXFSHelper::isStorageInitialized() { return true; }

// Listeners are not kept, as the folder is constant and has no changes to report.
void WYXFSHelper::registerListener(DBListener*) {}

bool WYXFSHelper::forcePersistentStorage() { return true; }
