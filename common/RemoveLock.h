#pragma once
// Lets an owner refuse new users of a resource and wait for the running ones
// before removing it. Users acquire and release from any thread; close()
// blocks the owner until the last holder has left. The destructor closes.
#include <condition_variable>
#include <mutex>

class RemoveLock {
public:
    RemoveLock();
    ~RemoveLock();
    RemoveLock(const RemoveLock&) = delete;
    RemoveLock& operator=(const RemoveLock&) = delete;

    // False once closed; a true result must be matched by release().
    bool acquire();
    void release();
    void close();
    void open();

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mClosed = false;
    int mHolders = 0;
};

// One user's hold for a scope: acquired on construction when the lock is
// open, released on every exit.
class RemoveLockHolder {
public:
    explicit RemoveLockHolder(RemoveLock& lock) : mLock(lock), mHeld(lock.acquire()) {}
    ~RemoveLockHolder() {
        if (mHeld) mLock.release();
    }
    RemoveLockHolder(const RemoveLockHolder&) = delete;
    RemoveLockHolder& operator=(const RemoveLockHolder&) = delete;

    bool held() const { return mHeld; }

private:
    RemoveLock& mLock;
    bool mHeld;
};
