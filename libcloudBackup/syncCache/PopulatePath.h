#pragma once
// One folder path whose placeholders are being created, with the GVSN of
// the folder's record (a populatePaths row). A plain value.
#include "fileSync/FileGuid.h"

#include <string>

struct PopulatePath {
    long long folderId = 0;
    std::string path;
    FileVersion gvsn;
};
