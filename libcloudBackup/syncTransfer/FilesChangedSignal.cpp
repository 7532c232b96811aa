#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"

FilesChangedSignal::Mark FilesChangedSignal::mark() const {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mChanges;
}

void FilesChangedSignal::notify() {
    {
        boost::lock_guard<boost::mutex> lock(mMutex);
        ++mChanges;
    }
    mChanged.notify_all();
}

bool FilesChangedSignal::waitPast(Mark seen, boost::chrono::milliseconds limit) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mChanges != seen; });
}
