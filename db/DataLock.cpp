/*
 * Each guard consults a per-thread record of what is held: the outermost guard locks the mutex and
 * sets the record, while nested ones touch neither and leave the undoing to the outermost.
 */
#include "db/DataLock.h"

#include "common/Dlog.h"

namespace {

enum Held { NONE, SHARED, EXCLUSIVE };
thread_local Held tHeld = NONE;

}  // namespace

DataLock::Shared::Shared(DataLock& lock) : mLock(lock), mLocked(tHeld == NONE) {
    if (!mLocked) return;
    mLock.mMutex.lock_shared();
    tHeld = SHARED;
}

DataLock::Shared::~Shared() {
    if (!mLocked) return;
    tHeld = NONE;
    mLock.mMutex.unlock_shared();
}

DataLock::Exclusive::Exclusive(DataLock& lock) : mLock(lock), mLocked(tHeld == NONE) {
    ZV_ASSERT(tHeld != SHARED);
    if (!mLocked) return;
    mLock.mMutex.lock();
    tHeld = EXCLUSIVE;
}

DataLock::Exclusive::~Exclusive() {
    if (!mLocked) return;
    tHeld = NONE;
    mLock.mMutex.unlock();
}
