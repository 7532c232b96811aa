/*
 * Counts holders under one mutex; closing first bars new ones, then waits for the count to reach
 * zero.
 */
#include "common/RemoveLock.h"

RemoveLock::RemoveLock() = default;

RemoveLock::~RemoveLock() { close(); }

bool RemoveLock::acquire() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) return false;
    ++mHolders;
    return true;
}

void RemoveLock::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Notifying under the mutex keeps a closing destructor from destroying mCond during the call.
    if (--mHolders == 0) mCond.notify_all();
}

void RemoveLock::close() {
    std::unique_lock<std::mutex> lock(mMutex);
    mClosed = true;
    mCond.wait(lock, [this] { return mHolders == 0; });
}

void RemoveLock::open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = false;
}
