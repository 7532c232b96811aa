#pragma once
// The shares a backup run reads, the volumes they lie on, and the names of
// every share the device has: the portal's shares missing from those are
// removed from the backup unless the run keeps deleted shares.
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"

#include <string>
#include <vector>

struct BackupShares {
    ShareMap shares;
    VolumeMap volumes;
    std::vector<std::string> names;
};
