#pragma once
// Runs file download tasks on a pool of at most limit worker threads
// (download blocks while limit tasks are under way) and cancels them. A
// worker runs one task at a time and stays for the next one, so a restore
// of many small files does not start and end a thread per file.
// Tasks stay their owner's; the manager owns its workers until term.
// Any thread may call it; taskFinished is called on the task's worker.
#include "common/BoostThread.h"
#include "common/Semaphore.h"

#include <boost/thread/condition_variable.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class DownloadFileTask;
class DownloadTaskCallback;

class DownloadManager {
public:
    explicit DownloadManager(int limit);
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
    void startWorker();
    void work(const WorkerHandle& self);
    void run(DownloadFileTask* task);

    const int mLimit;
    Semaphore mSlots;
    std::mutex mMutex;
    boost::condition_variable_any mQueued;
    std::deque<DownloadFileTask*> mQueue;
    std::vector<std::unique_ptr<BoostThread>> mWorkers;
    int mIdleWorkers = 0;
    std::map<DownloadFileTask*, boost::thread*> mRunning;
    bool mStop = false;
    // Set by term: workers leave once the queue is empty.
    bool mClosing = false;
};
