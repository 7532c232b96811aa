#pragma once
// The parameters of a restore command's request.
#include "db/DataSet.h"

#include <string>

struct RestoreParams {
    DataSet mDirectoryTree;
    std::string mPathToRepository;
    // A file-system path: the listers' logical "/root" is cut off.
    std::string mRestoreRootFolder = "/";
    bool mAutomaticRebootGiven = false;
    bool mAutomaticReboot = false;
    bool mWholeFiles = false;

    static RestoreParams fromDataSet(DataSet request);
};
