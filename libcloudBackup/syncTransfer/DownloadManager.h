#pragma once
// Runs file download tasks on a pool of at most limit worker threads and
// cancels them. A worker runs one task at a time and takes the next queued
// one without sleeping, so a restore of many small files does not start a
// thread, or wait for one, per file; a caller wakes at most one idle worker
// at a time, which wakes the next when it leaves tasks queued.
// download blocks while limit tasks are in hand (running, or handed in and
// waiting for a worker) and the tasks in hand, the new one with them, would
// hold more than heldBytes (ManagedDownload::heldBytes): with heldBytes 0 at
// most limit tasks are in hand. A caller kept waiting is let go once fewer
// than limit tasks are in hand or they hold half of heldBytes or less, so
// that with heldBytes a caller sleeps once per many files, not per file.
// Tasks stay their owner's; the manager owns its workers until term.
// Any thread may call it; taskFinished is called on the task's worker.
#include "common/BoostThread.h"
#include "libcloudBackup/syncTransfer/ManagedDownload.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class DownloadTaskCallback;

class DownloadManager {
public:
    explicit DownloadManager(int limit, size_t heldBytes = 0);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The task takes the callback. After shouldStop the task is cancelled
    // and called back at once.
    void download(ManagedDownload* task, DownloadTaskCallback* callback);
    void shouldStop();
    void reset();
    // Stops, cancels every running and waiting task and joins the workers.
    void term();
    int getLimit() const { return mLimit; }

private:
    using WorkerHandle = std::shared_ptr<boost::thread*>;
    using Lock = std::unique_lock<std::mutex>;
    // A task in hand with the bytes it was counted with.
    struct InHand {
        ManagedDownload* task;
        size_t bytes;
    };
    bool hasRoomFor(size_t bytes) const;
    // Called under the mutex.
    void wakeIdleWorker(Lock& lock);
    void startWorker();
    void work(const WorkerHandle& self);
    void run(ManagedDownload* task);
    // Gives back the places of ended tasks; called under the mutex.
    void release(Lock& lock, int count, size_t bytes);

    const int mLimit;
    const size_t mHeldBytes;
    std::mutex mMutex;
    std::condition_variable mQueued;
    std::condition_variable mRoom;
    int mInHand = 0;
    size_t mBytesInHand = 0;
    int mCallersWaiting = 0;
    std::deque<InHand> mQueue;
    std::vector<std::unique_ptr<BoostThread>> mWorkers;
    int mIdleWorkers = 0;
    // Idle workers signalled that have not woken yet: 0 or 1.
    int mWakeups = 0;
    std::map<ManagedDownload*, boost::thread*> mRunning;
    bool mStop = false;
    // Set by term: workers leave once the queue is empty.
    bool mClosing = false;
};
