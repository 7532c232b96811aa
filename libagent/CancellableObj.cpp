#include "libagent/CancellableObj.h"

#include "common/Dlog.h"
#include "libagent/Cancelator.h"

#include <chrono>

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
        if (!mCond.wait_for(lock, std::chrono::seconds(5), [this] { return mCancelled; })) {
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
