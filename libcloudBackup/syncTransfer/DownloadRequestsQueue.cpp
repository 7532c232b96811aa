#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"

#include "common/Dlog.h"

DownloadRequestsQueue::~DownloadRequestsQueue() {
    for (DownloadRequest* request : mQueue) delete request;
}

void DownloadRequestsQueue::push(DownloadRequest* request) {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool wasEmpty = mQueue.empty();
    mQueue.push_back(request);
    if (wasEmpty) mCondition.notify_all();
}

DownloadRequest* DownloadRequestsQueue::takeFirst() {
    if (mQueue.empty()) return nullptr;
    DownloadRequest* first = mQueue.front();
    mQueue.pop_front();
    return first;
}

DownloadRequest* DownloadRequestsQueue::pop() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mTerminating) return takeFirst();
    try {
        while (mQueue.empty() && !mTerminating) {
            mWaiting = true;
            mCondition.wait(lock);
            mWaiting = false;
        }
    } catch (const boost::thread_interrupted&) {
        mWaiting = false;
        DlogFunc(DLOG_DEBUG, "Pop from download requests queue interrupted, queue size: %d",
                 static_cast<int>(mQueue.size()));
    }
    return takeFirst();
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
    if (mWaiting && consumer) consumer->interrupt();
    mCondition.notify_all();
}

void DownloadRequestsQueue::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (DownloadRequest* request : mQueue) delete request;
    mQueue.clear();
    mTerminating = false;
}
