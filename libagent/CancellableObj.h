#pragma once
// One request of a cancellation group (see Cancelator). The serving thread
// calls activate() before the work and does it only on true, then
// deactivate(); the future, when given, receives whether the request was
// served. An object the group is cancelling at that moment makes
// deactivate() wait until the cancellation is complete, so the owner may
// delete the object as soon as deactivate() returns. The destructor
// deactivates. The future is not owned.
#include "common/Future.h"

#include <condition_variable>
#include <mutex>

class Cancelator;

class CancellableObj {
public:
    CancellableObj(Cancelator* group, Future<bool>* future);
    ~CancellableObj();
    CancellableObj(const CancellableObj&) = delete;
    CancellableObj& operator=(const CancellableObj&) = delete;

    bool activate();
    void deactivate();
    // Used by the group's cancel.
    void cancel();

private:
    Cancelator* mGroup;
    std::mutex mMutex;
    Future<bool>* mFuture;
    bool mActive = false;
    bool mCancelled = false;
    bool mDeactivated = false;
    std::condition_variable mCond;
};
