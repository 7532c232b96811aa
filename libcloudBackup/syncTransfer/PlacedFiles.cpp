/*
 * Keeps one stat snapshot per relative name under a mutex, to be compared with a later stat and
 * used up by that single question.
 */
#include "libcloudBackup/syncTransfer/PlacedFiles.h"

void PlacedFiles::record(const std::string& relative, const struct stat& placed) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The whole map is dropped at the limit, even when the name already has an entry, which bounds
    // the memory without tracking age.
    if (mPlaced.size() >= kMaxEntries) mPlaced.clear();
    mPlaced[relative] =
        Placed{placed.st_dev, placed.st_ino, placed.st_size, placed.st_mode, placed.st_mtim, placed.st_ctim};
}

bool PlacedFiles::takeIfPlaced(const std::string& relative, const struct stat* seen) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mPlaced.find(relative);
    if (found == mPlaced.end()) return false;
    const bool placed = seen && same(found->second, *seen);
    mPlaced.erase(found);
    return placed;
}

bool PlacedFiles::empty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlaced.empty();
}

// The change time is compared too, so a user's edit that puts size and modification time back
// still differs.
bool PlacedFiles::same(const Placed& placed, const struct stat& seen) {
    return placed.device == seen.st_dev && placed.inode == seen.st_ino && placed.size == seen.st_size &&
           placed.mode == seen.st_mode && placed.modified.tv_sec == seen.st_mtim.tv_sec &&
           placed.modified.tv_nsec == seen.st_mtim.tv_nsec && placed.changed.tv_sec == seen.st_ctim.tv_sec &&
           placed.changed.tv_nsec == seen.st_ctim.tv_nsec;
}
