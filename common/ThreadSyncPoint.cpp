/*
 * Joins a mutex, a condition variable and a remembered notification, so a thread can give up the
 * lock, wait for a signal and hold the lock again on return. Notifiers set the flag under the
 * mutex before unlocking, and a wait clears it. A notification sent before the wait begins is
 * therefore not lost. The reader and writer variants behave alike.
 */
#include "common/ThreadSyncPoint.h"

#include "common/Dlog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct ThreadSyncPoint::impl {
    std::mutex mMutex;
    std::condition_variable mCond;
    // A flag, not a counter: two notifications before a wait satisfy just one wait.
    bool mNotified = false;
    bool mLocked = false;
    bool mHasTimeout = false;
    std::chrono::steady_clock::time_point mDeadline = std::chrono::steady_clock::now();
};

ThreadSyncPoint::ThreadSyncPoint() : mImpl(new impl) {}

ThreadSyncPoint::~ThreadSyncPoint() { ZV_ASSERT(!mImpl->mLocked); }

void ThreadSyncPoint::lock() {
    mImpl->mMutex.lock();
    ZV_ASSERT(!mImpl->mLocked);
    mImpl->mLocked = true;
}

void ThreadSyncPoint::unlock() {
    ZV_ASSERT(mImpl->mLocked);
    mImpl->mLocked = false;
    mImpl->mMutex.unlock();
}

void ThreadSyncPoint::unlockAndNotify() {
    mImpl->mNotified = true;
    unlock();
    mImpl->mCond.notify_one();
}

void ThreadSyncPoint::unlockAndNotifyAll() {
    mImpl->mNotified = true;
    unlock();
    mImpl->mCond.notify_all();
}

void ThreadSyncPoint::unlockAndNotifyReader() { unlockAndNotifyAll(); }

void ThreadSyncPoint::unlockAndNotifyWriter() { unlockAndNotifyAll(); }

void ThreadSyncPoint::setWaitTimeout(int ms) {
    ZV_ASSERT(mImpl->mLocked);
    if (ms == -1) {
        mImpl->mHasTimeout = false;
        return;
    }
    // The deadline is fixed here, not when the wait starts: after setWaitTimeout(500) and 200 ms
    // of work, 300 ms remain.
    mImpl->mDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    mImpl->mHasTimeout = true;
}

int ThreadSyncPoint::unlockWaitReadLock() { return unlockWaitLock(); }

int ThreadSyncPoint::unlockWaitWriteLock() { return unlockWaitLock(); }

int ThreadSyncPoint::unlockWaitLock() {
    {
        const bool mLocked = mImpl->mLocked;
        ZV_ASSERT(mLocked);
    }
    mImpl->mLocked = false;
    // Adopts the mutex that lock() already took; locking it again would deadlock.
    std::unique_lock<std::mutex> held(mImpl->mMutex, std::adopt_lock);
    int result = 1;
    while (!mImpl->mNotified) {
        if (!mImpl->mHasTimeout) {
            mImpl->mCond.wait(held);
        } else if (mImpl->mCond.wait_until(held, mImpl->mDeadline) == std::cv_status::timeout &&
                   !mImpl->mNotified) {
            mImpl->mHasTimeout = false;
            result = 0;
            break;
        }
    }
    mImpl->mNotified = false;
    if (result == 1) {
        const bool mLocked = mImpl->mLocked;
        ZV_ASSERT(!mLocked);
    }
    mImpl->mLocked = true;
    // Keeps the mutex locked for the caller, who must still unlock after either result.
    held.release();
    return result;
}
