#include "libagent/CancellableObj.h"

#include "common/Dlog.h"
#include "common/UptimeWait.h"
#include "libagent/Cancelator.h"

namespace {
// How long a cancellation may take before it is reported as stuck.
constexpr unsigned kCancelWarningMs = 5000;
}  // namespace

CancellableObj::CancellableObj(Cancelator* group, Future<bool>* future) : mGroup(group), mFuture(future) {}

CancellableObj::~CancellableObj() { deactivate(); }

bool CancellableObj::activate() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCancelled) return false;
    mActive = mGroup->activateObj(this);
    return mActive;
}

void CancellableObj::deactivate() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCancelled || mDeactivated) return;
    if (mActive) {
        mGroup->finishActivatedObj(this);
    } else if (!mGroup->removePendingObj(this)) {
        // The group's cancel has taken this object and is about to cancel
        // it: returning earlier would let the owner free it under cancel().
        // The pause takes the mutex itself.
        lock.unlock();
        const bool cancelled =
            rs_wait_uptime_on(mMutex, mCond, rs_uptime_ms(), kCancelWarningMs, [this] { return mCancelled; });
        lock.lock();
        if (!cancelled) {
            DlogFunc(DLOG_ERROR, "Cancelator: timeout on obj destruction\n");
            mCond.wait(lock, [this] { return mCancelled; });
        }
    }
    if (mFuture && !mCancelled) mFuture->set(mActive);
    mDeactivated = true;
}

void CancellableObj::cancel() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled = true;
    mGroup = nullptr;
    if (mFuture) mFuture->set(false);
    mCond.notify_all();
}
