#include "libcloudBackup/syncTransfer/DownloadManager.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncTransfer/DownloadTaskCallback.h"

namespace {

void notify(ManagedDownload* task) {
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

DownloadManager::DownloadManager(int limit, size_t heldBytes) : mLimit(limit), mHeldBytes(heldBytes) {}

DownloadManager::~DownloadManager() { term(); }

bool DownloadManager::hasRoomFor(size_t bytes) const {
    return mInHand < mLimit || mBytesInHand + bytes <= mHeldBytes;
}

void DownloadManager::release(Lock& lock, int count, size_t bytes) {
    mInHand -= count;
    mBytesInHand -= bytes;
    if (mCallersWaiting == 0 || (mInHand >= mLimit && mBytesInHand > mHeldBytes / 2)) return;
    lock.unlock();
    mRoom.notify_all();
    lock.lock();
}

// At most one wake is under way: the worker it wakes wakes the next one
// when it leaves tasks queued, so a caller handing many tasks over signals
// once, not once per task, and never waits for a wake to be taken.
void DownloadManager::wakeIdleWorker(Lock& lock) {
    if (mIdleWorkers == 0 || mWakeups > 0) return;
    ++mWakeups;
    lock.unlock();
    mQueued.notify_one();
    lock.lock();
}

void DownloadManager::download(ManagedDownload* task, DownloadTaskCallback* callback) {
    task->setCallback(callback);
    const size_t bytes = task->heldBytes();
    Lock lock(mMutex);
    if (!hasRoomFor(bytes)) {
        ++mCallersWaiting;
        mRoom.wait(lock, [&] { return hasRoomFor(bytes); });
        --mCallersWaiting;
    }
    if (mStop) {
        task->cancel(nullptr);
        lock.unlock();
        notify(task);
        return;
    }
    mQueue.push_back({task, bytes});
    ++mInHand;
    mBytesInHand += bytes;
    if (mIdleWorkers > 0) {
        wakeIdleWorker(lock);
        return;
    }
    if (static_cast<int>(mWorkers.size()) >= mLimit) return;
    try {
        startWorker();
    } catch (...) {
        mQueue.pop_back();
        release(lock, 1, bytes);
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
        while (mQueue.empty() && !mClosing) {
            ++mIdleWorkers;
            // Not an interruption point: a cancel reaches only a running task.
            mQueued.wait(lock, [this] { return mWakeups > 0 || mClosing; });
            --mIdleWorkers;
            if (mWakeups > 0) --mWakeups;
        }
        if (mQueue.empty()) return;
        const InHand next = mQueue.front();
        mQueue.pop_front();
        // Recorded before the lock is let go, so that term cancels it.
        mRunning[next.task] = *self;
        if (!mQueue.empty()) wakeIdleWorker(lock);
        lock.unlock();
        run(next.task);
        lock.lock();
        mRunning.erase(next.task);
        lock.unlock();
        dropLateInterruption();
        notify(next.task);
        lock.lock();
        release(lock, 1, next.bytes);
    }
}

void DownloadManager::run(ManagedDownload* task) {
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
    std::deque<InHand> waiting;
    {
        Lock lock(mMutex);
        mStop = true;
        mClosing = true;
        for (const auto& entry : mRunning) entry.first->cancel(entry.second);
        waiting.swap(mQueue);
        workers.swap(mWorkers);
    }
    mQueued.notify_all();
    size_t waitingBytes = 0;
    for (const InHand& entry : waiting) {
        entry.task->cancel(nullptr);
        notify(entry.task);
        waitingBytes += entry.bytes;
    }
    {
        Lock lock(mMutex);
        release(lock, static_cast<int>(waiting.size()), waitingBytes);
    }
    for (auto& worker : workers)
        if (worker->mThread->joinable()) worker->mThread->join();
    Lock lock(mMutex);
    mClosing = false;
    mWakeups = 0;
}
