#pragma once
// A request queue with its one worker thread: modules insert requests from
// any thread and the worker executes them in queue order (first in first
// out, or by priority level). Requests still queued when the handler is
// stopped, reset, emptied or destroyed are deleted without being executed
// (a RequestOnGoing then answers its client with a failure). insert, stop,
// getAndSetShouldStop, isWorkerThread and size may be called from any
// thread; the rest belong to the owner's thread and never to the worker.
#include "libagent/ConcurrentQueue.h"
#include "libagent/IRequestInQueue.h"
#include "libagent/ThreadExecutor.h"

#include <boost/thread/thread.hpp>

#include <functional>
#include <mutex>

class RequestHandler {
public:
    static const boost::thread::id INVALID_THREAD;

    // First in, first out.
    RequestHandler();
    // n priority levels, 0 served first.
    explicit RequestHandler(unsigned n);
    virtual ~RequestHandler();
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // False when stopped or out of memory: the request stays the caller's.
    bool insert(IRequestInQueue* request, unsigned level = 0, bool front = false);
    // Refuses further requests and stops the worker; does not wait.
    void stop();
    void waitUntilStopped();
    void clearQueue();
    // A fresh worker that accepts requests again.
    void reset();
    // A new worker for a handler emptied by waitUntilStopped; stays stopped if it was.
    void start();
    void clearAndDeleteExecutor();
    // Worker thread only, from a request being executed: the next queued
    // request when accept takes it, owned by the caller; null without
    // waiting when the queue is empty, the handler is stopped or accept
    // refuses it (it then stays next in line). Lets a request take its
    // like-minded followers along.
    IRequestInQueue* takeNextIf(const std::function<bool(const IRequestInQueue&)>& accept);
    bool getAndSetShouldStop();
    bool isWorkerThread();
    size_t size();

private:
    void startExecutor();
    void deleteQueued();

    ThreadExecutor* mExecutor = nullptr;
    std::recursive_mutex mMutex;
    bool mStopped = false;
    boost::thread::id mThreadId;
    ConcurrentQueue_IF<IRequestInQueue*>* mQueue;
};
