#pragma once
// Tells the portal's pending change request that local changes reached the
// sync cache. A waiter takes a mark before it looks for changes and waits
// past that mark, so a change written between its look and its wait still
// wakes it at once. Any thread may call any member; the owner keeps the
// signal alive while a request handler may wait on it.
#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>

#include <cstdint>
#include <mutex>

class FilesChangedSignal {
public:
    using Mark = uint64_t;

    Mark mark() const;
    void notify();
    // True once a change came after seen; false when limit of uptime passed
    // first.
    // An interruption point of the calling thread.
    bool waitPast(Mark seen, boost::chrono::milliseconds limit);

private:
    mutable std::mutex mMutex;
    boost::condition_variable_any mChanged;
    Mark mChanges = 0;
};
