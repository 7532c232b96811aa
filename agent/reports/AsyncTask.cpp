/*
 * Runs a task on its own thread and keeps a process-wide count of started tasks that shutdown can
 * wait on. startTask raises the count and creates the thread; callToRun does the work, deletes the
 * task and lowers the count.
 */
#include "agent/reports/AsyncTask.h"

#include "common/UptimeWait.h"

#include <boost/function.hpp>

#include <condition_variable>

namespace {
struct RunningTasks {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Never destroyed: a finished task's thread is not joined, so it may still
// be notifying while the process ends and runs the destructors of statics.
RunningTasks& runningTasks() {
    static RunningTasks* const tasks = new RunningTasks;
    return *tasks;
}

void changeRunning(int delta) {
    RunningTasks& tasks = runningTasks();
    std::lock_guard<std::mutex> lock(tasks.mutex);
    tasks.count += delta;
    tasks.changed.notify_all();
}
}  // namespace

bool AsyncTask::waitForRunningTasks(std::chrono::milliseconds limit) {
    RunningTasks& tasks = runningTasks();
    return rs_wait_uptime_on(tasks.mutex, tasks.changed, rs_uptime_ms(), static_cast<unsigned>(limit.count()),
                             [&tasks] { return tasks.count == 0; });
}

AsyncTask::~AsyncTask() {
    cancelTask();
    mTimer.reset();
}

void AsyncTask::startTask() {
    std::lock_guard<std::mutex> gate(mStartGate);
    mIsStartToRun = true;
    boost::function<void()> body = [this] { callToRun(); };
    // Counted before the thread exists, so a waiter cannot see zero while a task is starting. If
    // creation fails, callToRun never runs, so the catch block takes it back.
    changeRunning(1);
    try {
        mThread = std::make_unique<BoostThread>(body);
    } catch (...) {
        changeRunning(-1);
        throw;
    }
}

void AsyncTask::startTaskWithDelay(int seconds) {
    mTimer = std::make_unique<Timer<AsyncTask>>(this, &AsyncTask::startTask);
    mTimer->set(seconds);
}

void AsyncTask::cancelTask() {
    mIsCanceled = true;
    if (mTimer && mTimer->isArmed()) mTimer->kill();
    if (!mThread) return;
    boost::thread* thread = mThread->mThread;
    // A thread cannot join itself, and "delete this" in callToRun gets here on the task's own
    // thread.
    if (thread && thread->get_id() != boost::this_thread::get_id() && thread->joinable()) {
        thread->interrupt();
        thread->join();
    }
    mThread.reset();
}

// Passing through the gate waits until startTask has stored mThread.
void AsyncTask::callToRun() {
    { std::lock_guard<std::mutex> gate(mStartGate); }
    runAsync();
    onComplete();
    delete this;
    // Comes last so that a waiter also waits for the destructor; no member may be used here.
    changeRunning(-1);
}
