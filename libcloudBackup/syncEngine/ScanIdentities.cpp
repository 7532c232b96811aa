/*
 * Builds an item's identity from its listed inode and a table of file-system ids keyed by device
 * number. An unknown device, or a listing without an inode, costs an open and two calls on the
 * descriptor, whose result fills the table for later items. The mutex is not held during those
 * calls.
 */
#include "libcloudBackup/syncEngine/ScanIdentities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

FileUniqueId ScanIdentities::of(const std::string& fullPath, const FSUtils::FileInfo& listed) {
    if (listed.inode != 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto known = mFileSystems.find(listed.dev);
        if (known != mFileSystems.end())
            return FileUniqueId(static_cast<long long>(listed.inode), known->second.getFsId(),
                                known->second.getFsIdLength());
    }
    // One descriptor for both answers, so inode and file system belong to
    // the same item even while it is being replaced.
    const int fd = ::open(fullPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FileUniqueId();
    struct stat st;
    struct statfs fs;
    const bool read = ::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0;
    ::close(fd);
    if (!read) return FileUniqueId();
    const auto* fsId = reinterpret_cast<const unsigned char*>(&fs.f_fsid);
    const int fsIdLength = static_cast<int>(sizeof(fs.f_fsid));
    std::lock_guard<std::mutex> lock(mMutex);
    // Two threads may look up the same device at once; emplace keeps the entry that came first.
    mFileSystems.emplace(static_cast<int64_t>(st.st_dev), FileUniqueId(0, fsId, fsIdLength));
    return FileUniqueId(static_cast<long long>(st.st_ino), fsId, fsIdLength);
}

void ScanIdentities::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFileSystems.clear();
}
