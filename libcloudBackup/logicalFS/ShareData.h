#pragma once
// One logical share: the folder it stands for and the volume holding it.
// A plain value.
#include <string>

struct ShareData {
    std::string mSharePath;
    std::string mVolumeName;
    bool mSimulated = false;
    int mSimFiles = 0;
    int mSimSize = 0;
};
