#pragma once
// The one clock tests move by hand, installed as the process's clock source
// for the life of the object (the system clocks come back afterwards).
// Readings are kept in nanoseconds and moved by seconds or milliseconds; the
// uptime and the wall clock advance together, the wall can also jump alone.
// Either reading can follow the system's instead, for tests that run the
// real loop: the fake then adds its own offset to the system's reading.
// Every move wakes the pauses of common/UptimeWait.h to read it again.
// Moves may come from any thread; install only one at a time. Threads of
// the code under test may still be reading it when it goes (the event log's
// writer, a sync thread): the destructor waits for their readings to end.
#include "common/Uptime.h"

#include <atomic>
#include <cstdint>
#include <ctime>

class FakeClock : public ClockSource {
public:
    enum class Uptime { Manual, System };
    static constexpr time_t kDefaultWall = 1700000000;
    // Far from 0, so that no interval counts as due from the start.
    static constexpr time_t kStartUptime = 1000000;

    explicit FakeClock(time_t wall = kDefaultWall, Uptime uptime = Uptime::Manual);
    // Both readings follow the system; jumpWall shifts the wall from there.
    static FakeClock followingSystem();
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void monotonic(timespec& out) override;
    void calendar(timespec& out) override;

    // Both readings move; the cached uptime second is refreshed as the
    // main loop's next tick would.
    void advance(long seconds) { advanceMs(seconds * 1000L); }
    void advanceMs(long ms);
    // The wall alone, as when someone sets the system time.
    void jumpWall(long seconds);
    void setWall(time_t wall);
    // Sets the uptime reading exactly and leaves the cached second alone,
    // for tests of the cache itself.
    void setUptime(time_t seconds, long nanoseconds = 0);

    time_t wall() const;
    int64_t uptimeMs() const;

    // Waits, within a generous bound, until every pause of
    // common/UptimeWait.h has read the clock since its last move, and tells
    // whether pauses of them are then still under way: after a move short
    // of their end, whatever they would have done next has had its chance.
    // The caller has seen those pauses begin.
    static bool seenByPauses(unsigned pauses);

private:
    struct SystemTag {};
    FakeClock(SystemTag);

    std::atomic<int64_t> mUptimeNs;
    std::atomic<int64_t> mWallNs;
    bool mSystemUptime;
    bool mSystemWall;
    std::atomic<int> mReadings{0};
};
