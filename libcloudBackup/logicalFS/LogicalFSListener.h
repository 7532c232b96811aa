#pragma once
// Whoever wants the logical file system's maps after each rebuild (the cloud
// backup module). Called on the main loop; the maps are the caller's and are
// only valid during the call.
#include "db/DataSet.h"
#include "libcloudBackup/logicalFS/LogicalFSMaps.h"

#include <string>
#include <vector>

class LogicalFSListener {
public:
    virtual ~LogicalFSListener() = default;
    // shareList: a list of {name} objects keyed by name.
    virtual void updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList,
                                         bool flag) = 0;
    virtual void updateBackupMaps(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList) = 0;
    // The shares the backup sets name at their top level.
    virtual std::vector<std::string> getConfiguredShares() = 0;
};
