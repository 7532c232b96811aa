/*
 * Starts the thread while signals are blocked, because a new thread inherits its creator's signal
 * mask.
 */
#include "common/BoostThread.h"

#include "common/Threads.h"

BoostThread::BoostThread(boost::function<void()>& func) {
    SignalsBlockedScope blocked;
    mThread = new boost::thread(func);
}

BoostThread::~BoostThread() {
    if (mThread && mThread->joinable()) mThread->detach();
    delete mThread;
    mThread = nullptr;
}
