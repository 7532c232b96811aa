#include "common/ThreadSyncPoint.h"

#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ThreadSyncPointTest, PastDeadlineReturnsZeroUnlessAlreadyNotified) {
    ThreadSyncPoint sync;
    sync.lock();
    sync.setWaitTimeout(0);
    EXPECT_EQ(0, sync.unlockWaitReadLock());
    sync.unlockAndNotify();  // notified stays set: nobody waited

    sync.lock();
    sync.setWaitTimeout(0);
    EXPECT_EQ(1, sync.unlockWaitWriteLock());
    sync.unlock();
}

TEST(ThreadSyncPointTest, DeadlineIsAbsoluteAndClearedWhenItPasses) {
    ThreadSyncPoint sync;
    sync.lock();
    sync.setWaitTimeout(30);
    EXPECT_EQ(0, sync.unlockWaitReadLock());
    sync.unlock();

    agenttest::BlockedThread waiting;
    waiting.mark();
    std::thread notifier([&] {
        // Only a waiter that waits already can tell a notification from its time-out.
        EXPECT_TRUE(agenttest::eventually([&] { return waiting.sleeping(); }));
        sync.lock();
        sync.unlockAndNotifyAll();
    });
    sync.lock();
    // No time-out any more: waits for the notification.
    EXPECT_EQ(1, sync.unlockWaitReadLock());
    sync.unlock();
    notifier.join();
}

TEST(ThreadSyncPointTest, NotificationFromAnotherThreadWakesTheWaiter) {
    ThreadSyncPoint sync;
    std::atomic<int> woken{0};
    agenttest::BlockedThread waiting;
    std::thread waiter([&] {
        waiting.mark();
        sync.lock();
        woken += sync.unlockWaitReadLock();
        sync.unlock();
    });
    // Notified while it waits, not before.
    ASSERT_TRUE(agenttest::eventually([&] { return waiting.sleeping(); }));
    sync.lock();
    sync.unlockAndNotify();
    waiter.join();
    EXPECT_EQ(1, woken);
}
