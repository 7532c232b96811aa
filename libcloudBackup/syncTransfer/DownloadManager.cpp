#include "libcloudBackup/syncTransfer/DownloadManager.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include <algorithm>

namespace {

void notify(DownloadFileTask* task) {
    DownloadTaskCallback* callback = task->getCallback();
    if (!callback) return;
    try {
        callback->taskFinished();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "DownloadManager Error handling callback for %s", task->getFileName().c_str());
    }
}

// A cancel that came after its task had ended would otherwise end the
// worker's next task.
void dropLateInterruption() {
    try {
        boost::this_thread::interruption_point();
    } catch (const boost::thread_interrupted&) {
        DlogFunc(DLOG_DEBUG, "DownloadManager: dropped a cancel that came after its task\n");
    }
}

}  // namespace

DownloadManager::DownloadManager(int limit, int waiting)
    : mLimit(limit),
      mCapacity(limit + std::max(0, waiting)),
      mLetGoAt(mCapacity - std::max(1, waiting)) {}

DownloadManager::~DownloadManager() { term(); }

void DownloadManager::release(Lock& lock, int count) {
    mInHand -= count;
    if (mCallersWaiting == 0 || mInHand > mLetGoAt) return;
    lock.unlock();
    mRoom.notify_all();
    lock.lock();
}

void DownloadManager::download(DownloadFileTask* task, DownloadTaskCallback* callback) {
    task->setCallback(callback);
    Lock lock(mMutex);
    if (mInHand >= mCapacity) {
        ++mCallersWaiting;
        mRoom.wait(lock, [this] { return mInHand < mCapacity; });
        --mCallersWaiting;
    }
    if (mStop) {
        task->cancel(nullptr);
        lock.unlock();
        notify(task);
        return;
    }
    mQueue.push_back(task);
    ++mInHand;
    if (mIdleWorkers > 0) {
        lock.unlock();
        mQueued.notify_one();
        return;
    }
    if (static_cast<int>(mWorkers.size()) >= mLimit) return;
    try {
        startWorker();
    } catch (...) {
        mQueue.pop_back();
        release(lock, 1);
        throw;
    }
}

// Called under the manager mutex, so the worker reads its handle only
// after it is set.
void DownloadManager::startWorker() {
    WorkerHandle self = std::make_shared<boost::thread*>(nullptr);
    boost::function<void()> body = [this, self] { work(self); };
    mWorkers.push_back(std::make_unique<BoostThread>(body));
    *self = mWorkers.back()->mThread;
}

void DownloadManager::work(const WorkerHandle& self) {
    Lock lock(mMutex);
    for (;;) {
        if (mQueue.empty() && !mClosing) {
            ++mIdleWorkers;
            // Not an interruption point: a cancel reaches only a running task.
            mQueued.wait(lock, [this] { return !mQueue.empty() || mClosing; });
            --mIdleWorkers;
        }
        if (mQueue.empty()) return;
        DownloadFileTask* task = mQueue.front();
        mQueue.pop_front();
        mRunning[task] = *self;
        lock.unlock();
        run(task);
        lock.lock();
        mRunning.erase(task);
        lock.unlock();
        dropLateInterruption();
        notify(task);
        lock.lock();
        release(lock, 1);
    }
}

void DownloadManager::run(DownloadFileTask* task) {
    try {
        task->downloadFile();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "DownloadManager caught exception downloading %s", task->getFileName().c_str());
    }
}

void DownloadManager::shouldStop() {
    Lock lock(mMutex);
    mStop = true;
}

void DownloadManager::reset() {
    Lock lock(mMutex);
    mStop = false;
}

void DownloadManager::term() {
    std::vector<std::unique_ptr<BoostThread>> workers;
    std::deque<DownloadFileTask*> waiting;
    {
        Lock lock(mMutex);
        mStop = true;
        mClosing = true;
        for (const auto& entry : mRunning) entry.first->cancel(entry.second);
        waiting.swap(mQueue);
        workers.swap(mWorkers);
    }
    mQueued.notify_all();
    for (DownloadFileTask* task : waiting) {
        task->cancel(nullptr);
        notify(task);
    }
    {
        Lock lock(mMutex);
        release(lock, static_cast<int>(waiting.size()));
    }
    for (auto& worker : workers)
        if (worker->mThread->joinable()) worker->mThread->join();
    Lock lock(mMutex);
    mClosing = false;
}
