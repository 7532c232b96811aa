#include "common/ThreadSyncPoint.h"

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

    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    std::thread waiter([&] {
        sync.lock();
        woken += sync.unlockWaitReadLock();
        sync.unlock();
    });
    while (true) {
        sync.lock();
        sync.unlockAndNotify();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (woken == 1) break;
    }
    waiter.join();
    EXPECT_EQ(1, woken);
}
