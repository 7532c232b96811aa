#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"

FilesChangedSignal::Mark FilesChangedSignal::mark() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChanges;
}

void FilesChangedSignal::notify() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mChanges;
    }
    mChanged.notify_all();
}

bool FilesChangedSignal::waitPast(Mark seen, boost::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mChanges != seen; });
}
