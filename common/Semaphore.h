#pragma once
// A counting semaphore whose owner can also wait until every unit is back.
// Any thread may use it; the destructor waits until fully released, so the
// owner must not destroy it while its own units are out.
#include <condition_variable>
#include <mutex>

class Semaphore {
public:
    explicit Semaphore(int count);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void acquire();
    // Releasing more often than acquiring raises the count above the start.
    void release();
    void waitUntilFullyReleased();

private:
    std::mutex mMutex;
    std::condition_variable mFullyReleased;
    std::condition_variable mAvailable;
    int mCount;
    int mInitialCount;
};
