/*
 * Reads time through a replaceable source and caches the last whole second in an atomic. The
 * update functions refresh that cache, rs_uptime answers from it without reading the clock, and
 * rs_uptime_ms reads the clock but leaves the cache alone.
 */
#include "common/Uptime.h"

#include <atomic>

namespace {
std::atomic<ClockSource*> sSource{nullptr};
std::atomic<unsigned> sCachedSecond{0};

ClockSource* source() {
    ClockSource* s = sSource.load(std::memory_order_acquire);
    return s ? s : systemClockSource();
}

timespec readMonotonic() {
    timespec ts{};
    source()->monotonic(ts);
    return ts;
}
}  // namespace

void rs_set_clock_source(ClockSource* s) { sSource.store(s, std::memory_order_release); }

unsigned rs_init_uptime() { return rs_update_uptime(static_cast<timeval*>(nullptr)); }

unsigned rs_update_uptime(timeval* tv) {
    timespec ts = readMonotonic();
    unsigned sec = static_cast<unsigned>(ts.tv_sec);
    sCachedSecond.store(sec, std::memory_order_relaxed);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return sec;
}

void rs_update_uptime(unsigned& ms) {
    timespec ts = readMonotonic();
    sCachedSecond.store(static_cast<unsigned>(ts.tv_sec), std::memory_order_relaxed);
    // Unsigned arithmetic wraps, yet differences stay right: from 4294967000 to 200 gives 496.
    ms = static_cast<unsigned>(ts.tv_sec) * 1000u + static_cast<unsigned>(ts.tv_nsec / 1000000);
}

unsigned rs_uptime() { return sCachedSecond.load(std::memory_order_relaxed); }

unsigned rs_uptime_ms() {
    timespec ts = readMonotonic();
    return static_cast<unsigned>(ts.tv_sec) * 1000u + static_cast<unsigned>(ts.tv_nsec / 1000000);
}

void rs_timeval_sub(const timeval& a, const timeval& b, timeval& out) {
    out.tv_sec = a.tv_sec - b.tv_sec;
    out.tv_usec = a.tv_usec - b.tv_usec;
    // For 5.2 s minus 3.7 s the fields are first 2 and -500000; the borrow makes them 1 and
    // 500000.
    if (out.tv_usec < 0) {
        out.tv_usec += 1000000;
        --out.tv_sec;
    }
}

time_t rs_calendar_time() {
    timespec ts{};
    source()->calendar(ts);
    return ts.tv_sec;
}
