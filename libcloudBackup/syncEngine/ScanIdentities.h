#pragma once
// The identities of the items a scan lists: the file system's id (statfs)
// is the same for every item of one device, so it is looked up once per
// device instead of once per item, and an item costs one lstat. Cleared at the start of each scan, so that a
// device number a remount gave to another file system is looked up again.
// Threads: any; a lock guards the table.
#include "common/FileUniqueId.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ScanIdentities {
public:
    // Inode 0 when the item cannot be looked up.
    FileUniqueId of(const std::string& fullPath);
    void clear();

private:
    std::mutex mMutex;
    // Device number -> its file system's id (inode 0).
    std::map<int64_t, FileUniqueId> mFileSystems;
};
