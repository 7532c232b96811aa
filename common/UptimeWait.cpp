#include "common/UptimeWait.h"

#include "common/Uptime.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {
// Bumped before the wakes, so that a pause that read this count before the
// clock has read the clock of at least that many moves.
std::atomic<unsigned long> sMoves{0};

class Waiter;
struct Waits {
    // Guards the pauses of rs_wait_uptime and their look marks.
    boost::mutex mutex;
    boost::condition_variable moved;
    std::vector<const Waiter*> waiters;
    // Apart from mutex: a wake takes the caller's mutex, and a thread may
    // hold that mutex while it enters rs_wait_uptime.
    boost::mutex wakesMutex;
    std::vector<uptime_wait::Registration*> wakes;
};

// Never destroyed: a thread the process does not join (the event log's
// writer) may still be waiting while the statics go at exit.
Waits& waits() {
    static Waits* const all = new Waits;
    return *all;
}

// One pause of rs_wait_uptime, listed while it lasts; waits().mutex held.
class Waiter {
public:
    Waiter() { waits().waiters.push_back(this); }
    ~Waiter() { waits().waiters.erase(std::find(waits().waiters.begin(), waits().waiters.end(), this)); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    unsigned long looked = uptime_wait::Registration::kNotYet;
};
}  // namespace

void rs_wait_uptime(unsigned seconds) { rs_wait_uptime_ms(seconds * 1000u); }

void rs_wait_uptime_ms(unsigned total) {
    boost::this_thread::interruption_point();
    boost::unique_lock<boost::mutex> lock(waits().mutex);
    const unsigned start = rs_uptime_ms();
    Waiter counted;
    for (;;) {
        const unsigned long seen = uptime_wait::moves();
        const unsigned elapsed = rs_uptime_ms() - start;
        if (elapsed >= total) return;
        counted.looked = seen;
        waits().moved.wait_for(lock, boost::chrono::milliseconds(total - elapsed),
                               [&] { return uptime_wait::moves() != seen; });
    }
}

void rs_clock_moved() {
    {
        boost::lock_guard<boost::mutex> lock(waits().mutex);
        sMoves.fetch_add(1, std::memory_order_acq_rel);
    }
    waits().moved.notify_all();
    const boost::lock_guard<boost::mutex> lock(waits().wakesMutex);
    for (uptime_wait::Registration* registered : waits().wakes) registered->wake();
}

unsigned rs_uptime_waiters(uptime_wait::Kind kind) {
    unsigned waiters = 0;
    // rs_wait_uptime's pauses are all counted ones.
    if (kind == uptime_wait::Kind::Counted) {
        const boost::lock_guard<boost::mutex> lock(waits().mutex);
        waiters = static_cast<unsigned>(waits().waiters.size());
    }
    const boost::lock_guard<boost::mutex> lock(waits().wakesMutex);
    for (const uptime_wait::Registration* registered : waits().wakes) waiters += registered->kind() == kind;
    return waiters;
}

unsigned rs_uptime_waiters_behind() {
    const unsigned long moves = uptime_wait::moves();
    unsigned behind = 0;
    {
        const boost::lock_guard<boost::mutex> lock(waits().mutex);
        for (const Waiter* waiter : waits().waiters) behind += waiter->looked != moves;
    }
    const boost::lock_guard<boost::mutex> lock(waits().wakesMutex);
    for (const uptime_wait::Registration* registered : waits().wakes) behind += registered->lookedAt() != moves;
    return behind;
}

bool rs_uptime_waiters_settled(unsigned count, uptime_wait::Kind kind) {
    // In the order a clock move's wake takes them: wakesMutex, then the
    // pause's own mutex, then waits().mutex.
    const boost::lock_guard<boost::mutex> wakesLock(waits().wakesMutex);
    const boost::lock_guard<boost::mutex> lock(waits().mutex);
    const unsigned long moves = uptime_wait::moves();
    unsigned waiting = 0;
    for (const Waiter* waiter : waits().waiters) {
        if (waiter->looked != moves) return false;
        waiting += kind == uptime_wait::Kind::Counted;
    }
    for (const uptime_wait::Registration* registered : waits().wakes) {
        if (registered->lookedAt() != moves) return false;
        waiting += registered->kind() == kind;
    }
    return waiting == count;
}

namespace uptime_wait {

unsigned long moves() { return sMoves.load(std::memory_order_acquire); }

Registration::Registration(Wake& wake, Kind kind) : mWake(wake), mKind(kind) {
    const boost::lock_guard<boost::mutex> lock(waits().wakesMutex);
    waits().wakes.push_back(this);
}

Registration::~Registration() {
    const boost::lock_guard<boost::mutex> lock(waits().wakesMutex);
    waits().wakes.erase(std::find(waits().wakes.begin(), waits().wakes.end(), this));
}

}  // namespace uptime_wait
