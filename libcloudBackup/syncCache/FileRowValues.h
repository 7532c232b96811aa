#pragma once
// What a files-table row says of its item: its place, its identity on
// disk, its attribute text, whether it is a tombstone and its modification
// time. The version stamps and the sync status travel beside it. A plain
// value.
#include "common/FileUniqueId.h"

#include <string>

struct FileRowValues {
    std::string path;
    std::string name;
    FileUniqueId uniqueId;
    std::string attr;
    bool deleted = false;
    long long modifiedDate = 0;
};
