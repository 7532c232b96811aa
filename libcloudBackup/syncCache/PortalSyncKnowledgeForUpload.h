#pragma once
// The portal's knowledge of a folder reduced to what the portal lacks of
// the agent's changes, when local changes are chosen for upload.
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"

#include <string>

class PortalSyncKnowledgeForUpload : public PortalSyncKnowledge {
public:
    PortalSyncKnowledgeForUpload(long long folderId, SyncCacheReader* reader) : PortalSyncKnowledge(folderId, reader) {}

    // Leaves the devices of deviceVector whose changes the portal lacks,
    // at the versions from which it lacks them, plus deviceId (exactly)
    // whenever deviceVector holds it.
    void updateVersionsFromDeviceKnowledge(const VersionsVector& deviceVector, const std::string& deviceId);
};
