#include "common/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(SemaphoreTest, ThirdAcquireBlocksUntilARelease) {
    Semaphore sem(2);
    sem.acquire();
    sem.acquire();
    std::atomic<bool> third{false};
    std::thread t([&] {
        sem.acquire();
        third = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(third);
    sem.release();
    t.join();
    EXPECT_TRUE(third);
    sem.release();
    sem.release();
}

TEST(SemaphoreTest, WaitUntilFullyReleasedWaitsForEveryUnit) {
    Semaphore sem(2);
    sem.acquire();
    sem.acquire();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        sem.waitUntilFullyReleased();
        done = true;
    });
    sem.release();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    sem.release();
    waiter.join();
    EXPECT_TRUE(done);
}
