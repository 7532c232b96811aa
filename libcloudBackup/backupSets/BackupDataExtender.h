#pragma once
// The data extender of the backup-set folder listing: the shares that the
// backup sets select but the volume level lacks are added as entries of
// type "offlineShare", and a listing below such a share answers an empty
// level until the share is listed again. Main loop only; the listener is
// borrowed and must outlive the extender.
#include "libmodules/FolderLister.h"

#include <string>
#include <vector>

class LogicalFSListener;

class BackupDataExtender : public FolderLister::DataExtender {
public:
    explicit BackupDataExtender(LogicalFSListener* listener) : mListener(listener) {}

    void addSelectedMissingDrives(std::vector<FolderLister::DirEntry>& entries,
                                  std::vector<std::string>& types) override;
    bool isVolumeOffline(const std::string& name) override;

private:
    LogicalFSListener* mListener;
    std::vector<std::string> mOfflineVolumes;
};
