#pragma once
// A clock the test moves by hand: the uptime and the wall clock advance
// together, and the wall clock can also jump alone. Installed for the life
// of the object; the uptime cache is refreshed on every move.
#include "common/Uptime.h"

#include <cstdlib>
#include <string>
#include <ctime>

class FakeClock : public ClockSource {
public:
    explicit FakeClock(time_t wall) : mWall(wall) {
        rs_set_clock_source(this);
        rs_init_uptime();
    }
    ~FakeClock() override {
        rs_set_clock_source(nullptr);
        rs_init_uptime();
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void monotonic(timespec& out) override { out = timespec{mUptime, 0}; }
    void calendar(timespec& out) override { out = timespec{mWall, 0}; }

    void advance(long seconds) {
        mUptime += seconds;
        mWall += seconds;
        rs_init_uptime();
    }
    void jumpWall(long seconds) { mWall += seconds; }
    time_t wall() const { return mWall; }

private:
    // Far from 0, so that no interval counts as due from the start.
    time_t mUptime = 1000000;
    time_t mWall;
};

// Sets TZ for the life of the object (the calendar reads it on every call).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = getenv("TZ");
        mHad = old != nullptr;
        if (mHad) mOld = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (mHad) setenv("TZ", mOld.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool mHad = false;
    std::string mOld;
};

// Central European time with its daylight-saving rules, needing no tz files.
inline const char* const kBerlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";
