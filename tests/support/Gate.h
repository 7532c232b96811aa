#pragma once
// A gate that threads of the code under test wait at until the test opens
// it, so that a worker is held at a known step; the test can wait until a
// number of threads stand at it. Every call may come from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    // Returns at once when open.
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mOpen; });
    }
    // False when fewer than n stood at the gate within the bound.
    bool waitForWaiters(int n, std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] { return mWaiting >= n; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    int mWaiting = 0;
};
