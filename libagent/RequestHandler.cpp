/*
 * Pairs a queue with the ThreadExecutor that empties it and lets the pair be stopped, emptied and
 * restarted. mMutex guards mStopped, mExecutor and mThreadId; the queue pointer itself stays the
 * same for the handler's whole life. Teardown runs in a fixed order: refuse inserts, delete what
 * is queued, join the worker, then delete what arrived meanwhile.
 */
#include "libagent/RequestHandler.h"

#include "libagent/ConcurrentPriorityQueue.h"

#include <new>

const boost::thread::id RequestHandler::INVALID_THREAD;

RequestHandler::RequestHandler() : mQueue(new ConcurrentQueue<IRequestInQueue*>) {
    mQueue->start();
    startExecutor();
}

RequestHandler::RequestHandler(unsigned n) : mQueue(new ConcurrentPriorityQueue<IRequestInQueue*>(n)) {
    mQueue->start();
    startExecutor();
}

RequestHandler::~RequestHandler() {
    stop();
    clearAndDeleteExecutor();
    // The worker pops from mQueue, so the queue may go only after the worker has been joined.
    delete mQueue;
}

void RequestHandler::startExecutor() {
    ThreadExecutor* executor = new ThreadExecutor(mQueue);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mExecutor = executor;
    mThreadId = executor->getThreadId();
}

void RequestHandler::deleteQueued() {
    IRequestInQueue* request = nullptr;
    while (mQueue->popIfNotEmpty(request)) delete request;
}

bool RequestHandler::insert(IRequestInQueue* request, unsigned level, bool front) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // stop() sets the flag under this same mutex, so after it returns no insert gets through until
    // reset().
    if (mStopped) return false;
    try {
        if (front)
            mQueue->push_front(request, level);
        else
            mQueue->push(request, level);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void RequestHandler::stop() {
    bool wasStopped;
    ThreadExecutor* executor;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        wasStopped = mStopped;
        mStopped = true;
        executor = mExecutor;
    }
    if (!wasStopped && executor) executor->stop();
}

void RequestHandler::waitUntilStopped() { clearAndDeleteExecutor(); }

void RequestHandler::clearAndDeleteExecutor() {
    deleteQueued();
    ThreadExecutor* executor;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        executor = mExecutor;
        // Detached under the lock but deleted after it: a request still running may call insert()
        // or isWorkerThread(), and joining the worker with mMutex held would deadlock.
        mExecutor = nullptr;
        mThreadId = INVALID_THREAD;
    }
    delete executor;
    // Requests inserted while the worker was being joined.
    deleteQueued();
}

void RequestHandler::clearQueue() { deleteQueued(); }

void RequestHandler::reset() {
    stop();
    clearAndDeleteExecutor();
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mStopped = false;
    }
    mQueue->start();
    startExecutor();
}

void RequestHandler::start() {
    mQueue->start();
    bool hasWorker;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        // mStopped is left alone, so after stop() a new worker starts here but insert() keeps
        // refusing; reset() is what clears the flag.
        hasWorker = mExecutor != nullptr;
    }
    if (!hasWorker) startExecutor();
}

IRequestInQueue* RequestHandler::takeNextIf(
    const std::function<bool(const IRequestInQueue&)>& accept) {
    // Held across the pop and the put-back, so no insert slips in between.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    IRequestInQueue* request = nullptr;
    if (mStopped || !mQueue->popIfNotEmpty(request)) return nullptr;
    if (accept(*request)) return request;
    try {
        // Level 0 whatever level the request came with: one popped from level 2 was next in line
        // because levels 0 and 1 were empty, and the front of level 0 keeps it next.
        mQueue->push_front(request, 0);
    } catch (const std::bad_alloc&) {
        // Dropped as a queue that ran out of memory drops it on insert.
        delete request;
    }
    return nullptr;
}

bool RequestHandler::getAndSetShouldStop() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Read and set in one locked step, so of several concurrent callers just one gets false.
    bool was = mStopped;
    mStopped = true;
    return was;
}

bool RequestHandler::isWorkerThread() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mThreadId != INVALID_THREAD && mThreadId == boost::this_thread::get_id();
}

size_t RequestHandler::size() { return mQueue->size(); }
