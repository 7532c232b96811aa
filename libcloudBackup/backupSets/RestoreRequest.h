#pragma once
// One restore as its caller asks for it. A plain value; the tree is a
// handle, so a holder that hands it on to be changed hands on a clone.
#include "db/DataSet.h"
#include "libcloudBackup/backupSets/OverwriteMode.h"

#include <string>

struct RestoreRequest {
    std::string snapshot;
    // The selection: "DirEntry" children marked "isIncluded".
    DataSet tree;
    E_OverwriteMode overwrite = 0;
    // "/" puts the files back where they were; else the folder below which
    // they go.
    std::string rootFolder;
    // The leading path of the selection that the root folder stands for.
    std::string skipPath;
    // The extended attributes come back too.
    bool xattr = false;
    // A restore into one share of its own: its name and path; both empty
    // for any other.
    std::string shareName;
    std::string sharePath;
};
