#pragma once
// A one-shot result shared between the thread that waits for it and the
// thread that produces it. set() never fails and wakes one waiter; get()
// blocks until a value is set. Any thread may use it.
#include <condition_variable>
#include <mutex>

template <class T>
class Future {
public:
    // Notifies under the lock: the waiter may destroy the object as soon
    // as it sees the value.
    void set(const T& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue = value;
        mHasValue = true;
        mCond.notify_one();
    }

    T get() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mHasValue; });
        return mValue;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mHasValue = false;
    T mValue{};
};
