#pragma once
// Runs file download tasks on a pool of at most limit worker threads and
// cancels them. A worker runs one task at a time and stays for the next one,
// so a restore of many small files does not start and end a thread per file.
// download blocks while limit + waiting tasks are in hand (running, or
// handed in and waiting for a worker); a caller kept waiting is let go only
// once waiting tasks have ended (at least one), so that with waiting > 0 a
// caller and the workers each sleep once per batch of files, not per file.
// Tasks stay their owner's; the manager owns its workers until term.
// Any thread may call it; taskFinished is called on the task's worker.
#include "common/BoostThread.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class DownloadFileTask;
class DownloadTaskCallback;

class DownloadManager {
public:
    explicit DownloadManager(int limit, int waiting = 0);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The task takes the callback. After shouldStop the task is cancelled
    // and called back at once.
    void download(DownloadFileTask* task, DownloadTaskCallback* callback);
    void shouldStop();
    void reset();
    // Stops, cancels every running and waiting task and joins the workers.
    void term();
    int getLimit() const { return mLimit; }

private:
    using WorkerHandle = std::shared_ptr<boost::thread*>;
    using Lock = std::unique_lock<std::mutex>;
    void startWorker();
    void work(const WorkerHandle& self);
    void run(DownloadFileTask* task);
    // Gives back the places of ended tasks; called under the mutex.
    void release(Lock& lock, int count);

    const int mLimit;
    // Tasks in hand at most, and the number in hand at which a caller
    // kept waiting is let go.
    const int mCapacity;
    const int mLetGoAt;
    std::mutex mMutex;
    std::condition_variable mQueued;
    std::condition_variable mRoom;
    int mInHand = 0;
    int mCallersWaiting = 0;
    std::deque<DownloadFileTask*> mQueue;
    std::vector<std::unique_ptr<BoostThread>> mWorkers;
    int mIdleWorkers = 0;
    std::map<DownloadFileTask*, boost::thread*> mRunning;
    bool mStop = false;
    // Set by term: workers leave once the queue is empty.
    bool mClosing = false;
};
