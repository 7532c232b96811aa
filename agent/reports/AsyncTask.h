#pragma once
// A piece of work that runs once on a thread of its own and then deletes
// itself: started at once (startTask) or after a delay counted on the main
// loop (startTaskWithDelay, at most once per task). runAsync and onComplete
// run on the task's thread, and so does the deletion.
//
// Ownership: always created with new; the creator hands it over by starting
// it and must not delete it while it runs. A task that was never started (or
// whose delayed start is pending) may be deleted by whoever holds it; a
// pending delayed start is then withdrawn.
#include "common/BoostThread.h"
#include "libagent/Timer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

class AsyncTask {
public:
    AsyncTask() = default;
    virtual ~AsyncTask();
    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;

    // Any thread.
    virtual void startTask();
    // Registers a main-loop timer from any thread; 0 starts on the caller's thread.
    virtual void startTaskWithDelay(int seconds);
    // Withdraws a pending start; stops and joins the task's thread when
    // called from another thread, only lets it go when called from its own.
    virtual void cancelTask();

    // Waits at most `limit` of uptime until no started task is still running;
    // true when none is. For shutdown: a task left running would use libraries (curl,
    // OpenSSL) that the exiting process tears down under it.
    static bool waitForRunningTasks(std::chrono::milliseconds limit);

    bool getIsCanceled() const { return mIsCanceled; }
    bool getIsStartToRun() const { return mIsStartToRun; }

protected:
    virtual void runAsync() = 0;
    virtual void onComplete() {}

private:
    void callToRun();

    std::unique_ptr<Timer<AsyncTask>> mTimer;
    std::unique_ptr<BoostThread> mThread;
    // Held while the thread is created, so the thread cannot end (and delete
    // the task) before its record is stored.
    std::mutex mStartGate;
    std::atomic<bool> mIsCanceled{false};
    std::atomic<bool> mIsStartToRun{false};
};
