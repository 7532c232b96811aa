/*
 * Turns a duration text into a calendar point counted from 1970 and back. Parsing adds the parts
 * to the origin and lets timegm normalise them, and both text forms split the seconds again, so
 * they show normalised parts: 45 days come back as one month and 14 days.
 */
#include "common/tDuration.h"

#include "common/StringUtils.h"

#include <climits>
#include <cstdio>

namespace {

struct Parts {
    int years, months, days, hours, minutes, seconds;
};

Parts split(time_t seconds) {
    tm f{};
    gmtime_r(&seconds, &f);
    // Takes the origin off again. 90061 seconds are 2 January 1970, 01:01:01, which gives 1 day, 1
    // hour, 1 minute and 1 second.
    return {f.tm_year - 70, f.tm_mon, f.tm_mday - 1, f.tm_hour, f.tm_min, f.tm_sec};
}

bool fitsInt(long long value) { return value >= INT_MIN && value <= INT_MAX; }

}  // namespace

tDuration::tDuration(const std::string& text) : mSeconds(0), mValid(false) {
    Parts p;
    if (sscanf(text.c_str(), "P%dY%dM%dDT%dH%dM%dS", &p.years, &p.months, &p.days, &p.hours,
               &p.minutes, &p.seconds) != 6)
        return;
    // Adding the origin may leave the range of the calendar fields.
    long long year = 70LL + p.years;
    // Days of the month count from 1, so a duration of no days is tm_mday 1.
    long long day = 1LL + p.days;
    if (!fitsInt(year) || !fitsInt(day)) return;
    tm f{};
    f.tm_year = static_cast<int>(year);
    f.tm_mon = p.months;
    f.tm_mday = static_cast<int>(day);
    f.tm_hour = p.hours;
    f.tm_min = p.minutes;
    f.tm_sec = p.seconds;
    construct(&f);
}

void tDuration::construct(tm* fields) {
    // A result of -1 is also the second before 1970, so failure is told by the day of the week
    // staying unset.
    fields->tm_wday = -1;
    time_t converted = timegm(fields);
    mValid = fields->tm_wday != -1;
    mSeconds = mValid ? converted : 0;
}

void tDuration::tmVal(tm* out) const {
    *out = tm{};
    gmtime_r(&mSeconds, out);
}

std::string tDuration::strVal() const {
    Parts p = split(mSeconds);
    return StringUtils::formatString(32, "P%dY%dM%dDT%dH%dM%dS", p.years, p.months, p.days,
                                     p.hours, p.minutes, p.seconds);
}

std::string tDuration::print() const {
    Parts p = split(mSeconds);
    const struct {
        int count;
        const char* unit;
    } words[] = {{p.years, "year"},   {p.months, "month"},   {p.days, "day"},
                 {p.hours, "hour"},   {p.minutes, "minute"}, {p.seconds, "second"}};
    std::string text;
    for (const auto& w : words) {
        if (w.count <= 0) continue;
        if (!text.empty()) text += ", ";
        text += StringUtils::i2s(w.count);
        text += ' ';
        text += w.unit;
        if (w.count != 1) text += 's';
    }
    return text;
}
