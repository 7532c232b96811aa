#pragma once
// Runs file download tasks, each on a thread of its own and at most limit
// at once (download blocks while the limit is reached), and cancels them.
// Tasks stay their owner's; the manager owns the threads until they end.
// Any thread may call it; taskFinished is called on the task's thread.
#include "common/BoostThread.h"
#include "common/Semaphore.h"

#include <boost/thread/mutex.hpp>

#include <map>
#include <memory>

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
    // Stops, cancels every running task and joins their threads.
    void term();
    int getLimit() const { return mLimit; }

private:
    void run(DownloadFileTask* task);

    const int mLimit;
    Semaphore mSlots;
    boost::mutex mMutex;
    std::map<DownloadFileTask*, std::unique_ptr<BoostThread>> mThreads;
    bool mStop = false;
};
