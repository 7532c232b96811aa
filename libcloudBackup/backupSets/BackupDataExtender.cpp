#include "libcloudBackup/backupSets/BackupDataExtender.h"

#include "libcloudBackup/logicalFS/LogicalFSListener.h"

#include <algorithm>

void BackupDataExtender::addSelectedMissingDrives(std::vector<FolderLister::DirEntry>& entries,
                                                  std::vector<std::string>& types) {
    if (!mListener) return;
    for (const std::string& share : mListener->getConfiguredShares()) {
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const FolderLister::DirEntry& e) { return e.name == share; });
        if (listed) {
            mOfflineVolumes.erase(std::remove(mOfflineVolumes.begin(), mOfflineVolumes.end(), share),
                                  mOfflineVolumes.end());
            continue;
        }
        FolderLister::DirEntry entry;
        entry.name = share;
        entry.displayName = share;
        entry.fullPath = share;
        entries.push_back(entry);
        types.push_back("offlineShare");
        mOfflineVolumes.push_back(share);
    }
}

bool BackupDataExtender::isVolumeOffline(const std::string& name) {
    return std::find(mOfflineVolumes.begin(), mOfflineVolumes.end(), name) != mOfflineVolumes.end();
}
