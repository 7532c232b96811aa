#pragma once
// Finished downloads handed from the threads that finish them to the one
// results thread. Owns the requests it holds until they are popped.
// Producers: any thread; consumer: one thread (term interrupts it).
// While more downloads are being started the consumer is woken once per
// batch, so that one commit records many files; the batch is handed out
// at once when the starting stops, when someone waits for one of its
// files, when its bytes are many, or on term.
#include "libcloudBackup/syncTransfer/DownloadRequest.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class DownloadRequestsQueue {
public:
    DownloadRequestsQueue() = default;
    ~DownloadRequestsQueue();
    DownloadRequestsQueue(const DownloadRequestsQueue&) = delete;
    DownloadRequestsQueue& operator=(const DownloadRequestsQueue&) = delete;

    static constexpr size_t kRequestsPerBatch = 200;
    static constexpr long long kBytesPerBatch = 8LL << 20;

    // bytes: the downloaded file's size; wanted: someone waits for it.
    void push(DownloadRequest* request, long long bytes = 0, bool wanted = false);
    // Blocks until a batch is due; then up to most of the queued requests,
    // oldest first. After term, or when the waiting thread is interrupted,
    // what is queued (perhaps nothing) at once.
    std::vector<std::unique_ptr<DownloadRequest>> popBatch(size_t most = kRequestsPerBatch);
    bool isBatchDue();
    // While held (more downloads are being started) a batch waits to fill.
    void hold(bool holding);
    // What is queued now is due: someone has begun to wait for one of it.
    void flush();
    bool empty();
    bool isTerminating();
    // From now on pop does not wait; a waiting consumer is interrupted.
    void term(boost::thread* consumer);
    // Deletes what is queued and accepts waiting pops again.
    void reset();

private:
    bool dueLocked() const;

    std::mutex mMutex;
    boost::condition_variable_any mCondition;
    std::deque<DownloadRequest*> mQueue;
    bool mTerminating = false;
    bool mWaiting = false;
    bool mHolding = false;
    bool mFlushing = false;
    long long mBytes = 0;
};
