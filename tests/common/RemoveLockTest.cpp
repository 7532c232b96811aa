#include "common/RemoveLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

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
    std::atomic<bool> closed{false};
    std::thread owner([&] {
        lock.close();
        closed = true;
    });
    lock.release();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed);
    lock.release();
    owner.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(lock.acquire());
}
