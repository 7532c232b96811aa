#pragma once
// Runs many stepwise downloads at once on a few worker threads: every step
// of every task that sends a request runs on the scheduling worker (three
// priority levels: on-demand steps at 0, background map-file steps at 1,
// background chunk steps at 2), every task's last step (its checks against
// local changes, the placing and the rename) on the finishing worker
// (on-demand at 0, background at 1), the replies to the steps' requests are
// handled on the reply worker, and the tasks' chunk checks and file writes
// on kWriteWorkers write workers, taken in turn, so that the checks of
// several chunks run at once beside the next reply. Two counting semaphores
// bound how many background and on-demand tasks are registered at once; a
// third, how many writes are held (kWriteDepth).
//
// Ownership: tasks stay their owner's (the manager never deletes one); a
// callback given at registration is the manager's from then on and is
// deleted right after its taskFinished(). Threads: register* may block the
// caller until a slot is free; downloadCompleted comes from the finishing
// task's thread; stop/reset/shouldStop from the owner's thread. taskFinished,
// cancelDownload and registerCloudDownload are never called under the
// manager's mutex.
#include "common/Semaphore.h"
#include "libagent/IRequestInQueue.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskCallback.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CancellableObj;
class RequestHandler;

class ConcurrentDownloadManager : public DownloadCompletionListener {
public:
    enum { kPriorityLevels = 3 };
    // A chunk's identifier check costs more than its reply's reading: a few
    // of them at once keep up with one reply worker.
    enum { kWriteWorkers = 2 };
    // One write on each worker and one ready: few enough that the chunks
    // held stay a handful.
    enum { kWriteDepth = kWriteWorkers + 1 };

    // A count of 0 becomes 1.
    ConcurrentDownloadManager(unsigned long backgroundSlots, unsigned long onDemandSlots);
    ~ConcurrentDownloadManager() override;
    ConcurrentDownloadManager(const ConcurrentDownloadManager&) = delete;
    ConcurrentDownloadManager& operator=(const ConcurrentDownloadManager&) = delete;

    // False when refused (stopping, or the task is registered already): the
    // task is then cancelled and the callback told and deleted at once.
    // Otherwise the task's registerCloudDownload answer.
    bool registerBgDownloadTask(ConcurrentDownloadTask_IF* task, DownloadTaskCallback* callback);
    bool registerOnDemandDownloadTask(ConcurrentDownloadTask_IF* task, DownloadTaskCallback* callback);

    void downloadCompleted(ConcurrentDownloadTask_IF* task) override;
    bool scheduleTask(ConcurrentDownloadTask_IF* task, int level, CancellableObj* cancellable) override;
    bool queueWrite(IRequestInQueue* write) override;

    // Refuses registrations, steps and writes from now on; does not wait.
    void shouldStop();
    // shouldStop, waits for the workers (the write workers first: the others
    // may wait for a write slot), then cancels every registered task, gives
    // its slot back and tells and deletes its callback.
    void stop();
    // After a stop: fresh workers, registrations accepted again.
    void reset();

    class TaskScheduler : public TaskScheduler_IF {
    public:
        TaskScheduler(ConcurrentDownloadManager* manager, int metaLevel, int dataLevel)
            : mManager(manager), mMetaLevel(metaLevel), mDataLevel(dataLevel) {}
        bool scheduleMetaRequest(ConcurrentDownloadTask_IF* task, CancellableObj* cancellable) override;
        bool scheduleDataRequest(ConcurrentDownloadTask_IF* task, CancellableObj* cancellable) override;
        bool scheduleLastStep(IRequestInQueue* step) override;

    private:
        ConcurrentDownloadManager* mManager;
        int mMetaLevel;
        int mDataLevel;
    };

private:
    struct DownloadMapEntry {
        std::unique_ptr<DownloadTaskCallback> callback;
        Semaphore* slot = nullptr;
    };

    bool registerTask(ConcurrentDownloadTask_IF* task, DownloadTaskCallback* callback, Semaphore* slots,
                      TaskScheduler* scheduler);
    bool queueLastStep(IRequestInQueue* step, int level);

    std::unique_ptr<RequestHandler> mSchedulingQueue;
    std::unique_ptr<RequestHandler> mFinishingQueue;
    std::unique_ptr<RequestHandler> mReplyQueue;
    std::vector<std::unique_ptr<RequestHandler>> mWriteQueues;
    std::atomic<unsigned> mNextWriteQueue{0};
    std::unique_ptr<Semaphore> mWriteSlots;
    std::map<ConcurrentDownloadTask_IF*, DownloadMapEntry> mTasks;
    std::unique_ptr<Semaphore> mBackgroundSlots;
    std::unique_ptr<Semaphore> mOnDemandSlots;
    std::mutex mMutex;
    bool mStop = false;
    std::unique_ptr<TaskScheduler> mOnDemandScheduler;
    std::unique_ptr<TaskScheduler> mBackgroundScheduler;
};

// One scheduled step of a task: runs its sendNextRequest with the reply
// queue unless the cancellable object (owned, may be null) was cancelled.
class HandleFileRequest : public IRequestInQueue {
public:
    HandleFileRequest(ConcurrentDownloadTask_IF* task, RequestHandler* replyQueue, CancellableObj* cancellable);
    ~HandleFileRequest() override;
    int execute() override;

private:
    ConcurrentDownloadTask_IF* mTask;
    RequestHandler* mReplyQueue;
    std::unique_ptr<CancellableObj> mCancellable;
};
