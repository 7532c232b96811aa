#pragma once
// Blocking queues between any number of producer threads and a consumer.
// Every operation takes the queue's mutex. pop() sleeps while the queue is
// empty and running (a Boost interruption point) and answers true, without
// an item, once the queue is stopped. A push wakes a consumer only when one
// sleeps: most pushes find it busy, and a needless wake costs a system call.
// start() empties the queue; queued pointers are deleted (outside the lock,
// so their destructors may post to the main loop), never leaked.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <deque>
#include <type_traits>

template <class T>
class ConcurrentQueue_IF {
public:
    virtual ~ConcurrentQueue_IF() = default;
    // false with an item; true when stopped (out untouched).
    virtual bool pop(T& out) = 0;
    virtual bool empty() = 0;
    virtual void stop() = 0;
    // true with an item, false when empty; ignores the stopped flag.
    virtual bool popIfNotEmpty(T& out) = 0;
    virtual void start() = 0;
    // Never refused, also when stopped.
    virtual void push(const T& item, unsigned level) = 0;
    virtual size_t size() = 0;
    virtual void push_front(const T& item, unsigned level) = 0;
};

// Disposes of items a queue drops: pointers are deleted, values discarded.
template <class T>
void disposeQueueItems(std::deque<T>& items) {
    if constexpr (std::is_pointer_v<T>)
        for (T item : items) delete item;
    items.clear();
}

template <class T>
class ConcurrentQueue : public ConcurrentQueue_IF<T> {
public:
    ~ConcurrentQueue() override = default;

    bool pop(T& out) override {
        boost::unique_lock<boost::mutex> lock(mMutex);
        for (;;) {
            if (mStopped) return true;
            if (!mItems.empty()) {
                out = mItems.front();
                mItems.pop_front();
                return false;
            }
            const SleeperCount counted(mSleepers);
            mCond.wait(lock);
        }
    }

    bool empty() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return mItems.empty();
    }

    void stop() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mStopped = true;
        mCond.notify_all();
    }

    bool popIfNotEmpty(T& out) override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        if (mItems.empty()) return false;
        out = mItems.front();
        mItems.pop_front();
        return true;
    }

    void start() override {
        std::deque<T> dropped;
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            mStopped = false;
            dropped.swap(mItems);
            mCond.notify_one();
        }
        disposeQueueItems(dropped);
    }

    void push(const T& item, unsigned = 0) override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mItems.push_back(item);
        wakeOne();
    }

    size_t size() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return mItems.size();
    }

    void push_front(const T& item, unsigned = 0) override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mItems.push_front(item);
        wakeOne();
    }

    void start_no_clean() {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mStopped = false;
        mCond.notify_one();
    }

    // true when stopped and the item was not added.
    bool pushIfNotStopped(const T& item) {
        boost::lock_guard<boost::mutex> lock(mMutex);
        if (mStopped) return true;
        mItems.push_back(item);
        wakeOne();
        return false;
    }

private:
    // Counts a sleeper for its wait, undone also when the wait is interrupted.
    class SleeperCount {
    public:
        explicit SleeperCount(int& sleepers) : mSleepers(sleepers) { ++mSleepers; }
        ~SleeperCount() { --mSleepers; }
        SleeperCount(const SleeperCount&) = delete;
        SleeperCount& operator=(const SleeperCount&) = delete;

    private:
        int& mSleepers;
    };

    // The mutex held.
    void wakeOne() {
        if (mSleepers > 0) mCond.notify_one();
    }

    std::deque<T> mItems;
    boost::mutex mMutex;
    boost::condition_variable mCond;
    bool mStopped = false;
    // Consumers inside pop's wait, under the mutex.
    int mSleepers = 0;
};
