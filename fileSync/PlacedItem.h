#pragma once
// The file a download put at its name, as it was the moment before it took
// the name: the download's record must describe this file, not whatever a
// user made of the name since (moved it away, wrote into it), or the user's
// change would look like the download itself.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"

#include <string>

class TargetFolder;

struct PlacedItem {
    FileUniqueId id;
    FSUtils::FileInfo info;

    bool known() const { return id.inode != 0; }

    // The entry of folder about to be renamed to its name (the agent's own
    // temporary file, which no user touches); false, and unknown, when it
    // cannot be read.
    bool readFrom(const TargetFolder& folder, const std::string& name);
};
