#include "agent/reports/AsyncTask.h"

#include <boost/function.hpp>

AsyncTask::~AsyncTask() {
    cancelTask();
    mTimer.reset();
}

void AsyncTask::startTask() {
    std::lock_guard<std::mutex> gate(mStartGate);
    mIsStartToRun = true;
    boost::function<void()> body = [this] { callToRun(); };
    mThread = std::make_unique<BoostThread>(body);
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
}
