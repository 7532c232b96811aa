#pragma once
// One pinned (kept fully local) folder path of a synced folder. A plain
// value; sets of them hold every path of a folder, ordered by folder id and
// then path.
#include <string>
#include <tuple>

struct PinnedSubFolder {
    long long folderId = 0;
    std::string path;
    bool pinned = false;

    bool operator<(const PinnedSubFolder& other) const {
        return std::tie(folderId, path) < std::tie(other.folderId, other.path);
    }
};
