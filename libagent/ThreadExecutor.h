#pragma once
// One worker thread that pops requests from a queue and executes them until
// stopped. Every request popped is deleted exactly once, whether it ran,
// failed, threw or arrived after the stop. The worker runs with every signal
// but the fault and alarm ones blocked. stop() may be called from any
// thread; deleteThread() and the destructor join the worker and must not run
// on it. The queue is not owned and must outlive the executor.
#include "libagent/ConcurrentQueue.h"
#include "libagent/IRequestInQueue.h"

#include <boost/thread/thread.hpp>

#include <atomic>

class ThreadExecutor {
public:
    explicit ThreadExecutor(ConcurrentQueue_IF<IRequestInQueue*>* queue);
    virtual ~ThreadExecutor();
    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    // Once: sets the stop flag, stops the queue, interrupts the worker.
    void stop();
    void deleteThread();
    boost::thread::id getThreadId() const;

private:
    void handleRequests();

    boost::thread* mThread = nullptr;
    ConcurrentQueue_IF<IRequestInQueue*>* mQueue;
    std::atomic<bool> mStop{false};
};
