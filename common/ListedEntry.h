#pragma once
// An entry of a folder listing with what its lstat told.
#include <string>

#include "common/FSUtils.h"

struct ListedEntry {
    std::string name;
    FSUtils::FileInfo info;
};
