#pragma once
// Runs the process's dispatcher on the test thread until a condition holds
// or a time limit passes. The condition is evaluated on the loop's own
// thread (a watcher only posts the checks), so it may read whatever the
// loop's handlers write.
#include "libagent/ServiceDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

class StopLoopCommand : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// Checks the condition between two loop passes and stops the loop once it holds.
class ConditionCheckCommand : public GenericCommand {
public:
    ConditionCheckCommand(const std::function<bool()>& done, std::atomic<bool>& held)
        : mDone(done), mHeld(held) {}
    void operator()() override {
        if (mHeld || !mDone()) return;
        mHeld = true;
        ServiceDispatcher::instance()->mRun = false;
    }

private:
    const std::function<bool()>& mDone;
    std::atomic<bool>& mHeld;
};

// Returns whether the condition held before the limit.
inline bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    dispatcher->mRun = true;
    StopLoopCommand stop;
    std::atomic<bool> held{false};
    std::atomic<bool> loopEnded{false};
    ConditionCheckCommand check(done, held);
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!loopEnded && !held && std::chrono::steady_clock::now() < deadline) {
            dispatcher->execLater(&check);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!held) dispatcher->execLater(&stop);
    });
    dispatcher->Run();
    loopEnded = true;
    watcher.join();
    // Checks or the stop command may still wait if the loop ended otherwise.
    dispatcher->cancelDeferred(&check);
    dispatcher->cancelDeferred(&stop);
    return held;
}

// Runs the loop for whole passes rather than for a time, to show that input
// already waiting set nothing off: each pass serves every descriptor ready
// when its select began and then the work posted until its end, so what the
// input would start has started after a few passes however slow the machine.
// A pipe that always holds a byte makes every select return at once.
class LoopPassCounter : public EventHandler {
public:
    LoopPassCounter() : EventHandler(EVENT_SEMANTICS_DEFAULT, "loop passes") {
        if (::pipe(mPipe) != 0 || ::write(mPipe[1], "p", 1) != 1) throw std::runtime_error("pipe");
        setSocket(mPipe[0]);
        setSelectType(1);
        ServiceDispatcher::instance()->registerSocketHandler(this);
    }
    ~LoopPassCounter() override {
        ServiceDispatcher::instance()->unregisterSocketHandler(this);
        ::close(mPipe[0]);
        ::close(mPipe[1]);
    }
    void handleEvents() override { ++mPasses; }
    int passes() const { return mPasses; }

private:
    int mPipe[2] = {-1, -1};
    std::atomic<int> mPasses{0};
};

// The bound is only against a loop that hangs.
inline bool runLoopPasses(int passes = 3) {
    LoopPassCounter counter;
    // One pass more, so that the last one counted has also run its posted work.
    return runLoopUntil([&] { return counter.passes() > passes; }, std::chrono::minutes(2));
}
