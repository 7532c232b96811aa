#pragma once
// The folder lister's override for listings of this computer's own file
// system: the whole file system appears below one logical folder "root"
// shown as "/", the kernel's pseudo file systems /proc, /sys and /dev are
// hidden, and files whose extension the file-type filters keep out of the
// backup are marked (never hidden). A logical-only instance lists that one
// folder, marked not selectable, and nothing below it.
//
// Main loop only (listings and setParams); no lock.
#include "agent/localBackup/FileTypesFilters.h"
#include "libmodules/FolderLister.h"

class ListerOverride : public FolderLister::Override {
public:
    explicit ListerOverride(bool logicalOnly) : mLogicalOnly(logicalOnly) {}

    // Extensions without the leading dot.
    void setParams(const FileTypeSet& excludedTypes, const FileTypeSet& matchingTypes);

    bool logicalExpansion(FolderLister::PathIter first, FolderLister::PathIter last,
                          const FolderLister::Filter& filter, std::vector<FolderLister::DirEntry>& entries,
                          std::vector<std::string>& types) override;
    // Takes the request's forCloudSync flag, so that the lister's first
    // mapping (the existence check) does not use the previous request's.
    void setReqParams(const std::string& path, DataSet params) override;
    // Always true.
    bool logicalToPhysicalPath(FolderLister::PathIter first, FolderLister::PathIter last,
                               std::string& physicalPath) override;
    bool modifyEntry(FolderLister::PathIter first, FolderLister::PathIter last,
                     FolderLister::DirEntry& entry) override;

private:
    FileTypeSet mExcludedExtensions;
    FileTypeSet mMatchingExtensions;
    const bool mLogicalOnly;
    // The forCloudSync flag of the listing being served.
    bool mForCloudSync = false;
};
