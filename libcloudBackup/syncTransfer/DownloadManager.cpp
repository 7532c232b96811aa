#include "libcloudBackup/syncTransfer/DownloadManager.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

namespace {
using ManagerLock = std::unique_lock<std::mutex>;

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
// worker's next wait or task.
void dropLateInterruption() {
    try {
        boost::this_thread::interruption_point();
    } catch (const boost::thread_interrupted&) {
        DlogFunc(DLOG_DEBUG, "DownloadManager: dropped a cancel that came after its task\n");
    }
}
}  // namespace

DownloadManager::DownloadManager(int limit) : mLimit(limit), mSlots(limit) {}

DownloadManager::~DownloadManager() { term(); }

void DownloadManager::download(DownloadFileTask* task, DownloadTaskCallback* callback) {
    task->setCallback(callback);
    mSlots.acquire();
    ManagerLock lock(mMutex);
    if (mStop) {
        task->cancel(nullptr);
        lock.unlock();
        notify(task);
        mSlots.release();
        return;
    }
    mQueue.push_back(task);
    if (mIdleWorkers > 0 || static_cast<int>(mWorkers.size()) >= mLimit) {
        mQueued.notify_one();
        return;
    }
    try {
        startWorker();
    } catch (...) {
        mQueue.pop_back();
        lock.unlock();
        mSlots.release();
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
    ManagerLock lock(mMutex);
    for (;;) {
        while (mQueue.empty() && !mClosing) {
            ++mIdleWorkers;
            {
                boost::this_thread::disable_interruption uninterrupted;
                mQueued.wait(lock);
            }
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
        mSlots.release();
        lock.lock();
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
    ManagerLock lock(mMutex);
    mStop = true;
}

void DownloadManager::reset() {
    ManagerLock lock(mMutex);
    mStop = false;
}

void DownloadManager::term() {
    std::vector<std::unique_ptr<BoostThread>> workers;
    std::deque<DownloadFileTask*> waiting;
    {
        ManagerLock lock(mMutex);
        mStop = true;
        mClosing = true;
        for (const auto& entry : mRunning) entry.first->cancel(entry.second);
        waiting.swap(mQueue);
        workers.swap(mWorkers);
        mQueued.notify_all();
    }
    for (DownloadFileTask* task : waiting) {
        task->cancel(nullptr);
        notify(task);
        mSlots.release();
    }
    for (auto& worker : workers)
        if (worker->mThread->joinable()) worker->mThread->join();
    ManagerLock lock(mMutex);
    mClosing = false;
}
