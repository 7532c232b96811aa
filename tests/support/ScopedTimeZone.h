#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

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
