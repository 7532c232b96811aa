#pragma once
// The volumes a selection tree names, for the storage preparation of a backup.
#include "db/DataSet.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"

#include <vector>

class BackupVolumes {
public:
    // One volume per child of the root (path and name both the child's name);
    // a childless root gives itself when included, else none.
    static void getVolumeList(DataSet tree, std::vector<BackupStorageIface::Volume>& volumes);
};
