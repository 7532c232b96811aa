/*
 * Keeps one reference-counted recursive mutex per path in a static map. An object adds its count
 * before trying the mutex and drops it on destruction, so the entry outlives its waiters as well
 * as its holder. The last one out erases the entry, and an empty map wakes waitForPopulateFiles.
 */
#include "libcloudBackup/syncTransfer/LockPopulatePath.h"

#include "common/Dlog.h"

std::map<std::string, std::unique_ptr<LockPopulatePath::RefCountMutex>> LockPopulatePath::s_map;
std::mutex LockPopulatePath::s_mapMutex;
boost::condition_variable_any LockPopulatePath::s_mapConditionVariable;

LockPopulatePath::LockPopulatePath(const std::string& path, bool wait) : path(path) {
    RefCountMutex* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_mapMutex);
        std::unique_ptr<RefCountMutex>& slot = s_map[path];
        if (!slot) slot = std::make_unique<RefCountMutex>();
        // Counted under the registry lock, so no destructor can erase the entry before its mutex
        // is taken.
        ++slot->count;
        entry = slot.get();
    }
    // The entry lives while our count is in it.
    if (wait) {
        entry->mutex.lock();
        locked = true;
    } else {
        // A failed try keeps its count, so lock can still be called later.
        locked = entry->mutex.try_lock();
    }
}

void LockPopulatePath::lock() {
    RefCountMutex* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(s_mapMutex);
        auto found = s_map.find(path);
        if (found == s_map.end()) {
            DlogFunc(DLOG_ERROR, "LockPopulatePath::lock: path %s is already released", path.c_str());
            if (s_map.empty()) s_mapConditionVariable.notify_all();
            return;
        }
        entry = found->second.get();
    }
    entry->mutex.lock();
    locked = true;
}

// Must run on the thread that locked the path, as a recursive mutex requires.
LockPopulatePath::~LockPopulatePath() {
    std::lock_guard<std::mutex> guard(s_mapMutex);
    auto found = s_map.find(path);
    if (found == s_map.end()) {
        DlogFunc(DLOG_WARNING, "Populate map: path %s is already released", path.c_str());
        if (s_map.empty()) s_mapConditionVariable.notify_all();
        return;
    }
    RefCountMutex* entry = found->second.get();
    --entry->count;
    // Unlocked before the erase, since destroying a held mutex is undefined. With one holder and
    // one waiter the count goes from 2 to 1 and the entry stays.
    if (locked) entry->mutex.unlock();
    if (entry->count == 0) {
        s_map.erase(found);
        if (s_map.empty()) s_mapConditionVariable.notify_all();
    }
}

void LockPopulatePath::waitForPopulateFiles() {
    std::unique_lock<std::mutex> guard(s_mapMutex);
    while (!s_map.empty()) s_mapConditionVariable.wait(guard);
}

int LockPopulatePath::holders(const std::string& path) {
    std::lock_guard<std::mutex> guard(s_mapMutex);
    const auto found = s_map.find(path);
    return found == s_map.end() ? 0 : found->second->count;
}
