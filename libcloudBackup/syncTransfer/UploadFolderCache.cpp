/*
 * Keeps a chain of open folders from the root down to the last one asked for. open first checks
 * the root against its recorded device and inode, then walks the wanted components along the chain
 * and keeps the levels that still match. The rest are closed and opened anew, each through the
 * folder above it.
 */
#include "libcloudBackup/syncTransfer/UploadFolderCache.h"

#include "common/Exception.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// "a/b" gives two components and "" none, which leaves just the root level.
std::vector<std::string> componentsOf(const std::string& dir) {
    std::vector<std::string> components;
    for (size_t start = 0; start < dir.size();) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        components.push_back(dir.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

bool sameDirectory(const struct stat& entry, dev_t device, ino_t inode) {
    return S_ISDIR(entry.st_mode) && entry.st_dev == device && entry.st_ino == inode;
}

}  // namespace

const TargetFolder& UploadFolderCache::open(const std::string& root, const std::string& dir) {
    if (root != mRoot || !rootInPlace()) {
        mLevels.clear();
        mRoot.clear();
        mLevels.push_back(levelOf(std::make_unique<TargetFolder>(root, "", false), ""));
        // Set after the root has opened: if that throws, the cache stays empty and the next call
        // starts over.
        mRoot = root;
    }
    const std::vector<std::string> components = componentsOf(dir);
    // The levels kept: those that name the same components and are still in place.
    size_t kept = 1;
    struct stat entry;
    while (kept < mLevels.size() && kept - 1 < components.size() && mLevels[kept].name == components[kept - 1] &&
           mLevels[kept - 1].folder->stat(mLevels[kept].name, entry) &&
           sameDirectory(entry, mLevels[kept].device, mLevels[kept].inode))
        ++kept;
    // After "a/b", a call for "a/c" keeps the root and "a", closes "b" and opens "c". If an open
    // below throws, the levels before it remain a valid chain for the next call.
    mLevels.resize(kept);
    for (size_t i = kept - 1; i < components.size(); ++i)
        mLevels.push_back(levelOf(std::make_unique<TargetFolder>(*mLevels.back().folder, components[i]), components[i]));
    return *mLevels.back().folder;
}

// The root is looked up by its path, links included, as TargetFolder opens it.
bool UploadFolderCache::rootInPlace() const {
    struct stat entry;
    return !mLevels.empty() && ::stat(mRoot.c_str(), &entry) == 0 &&
           sameDirectory(entry, mLevels[0].device, mLevels[0].inode);
}

UploadFolderCache::Level UploadFolderCache::levelOf(std::unique_ptr<TargetFolder> folder, const std::string& name) {
    struct stat self;
    if (!folder->stat(".", self)) throw Exception("Failed to read the open folder " + name, std::strerror(errno));
    return {std::move(folder), name, self.st_dev, self.st_ino};
}
