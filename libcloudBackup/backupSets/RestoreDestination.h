#pragma once
// Where a restore puts the files it brings down: below rootFolder ("/" puts
// them back where they were), with the selection's leading skipPath left
// out, and what happens to a file already there. A plain value.
#include "fileSync/eOverwriteMode.h"

#include <string>

struct RestoreDestination {
    std::string rootFolder;
    std::string skipPath;
    eOverwriteMode mode = OVERWRITE_ALWAYS;
};
