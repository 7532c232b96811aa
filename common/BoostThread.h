#pragma once
// Owns one Boost thread started with every signal but the fault and alarm
// ones blocked. The owner reaches mThread directly to interrupt or join it;
// a thread still attached at destruction is detached, not joined.
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

class BoostThread {
public:
    // Passes on an exception of the thread creation.
    explicit BoostThread(boost::function<void()>& func);
    ~BoostThread();
    BoostThread(const BoostThread&) = delete;
    BoostThread& operator=(const BoostThread&) = delete;

    boost::thread* mThread = nullptr;
};
