/*
 * Serves time as a system reading, or zero, plus an offset that the test moves; the offsets are
 * atomic, as other threads read them meanwhile. Construction installs the clock before it
 * refreshes the cached uptime and wakes the pauses, so that both take up the new source.
 * Destruction puts the system back in the same order, then waits for the counted readings to end.
 */
#include "tests/support/FakeClock.h"

#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"

#include <thread>

namespace {
constexpr int64_t kNsPerSecond = 1000000000LL;

int64_t toNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

// Rounds down, not toward zero, to keep the nanoseconds within 0 to 999999999: -1 ns becomes -1 s
// and 999999999 ns.
timespec fromNs(int64_t ns) {
    int64_t seconds = ns / kNsPerSecond;
    int64_t rest = ns % kNsPerSecond;
    if (rest < 0) {
        rest += kNsPerSecond;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// Asks the system's source directly, as the installed one is the fake itself.
int64_t systemReading(bool follow, bool uptime) {
    if (!follow) return 0;
    timespec now{};
    if (uptime)
        systemClockSource()->monotonic(now);
    else
        systemClockSource()->calendar(now);
    return toNs(now);
}

// Counts a reading while it lasts, so that the clock outlives it.
class Reading {
public:
    explicit Reading(std::atomic<int>& count) : mCount(count) { mCount.fetch_add(1, std::memory_order_acq_rel); }
    // Release pairs with the acquire load in ~FakeClock, which thus sees a reading's work on the
    // clock as done.
    ~Reading() { mCount.fetch_sub(1, std::memory_order_release); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

private:
    std::atomic<int>& mCount;
};
}  // namespace

FakeClock::FakeClock(time_t wall, Uptime uptime)
    : mUptimeNs(uptime == Uptime::Manual ? kStartUptime * kNsPerSecond : 0),
      mWallNs(static_cast<int64_t>(wall) * kNsPerSecond),
      mSystemUptime(uptime == Uptime::System),
      mSystemWall(false) {
    rs_set_clock_source(this);
    rs_init_uptime();
    rs_clock_moved();
}

FakeClock::FakeClock(SystemTag) : mUptimeNs(0), mWallNs(0), mSystemUptime(true), mSystemWall(true) {
    rs_set_clock_source(this);
    rs_init_uptime();
    rs_clock_moved();
}

// Built in place, never moved, as the constructor registers the object's own address.
FakeClock FakeClock::followingSystem() { return FakeClock(SystemTag{}); }

FakeClock::~FakeClock() {
    rs_set_clock_source(nullptr);
    rs_init_uptime();
    rs_clock_moved();
    while (mReadings.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void FakeClock::monotonic(timespec& out) {
    const Reading reading(mReadings);
    out = fromNs(systemReading(mSystemUptime, true) + mUptimeNs.load());
}

void FakeClock::calendar(timespec& out) {
    const Reading reading(mReadings);
    out = fromNs(systemReading(mSystemWall, false) + mWallNs.load());
}

void FakeClock::advanceMs(long ms) {
    mUptimeNs += static_cast<int64_t>(ms) * 1000000LL;
    mWallNs += static_cast<int64_t>(ms) * 1000000LL;
    rs_init_uptime();
    rs_clock_moved();
}

void FakeClock::jumpWall(long seconds) { mWallNs += static_cast<int64_t>(seconds) * kNsPerSecond; }

void FakeClock::setWall(time_t wall) {
    // Taking off the system's part makes a following wall read the wanted time now and run on from
    // it: at system second 1000, setWall(1500) stores 500 s.
    mWallNs = static_cast<int64_t>(wall) * kNsPerSecond - systemReading(mSystemWall, false);
}

void FakeClock::setUptime(time_t seconds, long nanoseconds) {
    mUptimeNs = static_cast<int64_t>(seconds) * kNsPerSecond + nanoseconds - systemReading(mSystemUptime, true);
    rs_clock_moved();
}

time_t FakeClock::wall() const {
    return fromNs(systemReading(mSystemWall, false) + mWallNs.load()).tv_sec;
}

int64_t FakeClock::uptimeMs() const { return (systemReading(mSystemUptime, true) + mUptimeNs.load()) / 1000000LL; }

// False too when a pause is still behind at the end of the bound.
bool FakeClock::seenByPauses(unsigned pauses) {
    // A pause that ended early has left the count by the time none is behind.
    return agenttest::eventually([] { return rs_uptime_waiters_behind() == 0; }) && rs_uptime_waiters() == pauses;
}
