#pragma once
// Keeps a stub's scan and its download apart: one path is held by one
// thread at a time; holders of other paths do not wait. Owned by the sync
// engine, shared by its scan and download threads.
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <set>
#include <string>

class StubScanSynchronizer {
public:
    // Waits while another thread holds fullPath.
    void lock(const std::string& fullPath);
    void unlock(const std::string& fullPath);

private:
    boost::mutex mMutex;
    boost::condition_variable mReleased;
    std::set<std::string> mHeld;
};
