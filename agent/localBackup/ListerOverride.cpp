/*
 * Shapes folder listings: it supplies the logical top level, maps logical paths to physical ones,
 * and hides or marks single entries. setParams() stores the extension sets that modifyEntry()
 * checks. The forCloudSync flag comes from setReqParams() or logicalExpansion() and must be set
 * before logicalToPhysicalPath() runs, because it decides how a leading "root" is read.
 */
#include "agent/localBackup/ListerOverride.h"

#include "db/Schema.h"

void ListerOverride::setParams(const FileTypeSet& excludedTypes, const FileTypeSet& matchingTypes) {
    mExcludedExtensions = excludedTypes;
    mMatchingExtensions = matchingTypes;
    mForCloudSync = false;
}

void ListerOverride::setReqParams(const std::string&, DataSet params) {
    DataSet flag = params == DataSet::NullDataSet ? params : params.getAttributeNoThrow("forCloudSync");
    mForCloudSync = flag != DataSet::NullDataSet && flag.boolValue();
}

bool ListerOverride::logicalExpansion(FolderLister::PathIter first, FolderLister::PathIter last,
                                      const FolderLister::Filter& filter,
                                      std::vector<FolderLister::DirEntry>& entries, std::vector<std::string>& types) {
    mForCloudSync = filter.forCloudSync;
    // Below the top level, a logical-only instance returns true without adding entries, which is
    // how nothing gets listed there.
    if (first != last || filter.forCloudSync) return mLogicalOnly;
    entries.clear();
    FolderLister::DirEntry root;
    root.name = "root";
    root.displayName = "/";
    if (mLogicalOnly) root.constraint = 2;
    entries.push_back(root);
    const std::string volumeType = enumString("FolderType", 2);
    for (FolderLister::DirEntry& entry : entries) {
        entry.info.type = FSUtils::DIR_TYPE;
        entry.info.extraLinks = -1;
        types.push_back(volumeType);
    }
    return true;
}

bool ListerOverride::logicalToPhysicalPath(FolderLister::PathIter first, FolderLister::PathIter last,
                                           std::string& physicalPath) {
    // "root", "home", "docs" becomes "/home/docs"; for cloud sync "root" is kept as a real folder
    // name, giving "/root/home/docs".
    if (first != last && !mForCloudSync && *first == "root") ++first;
    physicalPath.clear();
    for (; first != last; ++first) physicalPath += "/" + *first;
    if (physicalPath.empty()) physicalPath = "/";
    return true;
}

bool ListerOverride::modifyEntry(FolderLister::PathIter, FolderLister::PathIter, FolderLister::DirEntry& entry) {
    // Returning true hides the entry; marking a file below still returns false.
    if (entry.info.type == FSUtils::DIR_TYPE &&
        (entry.fullPath == "/proc" || entry.fullPath == "/sys" || entry.fullPath == "/dev"))
        return true;
    if (entry.info.type != FSUtils::FILE_TYPE) return false;
    if (mExcludedExtensions.empty() && mMatchingExtensions.empty()) return false;
    // Only the last suffix counts: "a.tar.gz" is checked as "gz". A name without a dot is never
    // marked, even when matching types are set.
    const size_t dot = entry.name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = entry.name.substr(dot + 1);
    if (mExcludedExtensions.count(extension)) {
        entry.constraint = 1;
    } else if (!mMatchingExtensions.empty() && !mMatchingExtensions.count(extension)) {
        entry.constraint = 1;
    }
    return false;
}
