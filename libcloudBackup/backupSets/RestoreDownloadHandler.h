#pragma once
// Runs the file downloads of one restore pass (one volume's cache) and
// settles each when it ends: reports it under the restore's id, counts the
// files that were not restored, retries a download once the portal link is
// back, and stops the pass when a download reports a stop.
//
// Threads: finished tasks are pushed onto the completion queue by the
// download threads (DownloadFileRestoreCallback); everything else runs on
// the restore thread that owns the handler. The handler owns every task
// from addTask until it deletes it; the transaction, the counters and the
// progress sink are borrowed and outlive it.
#include "libagent/ConcurrentQueue.h"
#include "libcloudBackup/syncTransfer/DownloadTaskCallback.h"

#include <cstddef>
#include <memory>
#include <string>

class CloudTransaction;
class DownloadFileTask_IF;
class DownloadManager;
class RestoreFailures;
class SyncProgCallback;

struct TaskCompletionResult {
    bool shouldStop = false;
    bool shouldRetry = false;
    int code = 0;
    void init() {
        shouldStop = false;
        shouldRetry = false;
        code = 0;
    }
};

// The restore's counters, owned by the caller. notRestored counts the files
// of skippedCount by the reason they carried; attributesLeftOutCount the
// restored files whose time, mode or attributes could not all be set.
struct DownloadCounter {
    int* failedCount = nullptr;
    int* skippedCount = nullptr;
    RestoreFailures* notRestored = nullptr;
    int* attributesLeftOutCount = nullptr;
};

// Hands a finished task to the handler's queue; called on the download thread.
class DownloadFileRestoreCallback : public DownloadTaskCallback {
public:
    DownloadFileRestoreCallback(ConcurrentQueue<DownloadFileTask_IF*>* queue, DownloadFileTask_IF* task)
        : mQueue(queue), mTask(task) {}
    void taskFinished() override { mQueue->push(mTask, 0); }

private:
    ConcurrentQueue<DownloadFileTask_IF*>* mQueue;
    DownloadFileTask_IF* mTask;
};

class RestoreDownloadHandler {
public:
    static constexpr int kPortalWaits = 15;
    static constexpr int kPortalWaitSeconds = 15;
    // What the downloads handed over may hold, mostly the chunks read ahead
    // for small files: the restore thread hands hundreds of them over before
    // it waits for the workers, and the agent stays well within its memory.
    static constexpr size_t kDownloadsHeldBytes = size_t{4} << 20;

    RestoreDownloadHandler(CloudTransaction* transaction, DownloadCounter* counter, SyncProgCallback* progress,
                           const std::string& restoreId, int restoreThreads);
    virtual ~RestoreDownloadHandler();
    RestoreDownloadHandler(const RestoreDownloadHandler&) = delete;
    RestoreDownloadHandler& operator=(const RestoreDownloadHandler&) = delete;

    // Takes the task.
    void addTask(DownloadFileTask_IF* task);
    // Settles what has finished, without waiting. Throws the failures that
    // end the restore (after collecting every outstanding task).
    void handleCompletedTasks(TaskCompletionResult& result);
    void handleOneCompletedTask(DownloadFileTask_IF* task, TaskCompletionResult& result);
    void discardPendingTasks();
    // Settles every outstanding task; the stop code, else 0: a file that was
    // not restored is counted, it does not stop the other volumes.
    int waitForAllTasks();
    void terminate();
    // When the run was stopped: ends the tasks in flight, waits for them and
    // answers the stop status; else 0.
    int endIfStopped();

protected:
    // Starts a plain download; the callback goes to the task.
    virtual void startDownload(DownloadFileTask_IF* task, DownloadTaskCallback* callback);
    // One wait for the portal link: true as soon as it is up, false after
    // seconds without it.
    virtual bool waitForPortal(int seconds);

private:
    void report(DownloadFileTask_IF* task, int status, const std::string& message);
    void countSkipped();
    // Settles a task whose download failed with an exception.
    void handleFailure(DownloadFileTask_IF* task, TaskCompletionResult& result);

    std::unique_ptr<ConcurrentQueue<DownloadFileTask_IF*>> mCompletedQueue;
    int mPendingCount = 0;
    SyncProgCallback* mProgCallback;
    std::string mRestoreId;
    std::unique_ptr<DownloadManager> mDownloadManager;
    CloudTransaction* mTransaction;
    DownloadCounter* mCounter;
};
