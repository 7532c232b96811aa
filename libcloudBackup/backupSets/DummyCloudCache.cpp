/*
 * Makes up a share's listing from two numbers, the file count and the size in KB, instead of
 * reading a database. Iterators hold a pointer to the single cache and start at its mNextIndex,
 * which a listing moves forward when it reaches its end. The counts must therefore be set before
 * the listing is walked.
 */
#include "libcloudBackup/backupSets/DummyCloudCache.h"

#include "common/Uptime.h"
#include "fileSync/CloudUtils.h"

#include <ctime>
#include <mutex>

std::unique_ptr<DummyCloudCache> DummyCloudCache::mInstance;

namespace {

std::mutex gInstanceLock;

FSUtils::FileInfo syntheticInfo(FSUtils::fileType type, long long size) {
    FSUtils::FileInfo info;
    info.type = type;
    info.size = static_cast<uint64_t>(size);
    // The time of the call, so entries carry the moment they were listed.
    info.writeTime = static_cast<int32_t>(rs_calendar_time());
    info.mode = 0755;
    info.uid = 0;
    info.gid = 0;
    return info;
}

}  // namespace

DummyCloudCache::DummyCloudCache(const std::string& folder) : CloudCacheDB(folder), mFolderName(folder) {}

DummyCloudCache* DummyCloudCache::getInstance(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gInstanceLock);
    // Checked under the lock, so two threads asking first cannot both create the instance.
    if (!mInstance) mInstance.reset(new DummyCloudCache(folder));
    return mInstance.get();
}

std::unique_ptr<CloudCacheIterator> DummyCloudCache::list(const std::string&, bool) {
    return std::make_unique<DummyFilesIterator>(this);
}

std::unique_ptr<CloudCacheIterator> DummyCloudCache::listUpdatedFile() {
    return std::make_unique<DummyFilesIterator>(this);
}

void DummyCloudCache::getChangedFilesDetails(long long& totalSize, int& count) {
    count = mFileCount;
    // Widened before multiplying: 3000 files of 1024 KB make 3145728000 bytes, more than a 32-bit
    // int holds.
    totalSize = static_cast<long long>(mFileCount) * mFileSizeKB * 1024;
}

void DummyCloudCache::getRestoredFilesDetails(long long& totalSize, int& count) {
    getChangedFilesDetails(totalSize, count);
}

DummyCloudCache::DummyFilesIterator::DummyFilesIterator(DummyCloudCache* cache)
    : mCache(cache), mCounter(cache->mNextIndex) {}

// Counter 0 stands for the folder, 1 and up for the files. With mFileCount 2 the calls give
// "public", "file1", "file2", then false with mNextIndex at 3, where the next iterator starts and
// ends at once. A listing given up halfway leaves mNextIndex unchanged.
bool DummyCloudCache::DummyFilesIterator::nextImpl() {
    CloudFile& file = *mFile;
    if (mCounter == 0) {
        file.mName = "public";
        file.mFullPath.clear();
        file.mSize = 0;
        file.mFileInfo = syntheticInfo(FSUtils::DIR_TYPE, 0);
        file.mAttributes = CloudUtils::toString(file.mFileInfo, "public", false);
        mCounter = 1;
        return true;
    }
    if (mCounter > mCache->mFileCount) {
        mCache->mNextIndex = mCounter;
        return false;
    }
    file.mName = "file" + std::to_string(mCounter);
    file.mPath = "public";
    file.mFullPath = "public";
    file.mSize = static_cast<long long>(mCache->mFileSizeKB) * 1024;
    file.mFileInfo = syntheticInfo(FSUtils::FILE_TYPE, file.mSize);
    file.mAttributes = CloudUtils::toString(file.mFileInfo, file.mName, false);
    ++mCounter;
    return true;
}
