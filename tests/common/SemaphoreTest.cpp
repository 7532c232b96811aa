/*
 * Checks a counting semaphore from two threads: an acquire beyond the limit, and
 * waitUntilFullyReleased while a unit is out, must both sleep until the missing release.
 */
#include "common/Semaphore.h"

#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(SemaphoreTest, ThirdAcquireBlocksUntilARelease) {
    Semaphore sem(2);
    sem.acquire();
    sem.acquire();
    std::atomic<bool> third{false};
    agenttest::BlockedThread blocked;
    std::thread t([&] {
        blocked.mark();
        sem.acquire();
        third = true;
    });
    // Ends once the thread sleeps or has got through, so the next check does not pass merely
    // because the thread has not started.
    EXPECT_TRUE(agenttest::eventually([&] { return third || blocked.sleeping(); }));
    EXPECT_FALSE(third);
    sem.release();
    t.join();
    EXPECT_TRUE(third);
    // Three acquires less one release leave two units to give back.
    sem.release();
    sem.release();
}

TEST(SemaphoreTest, WaitUntilFullyReleasedWaitsForEveryUnit) {
    Semaphore sem(2);
    sem.acquire();
    sem.acquire();
    sem.release();
    std::atomic<bool> done{false};
    agenttest::BlockedThread blocked;
    std::thread waiter([&] {
        blocked.mark();
        sem.waitUntilFullyReleased();
        done = true;
    });
    EXPECT_TRUE(agenttest::eventually([&] { return done || blocked.sleeping(); }));
    EXPECT_FALSE(done);
    sem.release();
    waiter.join();
    EXPECT_TRUE(done);
}
