/*
 * Runs queued requests one after another on a thread started by the constructor. stop() raises the
 * flag and wakes the worker, and handleRequests leaves its loop once it sees the flag.
 * deleteThread() then joins the thread, so stop() has to come first.
 */
#include "libagent/ThreadExecutor.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Threads.h"

#include <exception>

ThreadExecutor::ThreadExecutor(ConcurrentQueue_IF<IRequestInQueue*>* queue) : mQueue(queue) {
    sigset_t old;
    // A new thread inherits the signal mask of its creator, so signals are blocked around the
    // creation and restored on both paths.
    block_all_signals(&old);
    try {
        mThread = new boost::thread([this] { handleRequests(); });
    } catch (...) {
        restore_signals(&old);
        throw;
    }
    restore_signals(&old);
}

ThreadExecutor::~ThreadExecutor() {
    if (!mStop) stop();
    deleteThread();
}

void ThreadExecutor::stop() {
    // Only the first call goes on. The flag is set before the wake-ups, so the woken worker finds
    // it set.
    if (mStop.exchange(true)) return;
    mQueue->stop();
    mThread->interrupt();
}

void ThreadExecutor::deleteThread() {
    if (!mThread) return;
    if (mThread->joinable()) mThread->join();
    delete mThread;
    mThread = nullptr;
}

boost::thread::id ThreadExecutor::getThreadId() const { return mThread->get_id(); }

void ThreadExecutor::handleRequests() {
    while (!mStop) {
        IRequestInQueue* request = nullptr;
        try {
            if (mQueue->pop(request)) {
                DlogFunc(DLOG_INFO, "ThreadExecutor::handleRequests: pop failed, rc=%d\n", 1);
                continue;
            }
            if (mStop) {
                delete request;
                continue;
            }
            int rc = request->execute();
            if (rc != 0)
                DlogFunc(DLOG_ERROR, "RequestHandler::handleRequests: request %p failed, rc=%d\n",
                         static_cast<void*>(request), rc);
            IRequestInQueue* done = request;
            // Cleared before the delete, so the handler below cannot delete the same request
            // again.
            request = nullptr;
            delete done;
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            delete request;
            // An interruption does not end the loop by itself; the flag does.
            if (failure.kind() == CaughtFailure::Kind::Interrupted)
                DlogFunc(DLOG_INFO, "ThreadExecutor::handleRequests: thread interrupted\n");
            else if (failure.is<std::exception>())
                DlogFunc(DLOG_ERROR, "RequestHandler::handleRequests: exception %s for request %p\n",
                         failure.what().c_str(), static_cast<void*>(request));
            else
                DlogFunc(DLOG_ERROR, "ThreadExecutor::handleRequests: Uncaught exception of unknown type\n");
        }
    }
}
