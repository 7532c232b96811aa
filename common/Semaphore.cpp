/*
 * Counts units under one mutex, with separate conditions for a free unit and for all units being
 * back.
 */
#include "common/Semaphore.h"

Semaphore::Semaphore(int count) : mCount(count), mInitialCount(count) {}

Semaphore::~Semaphore() { waitUntilFullyReleased(); }

void Semaphore::acquire() {
    std::unique_lock<std::mutex> lock(mMutex);
    mAvailable.wait(lock, [this] { return mCount > 0; });
    --mCount;
}

void Semaphore::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mAvailable.notify_one();
    if (mCount == mInitialCount) mFullyReleased.notify_all();
}

void Semaphore::waitUntilFullyReleased() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Uses >= because extra releases can lift the count above its start.
    mFullyReleased.wait(lock, [this] { return mCount >= mInitialCount; });
}
