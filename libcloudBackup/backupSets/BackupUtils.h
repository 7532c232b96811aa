#pragma once
// Builds selection trees from lists of backup paths, resolving their logical
// top folders through the logical file system of backup roots. A process-wide
// singleton: the composition root creates it on the main thread and sets the
// logical file system, which it borrows for the life of the process.
#include "db/DataSet.h"

#include <string>

class BackupFSHelper;

class BackupUtils {
public:
    static BackupUtils* instance();

    void setLogicalFS(BackupFSHelper* logicalFS) { mLogicalFS = logicalFS; }
    BackupFSHelper* logicalFS() const { return mLogicalFS; }

    // Splits a backup path into its share and the rest; "\" becomes "/" in
    // path. An absolute path lies in the share "root" when that root exists.
    void getPrefixSuffix(std::string& path, std::string& prefix, std::string& suffix);
    // A "DirEntry" tree rooted at "root" from a list of path values; the
    // last component of each path is included (isTemplate when marked).
    DataSet buildBackupTree(DataSet paths, bool lowerCaseDrives, const std::string& userName, bool markTemplates);

private:
    BackupUtils() = default;

    BackupFSHelper* mLogicalFS = nullptr;
};
