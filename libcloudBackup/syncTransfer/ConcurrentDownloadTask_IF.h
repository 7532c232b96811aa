#pragma once
// What a stepwise download task and its manager know of each other. A task
// advances in steps: each step sends at most one request and returns; the
// task asks its scheduler for the next step when it can make progress, and
// tells its completion listener once, at its end.
class CancellableObj;
class ConcurrentDownloadTask_IF;
class IRequestInQueue;
class RequestHandler;

class TaskScheduler_IF {
public:
    virtual ~TaskScheduler_IF() = default;
    // The cancellable object (may be null) is taken in every case. False
    // when the step could not be queued (the manager is stopping).
    virtual bool scheduleMetaRequest(ConcurrentDownloadTask_IF* task, CancellableObj* cancellable) = 0;
    virtual bool scheduleDataRequest(ConcurrentDownloadTask_IF* task, CancellableObj* cancellable) = 0;
    // A task's last step (taken in every case) on the manager's finishing
    // worker: last steps run one at a time, on-demand ones first, and the
    // steps that send requests never wait behind one. False when refused
    // (stopping): the step was deleted without running.
    virtual bool scheduleLastStep(IRequestInQueue* step) = 0;
};

class DownloadCompletionListener {
public:
    virtual ~DownloadCompletionListener() = default;
    virtual void downloadCompleted(ConcurrentDownloadTask_IF* task) = 0;
    virtual bool scheduleTask(ConcurrentDownloadTask_IF* task, int level, CancellableObj* cancellable) = 0;
    // Runs a task's chunk check and file write (taken in every case) on a
    // write worker of the manager, so that the reply worker goes on to the
    // next reply meanwhile.
    // Blocks while a few writes are waiting, which bounds the chunks held.
    // False when refused (stopping): the write was deleted without running.
    virtual bool queueWrite(IRequestInQueue* write) = 0;
};

class ConcurrentDownloadTask_IF {
public:
    virtual ~ConcurrentDownloadTask_IF() = default;
    // Stores both (borrowed, they outlive the task's registration) and
    // schedules the first step.
    virtual void registerCloudDownload(TaskScheduler_IF* scheduler, DownloadCompletionListener* listener) = 0;
    // One step, on the manager's scheduling worker; replies to the requests
    // it sends are handled on replyQueue. True when the task ended.
    virtual bool sendNextRequest(RequestHandler* replyQueue) = 0;
    // Any thread; a cancelled task does not call downloadCompleted.
    virtual void cancelDownload() = 0;
};
