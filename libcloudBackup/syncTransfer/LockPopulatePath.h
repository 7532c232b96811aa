#pragma once
// A scoped lock on one folder-relative path, shared by directory
// populations and the change feed's handling of files in that path. The
// registry is process-wide: equal relative paths of different folders share
// one entry. The path's mutex is recursive, so one thread may hold a path
// twice. Any thread; the registry lock is never held while a path's mutex
// is waited for.
#include <boost/thread/condition_variable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class LockPopulatePath {
public:
    struct RefCountMutex {
        int count = 0;
        std::recursive_mutex mutex;
    };

    // wait: block until the path is ours; else try once (isLocked tells).
    LockPopulatePath(const std::string& path, bool wait);
    ~LockPopulatePath();
    LockPopulatePath(const LockPopulatePath&) = delete;
    LockPopulatePath& operator=(const LockPopulatePath&) = delete;

    // Blocks until the path is ours.
    void lock();
    bool isLocked() const { return locked; }
    const std::string& getPath() const { return path; }

    // Blocks until no path is registered.
    static void waitForPopulateFiles();
    // How many objects refer to path, waiting or holding (tests and traces).
    static int holders(const std::string& path);

private:
    std::string path;
    bool locked = false;

    static std::map<std::string, std::unique_ptr<RefCountMutex>> s_map;
    static std::mutex s_mapMutex;
    static boost::condition_variable_any s_mapConditionVariable;
};
