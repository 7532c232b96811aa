#pragma once
// The identities of the items a scan lists: the file system's id (statfs)
// is the same for every item of one device, so it is looked up once per
// device instead of once per item, and the inode comes from the lstat the
// listing took already. Cleared at the start of each scan, so that a
// device number a remount gave to another file system is looked up again.
// Threads: any; a lock guards the table.
#include "common/FSUtils.h"
#include "common/FileUniqueId.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ScanIdentities {
public:
    // listed: the item's information as its lister read it (inode 0 when
    // it could not). Inode 0 when the item cannot be looked up.
    FileUniqueId of(const std::string& fullPath, const FSUtils::FileInfo& listed);
    void clear();

private:
    std::mutex mMutex;
    // Device number -> its file system's id (inode 0).
    std::map<int64_t, FileUniqueId> mFileSystems;
};
