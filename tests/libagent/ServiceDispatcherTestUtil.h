#pragma once
// Runs the process's dispatcher on the test thread until a condition holds
// or a time limit passes. Conditions are read on a watcher thread, so they
// must read atomics only.
#include "libagent/ServiceDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StopLoopCommand : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// Returns whether the condition held before the limit.
inline bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    dispatcher->mRun = true;
    StopLoopCommand stop;
    std::atomic<bool> held{false};
    std::atomic<bool> loopEnded{false};
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!loopEnded && std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                held = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        dispatcher->execLater(&stop);
    });
    dispatcher->Run();
    loopEnded = true;
    watcher.join();
    // The stop command may still wait if the loop ended otherwise.
    dispatcher->cancelDeferred(&stop);
    return held;
}

inline void runLoopFor(std::chrono::milliseconds duration) {
    runLoopUntil([] { return false; }, duration);
}
