/*
 * Keeps a map of registered downloads and spreads their work over separate worker queues. A
 * registration takes a slot, enters the map and hands the task a scheduler, through which the task
 * can queue its steps. A map entry carries the callback and the slot, and whichever of
 * downloadCompleted and stop takes the entry out must tell the callback and release the slot.
 * mMutex guards the map and the stop flag; inserting into the queues does not take it.
 */
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"

#include "common/Dlog.h"
#include "libagent/CancellableObj.h"
#include "libagent/RequestHandler.h"

#include <vector>

namespace {

// With no slots at all the first registration would wait forever.
int slotCount(unsigned long count) { return count == 0 ? 1 : static_cast<int>(count); }

void finishCallback(std::unique_ptr<DownloadTaskCallback> callback) {
    if (callback) callback->taskFinished();
}

// A queued write holding one write slot from its making to its deletion,
// run or not.
class SlottedWrite : public IRequestInQueue {
public:
    SlottedWrite(std::unique_ptr<IRequestInQueue> write, Semaphore& slots) : mSlots(slots) {
        // Blocks the thread that queues the write: with a depth of 3, a fourth write waits here
        // until one of the earlier three is deleted.
        mSlots.acquire();
        mWrite = std::move(write);
    }
    ~SlottedWrite() override {
        // The write is deleted before the slot is released, so the data it holds is gone before
        // another write is let in.
        mWrite.reset();
        mSlots.release();
    }
    SlottedWrite(const SlottedWrite&) = delete;
    SlottedWrite& operator=(const SlottedWrite&) = delete;
    int execute() override { return mWrite->execute(); }

private:
    Semaphore& mSlots;
    std::unique_ptr<IRequestInQueue> mWrite;
};

}  // namespace

ConcurrentDownloadManager::ConcurrentDownloadManager(unsigned long backgroundSlots, unsigned long onDemandSlots)
    : mSchedulingQueue(std::make_unique<RequestHandler>(kPriorityLevels)),
      mFinishingQueue(std::make_unique<RequestHandler>(kPriorityLevels)),
      mReplyQueue(std::make_unique<RequestHandler>()),
      mWriteSlots(std::make_unique<Semaphore>(kWriteDepth)),
      mBackgroundSlots(std::make_unique<Semaphore>(slotCount(backgroundSlots))),
      mOnDemandSlots(std::make_unique<Semaphore>(slotCount(onDemandSlots))),
      mOnDemandScheduler(std::make_unique<TaskScheduler>(this, 0, 0)),
      mBackgroundScheduler(std::make_unique<TaskScheduler>(this, 1, 2)) {
    for (int i = 0; i < kWriteWorkers; ++i) mWriteQueues.push_back(std::make_unique<RequestHandler>());
}

ConcurrentDownloadManager::~ConcurrentDownloadManager() {
    // Also after a bare shouldStop: the semaphores wait for every slot.
    stop();
    mBackgroundSlots.reset();
    mOnDemandSlots.reset();
    mOnDemandScheduler.reset();
    mBackgroundScheduler.reset();
    mSchedulingQueue.reset();
    mFinishingQueue.reset();
    mReplyQueue.reset();
    // These go before mWriteSlots because a SlottedWrite deleted with its queue still releases its
    // slot on that semaphore.
    mWriteQueues.clear();
    mWriteSlots.reset();
}

// Background and on-demand tasks draw on separate semaphores, so a full set of background
// downloads does not hold up an on-demand one.
bool ConcurrentDownloadManager::registerBgDownloadTask(ConcurrentDownloadTask_IF* task,
                                                       DownloadTaskCallback* callback) {
    return registerTask(task, callback, mBackgroundSlots.get(), mBackgroundScheduler.get());
}

bool ConcurrentDownloadManager::registerOnDemandDownloadTask(ConcurrentDownloadTask_IF* task,
                                                             DownloadTaskCallback* callback) {
    return registerTask(task, callback, mOnDemandSlots.get(), mOnDemandScheduler.get());
}

bool ConcurrentDownloadManager::registerTask(ConcurrentDownloadTask_IF* task, DownloadTaskCallback* callback,
                                             Semaphore* slots, TaskScheduler* scheduler) {
    std::unique_ptr<DownloadTaskCallback> owned(callback);
    auto refuse = [&] {
        task->cancelDownload();
        finishCallback(std::move(owned));
        return false;
    };
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStop) return refuse();
    }
    slots->acquire();
    bool inserted = false;
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        // The stop flag is tested again because acquire may have waited while a stop began. A task
        // already in the map keeps its first entry, callback and slot; only the new callback and
        // the slot just taken are given up.
        if (!mStop && mTasks.find(task) == mTasks.end()) {
            // The entry has to exist before the task receives its scheduler: a completion that
            // finds no entry is dropped, and the slot would stay taken until a stop.
            DownloadMapEntry& entry = mTasks[task];
            entry.callback = std::move(owned);
            entry.slot = slots;
            inserted = true;
        }
    } catch (...) {
        // Creating the map entry is the step that can throw, and the callback is moved only after
        // it, so refuse still has the callback to tell.
        slots->release();
        refuse();
        throw;
    }
    if (!inserted) {
        slots->release();
        return refuse();
    }
    task->registerCloudDownload(scheduler, this);
    return true;
}

