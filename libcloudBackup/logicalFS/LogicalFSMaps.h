#pragma once
// The maps of the logical file system: share name to share, volume name to
// volume path, names compared without regard to letter case (also on
// case-sensitive file systems).
#include "common/StringUtils.h"
#include "libcloudBackup/logicalFS/ShareData.h"

#include <map>
#include <string>

using ShareMap = std::map<std::string, ShareData, case_insensitive_less>;
using VolumeMap = std::map<std::string, std::string, case_insensitive_less>;

struct LogicalFSMaps {
    ShareMap shares;
    VolumeMap volumes;
};
