#include "common/RemoveLock.h"

#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(RemoveLockTest, ClosedLockRefusesUntilOpened) {
    RemoveLock lock;
    lock.close();  // no holders: returns at once
    EXPECT_FALSE(lock.acquire());
    lock.open();
    ASSERT_TRUE(lock.acquire());
    lock.release();
}

TEST(RemoveLockTest, CloseWaitsForTheLastHolder) {
    RemoveLock lock;
    ASSERT_TRUE(lock.acquire());
    ASSERT_TRUE(lock.acquire());
    lock.release();
    std::atomic<bool> closed{false};
    agenttest::BlockedThread blocked;
    std::thread owner([&] {
        blocked.mark();
        lock.close();
        closed = true;
    });
    EXPECT_TRUE(agenttest::eventually([&] { return closed || blocked.sleeping(); }));
    EXPECT_FALSE(closed);
    lock.release();
    owner.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(lock.acquire());
}
