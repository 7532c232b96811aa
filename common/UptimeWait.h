#pragma once
// Pauses counted on the process uptime clock (common/Uptime.h), so that the
// clock tests install moves them as it moves every other interval. Ending
// a pause is its thread's owner's job: the pause is a Boost interruption
// point, and boost::thread_interrupted ends it at once. Any thread may call
// these.
#include "common/Uptime.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// Returns once the uptime has moved on by seconds.
void rs_wait_uptime(unsigned seconds);
// The same for pauses shorter than a second or not whole seconds.
void rs_wait_uptime_ms(unsigned ms);
// Wakes every pause to read the clock again; whoever moves or replaces the
// clock source calls it, since no reading of a source moved by hand tells.
void rs_clock_moved();
namespace uptime_wait {
// A worker's standing pause (the event log's checkpoint pause) is in the
// background: a test that counts pauses to see the one it means begin does
// not count it.
enum class Kind { Counted, Background };
}  // namespace uptime_wait

// How many threads are inside rs_wait_uptime or rs_wait_uptime_on, each
// with its start read, so that a test moves the clock only once the pause
// it means has begun; of the given kind.
unsigned rs_uptime_waiters(uptime_wait::Kind kind = uptime_wait::Kind::Counted);
// How many pauses of either kind have not read the clock since its last
// move. None behind after a move tells a test that each pause has seen it
// and is waiting again, so that what a move short of a pause's end leaves
// undone shows.
unsigned rs_uptime_waiters_behind();
// Whether, in one look at every pause, exactly count pauses of the kind are
// waiting and none of either kind is behind the clock's last move. Two looks
// apart can see a pause that is ending and then none behind, before the
// next pause has begun.
bool rs_uptime_waiters_settled(unsigned count, uptime_wait::Kind kind = uptime_wait::Kind::Counted);

namespace uptime_wait {
// What a clock move calls to make one rs_wait_uptime_on look again.
class Wake {
public:
    virtual void wake() = 0;

protected:
    ~Wake() = default;
};

// How many times the clock has moved; read before the clock, it names the
// last move the reading has seen.
unsigned long moves();

// Registers a wake for the clock's moves while it lives, with the last move
// its pause has seen.
class Registration {
public:
    static constexpr unsigned long kNotYet = ~0UL;

    Registration(Wake& wake, Kind kind);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void wake() { mWake.wake(); }
    Kind kind() const { return mKind; }
    // The pause read the clock after moves() gave move, and waits again.
    void looked(unsigned long move) { mLooked.store(move, std::memory_order_release); }
    unsigned long lookedAt() const { return mLooked.load(std::memory_order_acquire); }

private:
    Wake& mWake;
    const Kind mKind;
    std::atomic<unsigned long> mLooked{kNotYet};
};

template <class Lock>
void waitAtMost(boost::condition_variable_any& cond, Lock& lock, unsigned ms) {
    cond.wait_for(lock, boost::chrono::milliseconds(ms));
}
template <class Lock>
void waitAtMost(std::condition_variable_any& cond, Lock& lock, unsigned ms) {
    cond.wait_for(lock, std::chrono::milliseconds(ms));
}
inline void waitAtMost(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, unsigned ms) {
    cond.wait_for(lock, std::chrono::milliseconds(ms));
}
}  // namespace uptime_wait

// A pause on the caller's own condition: returns once done() holds, checked
// under mutex whenever cond is notified, or once the uptime has moved on by
// ms since startMs (an rs_uptime_ms() reading). Returns done()'s last
// answer. The caller holds no lock of mutex when it calls, since a clock
// move takes mutex to wake the pause without a lost notification.
template <class Mutex, class Cond, class Done>
bool rs_wait_uptime_on(Mutex& mutex, Cond& cond, unsigned startMs, unsigned ms, Done done,
                       uptime_wait::Kind kind = uptime_wait::Kind::Counted) {
    class CondWake final : public uptime_wait::Wake {
    public:
        CondWake(Mutex& mutex, Cond& cond) : mMutex(mutex), mCond(cond) {}
        void wake() override {
            { const std::lock_guard<Mutex> passed(mMutex); }
            mCond.notify_all();
        }

    private:
        Mutex& mMutex;
        Cond& mCond;
    } wake(mutex, cond);
    uptime_wait::Registration registered(wake, kind);
    std::unique_lock<Mutex> lock(mutex);
    for (;;) {
        if (done()) return true;
        const unsigned long seen = uptime_wait::moves();
        const unsigned elapsed = rs_uptime_ms() - startMs;
        if (elapsed >= ms) return false;
        registered.looked(seen);
        uptime_wait::waitAtMost(cond, lock, ms - elapsed);
    }
}
