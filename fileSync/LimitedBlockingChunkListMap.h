#pragma once
// The part map of the upload pipeline: parts waiting for their missing-
// chunks reply, by request sequence number. Owns its records. Every call
// is made with the caller holding the mutex the condition belongs to;
// insert waits for room there, so at most kLimit parts are in flight.
#include "fileSync/SeqData.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

class LimitedBlockingChunkListMap {
public:
    static constexpr size_t kLimit = 100;

    void init(std::condition_variable* cond) { mCond = cond; }
    // stop: checked after each wake; true leaves without inserting (the
    // record is handed back).
    template <class Stop>
    std::unique_ptr<SeqData> insert(std::unique_lock<std::mutex>& lock, int key, std::unique_ptr<SeqData> data,
                                    Stop stop) {
        while (mMap.size() >= kLimit) {
            if (stop()) return data;
            mCond->wait(lock);
        }
        mMap[key] = std::move(data);
        return nullptr;
    }
    SeqData* get(int key) {
        auto it = mMap.find(key);
        return it == mMap.end() ? nullptr : it->second.get();
    }
    // Hands the record to the caller; null when the key is not there.
    std::unique_ptr<SeqData> take(int key) {
        auto it = mMap.find(key);
        if (it == mMap.end()) return nullptr;
        std::unique_ptr<SeqData> out = std::move(it->second);
        mMap.erase(it);
        return out;
    }
    void clear() { mMap.clear(); }
    bool empty() const { return mMap.empty(); }
    size_t size() const { return mMap.size(); }
    template <class Pred>
    bool any(Pred pred) const {
        for (const auto& entry : mMap)
            if (pred(*entry.second)) return true;
        return false;
    }
    template <class F>
    void forEachKey(F f) const {
        for (const auto& entry : mMap) f(entry.first);
    }

private:
    std::condition_variable* mCond = nullptr;
    std::map<int, std::unique_ptr<SeqData>> mMap;
};