void ConcurrentDownloadManager::downloadCompleted(ConcurrentDownloadTask_IF* task) {
    if (!task) return;
    DownloadMapEntry entry;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mTasks.find(task);
        if (found == mTasks.end()) {
            DlogFunc(DLOG_ERROR, "Download manager could not find completion for task\n");
            return;
        }
        // Taking the entry out under the lock settles a race with stop: only one of them gets it,
        // so the callback is told once and the slot released once.
        entry = std::move(found->second);
        mTasks.erase(found);
    }
    // The callback is told before the slot is released, so a registration waiting for this slot
    // goes on only after that notice.
    finishCallback(std::move(entry.callback));
    entry.slot->release();
}

// Takes over cancellable whatever the result: the request owns it, and a refused request is
// deleted here along with it. Callers must not use it after a false answer.
bool ConcurrentDownloadManager::scheduleTask(ConcurrentDownloadTask_IF* task, int level,
                                             CancellableObj* cancellable) {
    auto* request = new HandleFileRequest(task, mReplyQueue.get(), cancellable);
    if (mSchedulingQueue->insert(request, static_cast<unsigned>(level), false)) return true;
    delete request;
    return false;
}

// The step belongs to this method from the call on. It is let go only once the queue has accepted
// it, and a refused step is deleted on return.
bool ConcurrentDownloadManager::queueLastStep(IRequestInQueue* step, int level) {
    std::unique_ptr<IRequestInQueue> owned(step);
    if (!mFinishingQueue->insert(owned.get(), static_cast<unsigned>(level), false)) return false;
    owned.release();
    return true;
}

bool ConcurrentDownloadManager::queueWrite(IRequestInQueue* write) {
    auto slotted = std::make_unique<SlottedWrite>(std::unique_ptr<IRequestInQueue>(write), *mWriteSlots);
    // The counter picks the queues in turn, so with two workers the counts 0, 1, 2 go to queues 0,
    // 1, 0. It is atomic so that concurrent callers draw different counts.
    RequestHandler& queue = *mWriteQueues[mNextWriteQueue++ % mWriteQueues.size()];
    if (!queue.insert(slotted.get(), 0, false)) return false;
    slotted.release();
    return true;
}

// The flag and the queues change under one lock, the same one reset takes, so a reset cannot
// interleave and leave some queues running and others stopped.
void ConcurrentDownloadManager::shouldStop() {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mSchedulingQueue->stop();
    mFinishingQueue->stop();
    mReplyQueue->stop();
    for (const auto& queue : mWriteQueues) queue->stop();
}

void ConcurrentDownloadManager::stop() {
    shouldStop();
    for (const auto& queue : mWriteQueues) queue->waitUntilStopped();
    mReplyQueue->waitUntilStopped();
    mSchedulingQueue->waitUntilStopped();
    // After the scheduling worker, which queues last steps; before the
    // cancelling, so that no last step ends a task being cancelled.
    mFinishingQueue->waitUntilStopped();
    std::map<ConcurrentDownloadTask_IF*, DownloadMapEntry> remaining;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Emptying the map first means that a completion reported during the cancelling below
        // finds no entry and cannot release the slot a second time.
        remaining.swap(mTasks);
    }
    for (auto& entry : remaining) {
        entry.first->cancelDownload();
        entry.second.slot->release();
        finishCallback(std::move(entry.second.callback));
    }
}

// Does nothing unless a stop was requested. The flag is cleared last, after each queue has been
// reset, so no registration is accepted before the workers are ready.
void ConcurrentDownloadManager::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStop) return;
    for (const auto& queue : mWriteQueues) queue->reset();
    mReplyQueue->reset();
    mFinishingQueue->reset();
    mSchedulingQueue->reset();
    mStop = false;
}

bool ConcurrentDownloadManager::TaskScheduler::scheduleMetaRequest(ConcurrentDownloadTask_IF* task,
                                                                   CancellableObj* cancellable) {
    return mManager->scheduleTask(task, mMetaLevel, cancellable);
}

bool ConcurrentDownloadManager::TaskScheduler::scheduleDataRequest(ConcurrentDownloadTask_IF* task,
                                                                   CancellableObj* cancellable) {
    return mManager->scheduleTask(task, mDataLevel, cancellable);
}

// The last step reuses the meta level, so a background task finishes at level 1 although its data
// steps are scheduled at 2.
bool ConcurrentDownloadManager::TaskScheduler::scheduleLastStep(IRequestInQueue* step) {
    return mManager->queueLastStep(step, mMetaLevel);
}

HandleFileRequest::HandleFileRequest(ConcurrentDownloadTask_IF* task, RequestHandler* replyQueue,
                                     CancellableObj* cancellable)
    : mTask(task), mReplyQueue(replyQueue), mCancellable(cancellable) {}

HandleFileRequest::~HandleFileRequest() = default;

int HandleFileRequest::execute() {
    // Without a cancellable the step runs unconditionally. If activate answers false the step is
    // skipped, and the result is still 0, so the return value does not tell whether a request was
    // sent.
    if (!mCancellable || mCancellable->activate()) mTask->sendNextRequest(mReplyQueue);
    return 0;
}
