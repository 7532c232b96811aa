/*
 * Hands each abandoned reply to a detached thread and counts the threads in mRunning, which the
 * destructor waits to see at zero.
 */
#include "fileSync/ReplyDrainer.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/TLVInputStream.h"

#include <signal.h>

#include <exception>
#include <thread>
#include <vector>

ReplyDrainer::~ReplyDrainer() {
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [this] { return mRunning == 0; });
}

void ReplyDrainer::readToEnd(InputStream& reply) {
    std::vector<char> buffer(65536);
    try {
        while (reply.read(buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "readToEnd: %s\n", e.what());
    }
}

void ReplyDrainer::drain(std::unique_ptr<TLVInputStream> reader, std::unique_ptr<KolpReceiver> receiver) {
    if (!reader) return;
    {
        // Counted before the thread starts, so the destructor cannot miss one that has yet to run.
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRunning;
    }
    TLVInputStream* message = reader.release();
    KolpReceiver* abandoned = receiver.release();
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the signal mask: with all blocked here, signals go to other threads.
    // The caller's own mask is restored below.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this, message, abandoned] {
        try {
            // Declared before reply so that it is destroyed after it: the message reads from the
            // receiver's stream.
            std::unique_ptr<KolpReceiver> owned(abandoned);
            std::unique_ptr<TLVInputStream> reply(message);
            readToEnd(*reply);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "threadClearInputStream: Uncaught exception %s\n", e.what());
        } catch (...) {
            DlogFunc(DLOG_ERROR, "threadClearInputStream: Uncaught exception of unknown type\n");
        }
        // Notifying under the lock keeps mDone alive, as the destructor cannot leave its wait
        // until the lock is released.
        std::lock_guard<std::mutex> lock(mMutex);
        if (--mRunning == 0) mDone.notify_all();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
