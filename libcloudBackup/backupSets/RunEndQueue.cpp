/*
 * Queues each end under the lock and has the dispatcher call back later; one call drains whatever
 * is queued.
 */
#include "libcloudBackup/backupSets/RunEndQueue.h"

#include "libagent/ServiceDispatcher.h"

RunEndQueue::~RunEndQueue() { ServiceDispatcher::instance()->cancelDeferred(this); }

void RunEndQueue::post(E_GenericRC rc, std::string message) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mEnds.emplace_back(rc, std::move(message));
    }
    ServiceDispatcher::instance()->execLater(this);
}

void RunEndQueue::operator()() {
    for (;;) {
        std::pair<E_GenericRC, std::string> end;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mEnds.empty()) return;
            end = std::move(mEnds.front());
            mEnds.pop_front();
        }
        // Runs with the lock released, so a handler may itself post without deadlock.
        mHandler(end.first, end.second);
    }
}
