/*
 * Runs performRequest() on a thread started for this one request, turns what it throws into a
 * failure, and posts the request so that the answer and the delete happen on the main loop. Once
 * posted, the request belongs to the main loop and the thread must not touch it.
 */
#include "libagent/RequestInTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "libagent/ServiceDispatcher.h"

RequestInTask::RequestInTask(CmdResponseIface* response, const std::string& name)
    : RequestAsync(response, name) {}

RequestInTask::~RequestInTask() {
    if (mHasThread) CloseThread(mThread);
}

RequestInTask* RequestInTask::startRequest() {
    if (mHasThread) return this;
    if (!beginThread()) {
        DlogFunc(DLOG_ERROR, "%s failed to begin thread\n", mName.c_str());
        if (mFailureCode == 0) setFailure(mName + " failed to begin thread");
        completeRequest();
        // completeRequest() has deleted this object, so no member may be read from here on.
        return nullptr;
    }
    return this;
}

bool RequestInTask::beginThread() {
    if (!mHasThread) {
        mThread = BeginThread(threadfunc, this, 0);
        // Set in time even when the work ends at once, because the completion waits for the main
        // thread, which is still here.
        mHasThread = mThread != ThreadId{};
    }
    return mHasThread;
}

void* RequestInTask::threadfunc(void* arg) {
    auto* request = static_cast<RequestInTask*>(arg);
    try {
        try {
            request->performRequest();
        } catch (const Exception& e) {
            request->setFailure(e.getFullText());
        } catch (...) {
            request->setFailure("General exception");
        }
        ServiceDispatcher::instance()->execLater(request);
    } catch (...) {
        DlogFunc(DLOG_ERROR, "RequestInTask::threadfunc: Uncaught exception %s\n", CaughtFailure::current().what().c_str());
    }
    return nullptr;
}
