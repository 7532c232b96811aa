#pragma once
// Finished downloads handed from the threads that finish them to the one
// results thread. Owns the requests it holds until they are popped.
// Producers: any thread; consumer: one thread (term interrupts it).
#include "libcloudBackup/syncTransfer/DownloadRequest.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include <deque>
#include <mutex>

class DownloadRequestsQueue {
public:
    DownloadRequestsQueue() = default;
    ~DownloadRequestsQueue();
    DownloadRequestsQueue(const DownloadRequestsQueue&) = delete;
    DownloadRequestsQueue& operator=(const DownloadRequestsQueue&) = delete;

    void push(DownloadRequest* request);
    // Blocks until a request is there; after term, or when the waiting
    // thread is interrupted, the first request or null at once.
    DownloadRequest* pop();
    bool empty();
    bool isTerminating();
    // From now on pop does not wait; a waiting consumer is interrupted.
    void term(boost::thread* consumer);
    // Deletes what is queued and accepts waiting pops again.
    void reset();

private:
    DownloadRequest* takeFirst();

    std::mutex mMutex;
    boost::condition_variable_any mCondition;
    std::deque<DownloadRequest*> mQueue;
    bool mTerminating = false;
    bool mWaiting = false;
};
