/*
 * Tracks each request's object in one of two sets, and the set it is in decides who may finish it.
 * An object starts in mPending; activateObj() moves it to mActive, or removePendingObj() or the
 * loop in cancel() takes it out. Each of these erases under mMutex, so only one of them gets the
 * object. Active objects leave through finishActivatedObj(), which wakes
 * waitForActivatedObjects().
 */
#include "libagent/Cancelator.h"

#include "libagent/CancellableObj.h"

CancellableObj* Cancelator::generateObj(Future<bool>* future) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mCancelled) return nullptr;
    CancellableObj* obj = new CancellableObj(this, future);
    mPending.insert(obj);
    return obj;
}

void Cancelator::cancel() {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mCancelled) return;
        // Set before the loop below: until reset(), generateObj() adds nothing more, so mPending
        // can only shrink and the loop ends.
        mCancelled = true;
        mListener = nullptr;
    }
    // Objects are cancelled without the group's mutex: the lock order is
    // object first.
    while (CancellableObj* obj = getFirstPendingObj()) obj->cancel();
}

// Does not bring back the listener that cancel() dropped; it must be registered again.
void Cancelator::reset() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mCancelled = false;
}

bool Cancelator::isEmpty() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mActive.empty() && mPending.empty();
}

void Cancelator::waitForActivatedObjects() {
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mActive.empty(); });
}

void Cancelator::registerListener(ObjectCountListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mListener = listener;
}

void Cancelator::unRegisterListener() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mListener = nullptr;
}

bool Cancelator::activateObj(CancellableObj* obj) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // mCancelled is tested first so that a refused object stays in mPending for cancel() to find.
    if (mCancelled || mPending.erase(obj) == 0) return false;
    mActive.insert(obj);
    return true;
}

void Cancelator::finishActivatedObj(CancellableObj* obj) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mActive.erase(obj);
    // With one object still pending, the last active one wakes the waiters but not the listener.
    if (!mActive.empty()) return;
    mCond.notify_all();
    if (mListener && mPending.empty()) mListener->notifyNoObjects();
}

bool Cancelator::removePendingObj(CancellableObj* obj) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mPending.erase(obj) != 0;
}

CancellableObj* Cancelator::getFirstPendingObj() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mPending.empty()) return nullptr;
    CancellableObj* obj = *mPending.begin();
    mPending.erase(mPending.begin());
    return obj;
}
