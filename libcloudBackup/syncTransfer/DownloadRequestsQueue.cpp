/*
 * Collects finished downloads and lets the results thread take them in batches. Producers push,
 * popBatch sleeps until dueLocked finds a batch due, and hold, flush and term change that answer.
 * These calls work under mMutex and notify while holding it, so no wake-up is lost between the
 * consumer's test and its wait. After term, popBatch no longer waits until reset is called.
 */
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"

#include "common/Dlog.h"

// Takes no lock, so no other thread may still be using the queue.
DownloadRequestsQueue::~DownloadRequestsQueue() {
    for (DownloadRequest* request : mQueue) delete request;
}

void DownloadRequestsQueue::push(DownloadRequest* request, long long bytes, bool wanted) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool wasDue = dueLocked();
    mQueue.push_back(request);
    mBytes += bytes;
    if (wanted) mFlushing = true;
    // Only the step from not due to due wakes the consumer: while held, with small files, the
    // 200th push notifies and the 201st does not.
    if (!wasDue && dueLocked()) mCondition.notify_all();
}

bool DownloadRequestsQueue::dueLocked() const {
    // An empty queue is not due even when terminating, which is why popBatch tests mTerminating as
    // well.
    if (mQueue.empty()) return false;
    return !mHolding || mFlushing || mTerminating || mQueue.size() >= kRequestsPerBatch || mBytes >= kBytesPerBatch;
}

bool DownloadRequestsQueue::isBatchDue() {
    std::lock_guard<std::mutex> lock(mMutex);
    return dueLocked();
}

void DownloadRequestsQueue::hold(bool holding) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHolding == holding) return;
    mHolding = holding;
    if (dueLocked()) mCondition.notify_all();
}

void DownloadRequestsQueue::flush() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Setting the flag on an empty queue would make the next push due on its own.
    if (mQueue.empty()) return;
    mFlushing = true;
    mCondition.notify_all();
}

std::vector<std::unique_ptr<DownloadRequest>> DownloadRequestsQueue::popBatch(size_t most) {
    std::unique_lock<std::mutex> lock(mMutex);
    try {
        while (!dueLocked() && !mTerminating) {
            mWaiting = true;
            mCondition.wait(lock);
            mWaiting = false;
        }
    } catch (const boost::thread_interrupted&) {
        // The exception skipped the line that clears this; left set, it would let term interrupt a
        // consumer that is not waiting.
        mWaiting = false;
        DlogFunc(DLOG_DEBUG, "Pop from download requests queue interrupted, queue size: %d",
                 static_cast<int>(mQueue.size()));
    }
    std::vector<std::unique_ptr<DownloadRequest>> batch;
    while (!mQueue.empty() && batch.size() < most) {
        batch.emplace_back(mQueue.front());
        mQueue.pop_front();
    }
    // A remainder keeps both values, so what a flush or the byte count made due stays due for the
    // next call.
    if (mQueue.empty()) {
        mBytes = 0;
        mFlushing = false;
    }
    return batch;
}

bool DownloadRequestsQueue::empty() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.empty();
}

bool DownloadRequestsQueue::isTerminating() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTerminating;
}

void DownloadRequestsQueue::term(boost::thread* consumer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTerminating = true;
    // mWaiting is exact under the lock. Interrupting a consumer that is busy elsewhere would leave
    // the interruption pending until its next interruption point.
    if (mWaiting && consumer) consumer->interrupt();
    mCondition.notify_all();
}

void DownloadRequestsQueue::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (DownloadRequest* request : mQueue) delete request;
    mQueue.clear();
    mBytes = 0;
    mFlushing = false;
    mHolding = false;
    mTerminating = false;
}
