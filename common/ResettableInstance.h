#pragma once
// A process-wide object made on first use by whichever thread asks first,
// and ended on demand so that the next use makes it afresh.
#include <atomic>
#include <mutex>

template <class T>
class ResettableInstance {
public:
    template <class Make>
    T* get(Make make) {
        if (T* made = mInstance.load()) return made;
        std::lock_guard<std::mutex> lock(mCreation);
        if (!mInstance.load()) mInstance = make();
        return mInstance.load();
    }
    T* ifCreated() const { return mInstance.load(); }
    void reset() { delete mInstance.exchange(nullptr); }

private:
    std::atomic<T*> mInstance{nullptr};
    std::mutex mCreation;
};
