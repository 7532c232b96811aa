#pragma once
// The process uptime clock. Idle intervals, the one-second tick and timers are
// counted on a steady clock, so setting the wall clock back freezes nothing;
// calendar values come from rs_calendar_time(). The cached second is what the
// last reading saw and may be older than a second when nothing read the clock.
// Every function may be called from any thread.
#include <sys/time.h>

#include <ctime>

// Where the readings come from: the platform file supplies the system clocks,
// tests inject their own.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Time since an arbitrary origin that never goes back.
    virtual void monotonic(timespec& out) = 0;
    // Time since 1970; may jump either way.
    virtual void calendar(timespec& out) = 0;
};

ClockSource* systemClockSource();

// Null restores the system clocks. Meant for tests, before threads read the
// clock or with the caller keeping the source alive until it is replaced.
void rs_set_clock_source(ClockSource* source);

unsigned rs_init_uptime();
unsigned rs_update_uptime(timeval* tv);
void rs_update_uptime(unsigned& ms);
unsigned rs_uptime();
// Wraps at 2^32: use only for differences.
unsigned rs_uptime_ms();
// out := a - b, borrowing a second when the microseconds would go negative.
void rs_timeval_sub(const timeval& a, const timeval& b, timeval& out);

time_t rs_calendar_time();
