#pragma once
// A cancellation group for requests a component hands to other threads and
// may have to abandon together. Each request gets a CancellableObj from
// generateObj(): pending until the serving thread activates it, active until
// it deactivates it. cancel() cancels every pending object (their futures
// receive false) and lets active ones finish; waitForActivatedObjects()
// then waits for them. The group never deletes objects and must outlive
// them. Any thread may use it. Lock order: an object's mutex, then the
// group's; the listener is called with both held and must not call back.
#include "common/Future.h"

#include <condition_variable>
#include <mutex>
#include <set>

class CancellableObj;

class ObjectCountListener {
public:
    virtual ~ObjectCountListener() = default;
    // The last active object finished and nothing is pending.
    virtual void notifyNoObjects() = 0;
};

class Cancelator {
public:
    Cancelator() = default;
    Cancelator(const Cancelator&) = delete;
    Cancelator& operator=(const Cancelator&) = delete;

    // A new pending object owned by the caller; null when cancelled.
    CancellableObj* generateObj(Future<bool>* future);
    void cancel();
    void reset();
    bool isEmpty();
    void waitForActivatedObjects();
    void registerListener(ObjectCountListener* listener);
    void unRegisterListener();

    bool activateObj(CancellableObj* obj);
    void finishActivatedObj(CancellableObj* obj);
    bool removePendingObj(CancellableObj* obj);
    bool finishPendingObj(CancellableObj* obj) { return removePendingObj(obj); }
    CancellableObj* getFirstPendingObj();

private:
    bool mCancelled = false;
    std::recursive_mutex mMutex;
    std::condition_variable_any mCond;
    std::set<CancellableObj*> mActive;
    std::set<CancellableObj*> mPending;
    ObjectCountListener* mListener = nullptr;
};
