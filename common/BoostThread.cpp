#include "common/BoostThread.h"

#include "common/Threads.h"

BoostThread::BoostThread(boost::function<void()>& func) {
    sigset_t old;
    block_all_signals(&old);
    try {
        mThread = new boost::thread(func);
    } catch (...) {
        restore_signals(&old);
        throw;
    }
    restore_signals(&old);
}

BoostThread::~BoostThread() {
    if (mThread && mThread->joinable()) mThread->detach();
    delete mThread;
    mThread = nullptr;
}
