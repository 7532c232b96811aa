#include "agent/reports/AsyncTask.h"

#include <boost/function.hpp>

#include <condition_variable>

namespace {
std::mutex sRunningMutex;
std::condition_variable sRunningChanged;
int sRunning = 0;

// Notified under the lock: a waiter that sees the count reach zero may end
// the process, and with it these statics, as soon as it returns.
void changeRunning(int delta) {
    std::lock_guard<std::mutex> lock(sRunningMutex);
    sRunning += delta;
    sRunningChanged.notify_all();
}
}  // namespace

bool AsyncTask::waitForRunningTasks(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(sRunningMutex);
    return sRunningChanged.wait_for(lock, limit, [] { return sRunning == 0; });
}

AsyncTask::~AsyncTask() {
    cancelTask();
    mTimer.reset();
}

void AsyncTask::startTask() {
    std::lock_guard<std::mutex> gate(mStartGate);
    mIsStartToRun = true;
    boost::function<void()> body = [this] { callToRun(); };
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
    if (thread && thread->get_id() != boost::this_thread::get_id() && thread->joinable()) {
        thread->interrupt();
        thread->join();
    }
    mThread.reset();
}

void AsyncTask::callToRun() {
    { std::lock_guard<std::mutex> gate(mStartGate); }
    runAsync();
    onComplete();
    delete this;
    changeRunning(-1);
}
