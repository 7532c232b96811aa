#include "libcloudBackup/syncTransfer/DownloadManager.h"

#include "common/Dlog.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask.h"

#include <vector>

namespace {
using ManagerLock = boost::unique_lock<boost::mutex>;

void notify(DownloadFileTask* task) {
    DownloadTaskCallback* callback = task->getCallback();
    if (!callback) return;
    try {
        callback->taskFinished();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "DownloadManager Error handling callback for %s", task->getFileName().c_str());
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
    boost::function<void()> body = [this, task] { run(task); };
    try {
        mThreads[task] = std::make_unique<BoostThread>(body);
    } catch (...) {
        mThreads.erase(task);
        lock.unlock();
        mSlots.release();
        throw;
    }
}

void DownloadManager::run(DownloadFileTask* task) {
    try {
        task->downloadFile();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "DownloadManager caught exception downloading %s", task->getFileName().c_str());
    }
    std::unique_ptr<BoostThread> self;
    {
        ManagerLock lock(mMutex);
        const auto found = mThreads.find(task);
        // Absent when term took it to join.
        if (found != mThreads.end()) {
            self = std::move(found->second);
            mThreads.erase(found);
        }
    }
    // Detaches this thread from its object; nothing joins it.
    self.reset();
    notify(task);
    mSlots.release();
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
    std::vector<std::unique_ptr<BoostThread>> running;
    {
        ManagerLock lock(mMutex);
        mStop = true;
        for (auto& entry : mThreads) {
            entry.first->cancel(entry.second->mThread);
            running.push_back(std::move(entry.second));
        }
        mThreads.clear();
    }
    for (auto& thread : running)
        if (thread->mThread->joinable()) thread->mThread->join();
}
