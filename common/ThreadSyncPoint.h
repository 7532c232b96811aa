#pragma once
// A lock with one condition, shared by readers and writers of a structure
// that several threads hand data through. A notification is remembered until
// one waiter consumes it, so a notify that comes before the wait is not lost.
// Misuse (unlocking what is not locked, waiting without the lock) is logged
// as an assertion and execution goes on. Any thread may use it.
#include <memory>

class ThreadSyncPoint {
public:
    ThreadSyncPoint();
    ~ThreadSyncPoint();
    ThreadSyncPoint(const ThreadSyncPoint&) = delete;
    ThreadSyncPoint& operator=(const ThreadSyncPoint&) = delete;

    void lock();
    void unlock();
    void unlockAndNotify();
    void unlockAndNotifyAll();
    void unlockAndNotifyReader();
    void unlockAndNotifyWriter();
    // With the lock held: -1 clears the time-out, otherwise the deadline of
    // later waits becomes now + ms. The deadline is absolute and stays until
    // a wait runs into it.
    void setWaitTimeout(int ms);
    // With the lock held: 1 when notified (lock held again), 0 when the
    // deadline passed first.
    int unlockWaitReadLock();
    int unlockWaitWriteLock();

private:
    int unlockWaitLock();

    struct impl;
    std::unique_ptr<impl> mImpl;
};
