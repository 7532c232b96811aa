#include "libcloudBackup/syncTransfer/StubScanSynchronizer.h"

void StubScanSynchronizer::lock(const std::string& fullPath) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    while (mHeld.count(fullPath)) mReleased.wait(lock);
    mHeld.insert(fullPath);
}

void StubScanSynchronizer::unlock(const std::string& fullPath) {
    {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mHeld.erase(fullPath);
    }
    mReleased.notify_all();
}
