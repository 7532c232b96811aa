#include "fileSync/TargetFolderCache.h"

#include "fileSync/TargetFolder.h"

#include <utility>

TargetFolderCache::TargetFolderCache(std::string root) : mRoot(std::move(root)) {}

std::shared_ptr<const TargetFolder> TargetFolderCache::open(const std::string& rel, bool create) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFolder || mRel != rel) {
        // Opened under the lock: workers starting in a new folder together open it once.
        mFolder.reset();
        mFolder = std::make_shared<const TargetFolder>(mRoot, rel, create);
        mRel = rel;
    }
    return mFolder;
}
