#include "common/UptimeWait.h"

#include "common/Uptime.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <vector>

namespace {
boost::mutex sMutex;
boost::condition_variable sMoved;
unsigned long sMoves = 0;
unsigned sWaiters = 0;

// Apart from sMutex: a wake takes the caller's mutex, and a thread may hold
// that mutex while it enters rs_wait_uptime.
boost::mutex sWakesMutex;
std::vector<uptime_wait::Wake*> sWakes;

class Waiter {
public:
    Waiter() { ++sWaiters; }
    ~Waiter() { --sWaiters; }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
};
}  // namespace

void rs_wait_uptime(unsigned seconds) {
    boost::this_thread::interruption_point();
    const unsigned total = seconds * 1000u;
    boost::unique_lock<boost::mutex> lock(sMutex);
    const unsigned start = rs_uptime_ms();
    const Waiter counted;
    for (;;) {
        const unsigned long seen = sMoves;
        const unsigned elapsed = rs_uptime_ms() - start;
        if (elapsed >= total) return;
        sMoved.wait_for(lock, boost::chrono::milliseconds(total - elapsed), [&] { return sMoves != seen; });
    }
}

void rs_clock_moved() {
    {
        boost::lock_guard<boost::mutex> lock(sMutex);
        ++sMoves;
    }
    sMoved.notify_all();
    const boost::lock_guard<boost::mutex> lock(sWakesMutex);
    for (uptime_wait::Wake* wake : sWakes) wake->wake();
}

unsigned rs_uptime_waiters() {
    unsigned waiters = 0;
    {
        const boost::lock_guard<boost::mutex> lock(sMutex);
        waiters = sWaiters;
    }
    const boost::lock_guard<boost::mutex> lock(sWakesMutex);
    return waiters + static_cast<unsigned>(sWakes.size());
}

namespace uptime_wait {

Registration::Registration(Wake& wake) : mWake(wake) {
    const boost::lock_guard<boost::mutex> lock(sWakesMutex);
    sWakes.push_back(&mWake);
}

Registration::~Registration() {
    const boost::lock_guard<boost::mutex> lock(sWakesMutex);
    sWakes.erase(std::find(sWakes.begin(), sWakes.end(), &mWake));
}

}  // namespace uptime_wait
