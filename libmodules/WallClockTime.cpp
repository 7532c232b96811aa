#include "libmodules/WallClockTime.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace {
// The local reading at t, counted in seconds as if the zone were UTC.
long readingAt(long t) {
    time_t at = t;
    tm fields{};
    localtime_r(&at, &fields);
    return t + fields.tm_gmtoff;
}

long utcOffsetAt(long t) { return readingAt(t) - t; }
}  // namespace

long WallClockTime::instantOf(int year, int mon, int mday, int hour, int minute) {
    tm fields{};
    fields.tm_year = year;
    fields.tm_mon = mon;
    fields.tm_mday = mday;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    const long reading = static_cast<long>(timegm(&fields));
    // The offsets in force a day either side cover both sides of any
    // change that can touch this reading.
    long first = LONG_MAX;
    long lowest = LONG_MAX;
    long highest = LONG_MIN;
    for (long probe : {reading - 86400, reading, reading + 86400}) {
        long t = reading - utcOffsetAt(probe);
        if (readingAt(t) == reading) first = std::min(first, t);
        lowest = std::min(lowest, t);
        highest = std::max(highest, t);
    }
    if (first != LONG_MAX) return first;
    // The clock skips the reading: it jumps past it between lowest and
    // highest, where the reading only grows.
    while (lowest < highest) {
        long middle = lowest + (highest - lowest) / 2;
        if (readingAt(middle) >= reading) highest = middle;
        else lowest = middle + 1;
    }
    return lowest;
}
