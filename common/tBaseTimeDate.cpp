/*
 * Converts between seconds since 1970 and fixed texts for days, times of day and full timestamps.
 * The text constructors scan the numbers into a tm, let construct convert it and print the result
 * again. mktime and timegm silently normalise fields that are out of range, and the comparison
 * with the original text is what catches this.
 */
#include "common/tBaseTimeDate.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Both forms serve reading and writing. In sscanf the widths limit the digits taken, in printing
// they set the least width, so 7 is written as "07".
const char kLocalForm[] = "%4d-%02d-%02dT%02d:%02d:%02d";
const char kGmtForm[] = "@GMT-%4d.%02d.%02d-%02d.%02d.%02d";

struct Fields6 {
    int year, month, day, hour, minute, second;
};

bool read6(const std::string& text, const char* format, Fields6& f) {
    return sscanf(text.c_str(), format, &f.year, &f.month, &f.day, &f.hour, &f.minute,
                  &f.second) == 6;
}

}  // namespace

tBaseTimeDate::tBaseTimeDate(long seconds) {
    if (seconds == 0) {
        setToNow();
        return;
    }
    mSeconds = seconds;
    tm scratch;
    // fields reads mSeconds, so the value is stored before the conversion is tried.
    mValid = fields(scratch, true);
    if (!mValid) mSeconds = 0;
}

void tBaseTimeDate::setToNow() {
    timespec now;
    mValid = clock_gettime(CLOCK_REALTIME, &now) == 0;
    mSeconds = mValid ? now.tv_sec : 0;
}

void tBaseTimeDate::construct(tm* in, bool local) {
    // -1 is a real instant, so success is told by mktime/timegm filling in
    // the day of the week.
    in->tm_wday = -1;
    time_t converted = local ? mktime(in) : timegm(in);
    mValid = in->tm_wday != -1;
    mSeconds = mValid ? converted : 0;
}

bool tBaseTimeDate::fields(tm& out, bool local) const {
    return (local ? localtime_r(&mSeconds, &out) : gmtime_r(&mSeconds, &out)) != nullptr;
}

tDate::tDate(const std::string& text) {
    int year, month, day;
    if (sscanf(text.c_str(), "%4d-%02d-%02d", &year, &month, &day) != 3) {
        // The base constructor has already taken the current time, and it stays in the seconds
        // here. Only isValid() tells that the text was bad.
        mValid = false;
        return;
    }
    tm f{};
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    // Midnight is taken as standard time, so the seconds need not be local midnight while daylight
    // saving is in force.
    f.tm_isdst = 0;
    construct(&f, true);
    // "2023-02-30" becomes 2 March, prints as "2023-03-02" and is refused. "2023-2-3" is refused
    // for its missing zeros.
    if (mValid && strVal() != text) mValid = false;
}

std::string tDate::strVal() const {
    tm f{};
    fields(f, true);
    return StringUtils::formatString(32, "%4d-%02d-%02d", f.tm_year + 1900, f.tm_mon + 1,
                                     f.tm_mday);
}

tTime::tTime(const std::string& text) {
    int hour, minute, second;
    if (sscanf(text.c_str(), "%02d:%02d:%02d", &hour, &minute, &second) != 3) {
        mValid = false;
        return;
    }
    // A fixed reference day; only the time of day counts.
    tm f{};
    f.tm_year = 72;
    f.tm_mon = 1;
    f.tm_mday = 26;
    f.tm_hour = hour;
    f.tm_min = minute;
    f.tm_sec = second;
    f.tm_isdst = -1;
    construct(&f, true);
    // "25:00:00" is normalised to "01:00:00" and so does not match.
    if (mValid && strVal() != text) mValid = false;
}

std::string tTime::strVal() const {
    tm f{};
    fields(f, true);
    return StringUtils::formatString(32, "%02d:%02d:%02d", f.tm_hour, f.tm_min, f.tm_sec);
}

long tTime::val() const {
    tm f{};
    fields(f, true);
    // 01:02:03 gives 3600 + 120 + 3 = 3723.
    return f.tm_hour * 3600L + f.tm_min * 60L + f.tm_sec;
}

tDateTime::tDateTime(const std::string& text) {
    Fields6 in;
    bool local;
    if (read6(text, kLocalForm, in)) local = true;
    else if (read6(text, kGmtForm, in)) local = false;
    else {
        mValid = false;
        return;
    }
    tm f{};
    f.tm_year = in.year - 1900;
    f.tm_mon = in.month - 1;
    f.tm_mday = in.day;
    f.tm_hour = in.hour;
    f.tm_min = in.minute;
    f.tm_sec = in.second;
    // Lets mktime find out whether daylight saving applies at that moment.
    f.tm_isdst = -1;
    construct(&f, local);
    if (!mValid) return;
    std::string back = local ? strVal(true) : gmStrVal();
    if (back == text) return;
    // A local time in or next to a daylight-saving change writes back one
    // hour off.
    Fields6 out;
    // When clocks jump from 02:00 to 03:00, 02:30 does not exist and comes back as 01:30 or 03:30,
    // which is accepted. The day must stay the same, so 00:30 against 23:30 fails. Text after the
    // seconds fails too, because the hours then differ by 0.
    mValid = read6(back, local ? kLocalForm : kGmtForm, out) && out.year == in.year &&
             out.month == in.month && out.day == in.day && out.minute == in.minute &&
             out.second == in.second && std::abs(out.hour - in.hour) == 1;
    if (!mValid) DlogFunc(DLOG_ERROR, "tDateTime: '%s' != '%s'", back.c_str(), text.c_str());
}

std::string tDateTime::strVal(bool local) const { return print(kLocalForm, local); }

std::string tDateTime::print(bool local) const {
    return print("%4d-%02d-%02d %02d:%02d:%02d", local);
}

std::string tDateTime::print(const char* format, bool local) const {
    tm f{};
    fields(f, local);
    return StringUtils::formatString(32, format, f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                                     f.tm_hour, f.tm_min, f.tm_sec);
}

std::string tDateTime::printDateNoColons() const {
    return print("%4d-%02d-%02dT%02d_%02d_%02d", true);
}

std::string tDateTime::gmStrVal() const { return print(kGmtForm, false); }
