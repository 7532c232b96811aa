#pragma once
// A blocking queue of n priority levels: the lowest non-empty level is served
// first, first in first out within a level; push_front lets an item overtake
// its level. A level of n or more is served as n - 1. Otherwise behaves as
// ConcurrentQueue (see there for stop, start and pop).
#include "libagent/ConcurrentQueue.h"

#include <vector>

template <class T>
class ConcurrentPriorityQueue : public ConcurrentQueue_IF<T> {
public:
    explicit ConcurrentPriorityQueue(unsigned n)
        : mLevels(n ? n : 1), mN(n ? n : 1), mLowestLevel(mN - 1) {}
    ~ConcurrentPriorityQueue() override = default;

    bool pop(T& out) override {
        boost::unique_lock<boost::mutex> lock(mMutex);
        for (;;) {
            if (mStopped) return true;
            if (mCount > 0) {
                take(out);
                return false;
            }
            mCond.wait(lock);
        }
    }

    bool empty() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return mCount == 0;
    }

    void stop() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mStopped = true;
        mCond.notify_all();
    }

    bool popIfNotEmpty(T& out) override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        if (mCount == 0) return false;
        take(out);
        return true;
    }

    void start() override {
        std::vector<std::deque<T>> dropped(mN);
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            mStopped = false;
            dropped.swap(mLevels);
            mCount = 0;
            mLowestLevel = mN - 1;
            mCond.notify_one();
        }
        for (auto& level : dropped) disposeQueueItems(level);
    }

    void push(const T& item, unsigned level) override { add(item, level, false); }

    size_t size() override {
        boost::lock_guard<boost::mutex> lock(mMutex);
        return mCount;
    }

    void push_front(const T& item, unsigned level) override { add(item, level, true); }

    void push_front(const T& item) { add(item, 0, true); }

private:
    // Caller holds the mutex and mCount > 0.
    void take(T& out) {
        while (mLevels[mLowestLevel].empty() && mLowestLevel < mN - 1) ++mLowestLevel;
        out = mLevels[mLowestLevel].front();
        mLevels[mLowestLevel].pop_front();
        --mCount;
    }

    void add(const T& item, unsigned level, bool front) {
        boost::lock_guard<boost::mutex> lock(mMutex);
        if (level >= mN) level = mN - 1;
        if (level < mLowestLevel) mLowestLevel = level;
        if (front)
            mLevels[level].push_front(item);
        else
            mLevels[level].push_back(item);
        ++mCount;
        mCond.notify_one();
    }

    std::vector<std::deque<T>> mLevels;
    boost::mutex mMutex;
    boost::condition_variable mCond;
    bool mStopped = false;
    unsigned mN;
    unsigned mLowestLevel;
    unsigned mCount = 0;
};
