#pragma once
// A length of time as "P%dY%dM%dDT%dH%dM%dS", kept as the seconds from
// 1970-01-01 00:00:00 UTC to the calendar point reached by adding its parts
// to that origin (so years and months are calendar units: one month is 31
// days). A plain value; bad texts never throw, they clear the flag.
#include <ctime>
#include <string>

class tDuration {
public:
    explicit tDuration(long seconds = 0) : mSeconds(seconds), mValid(true) {}
    // All six numbers are required; out-of-range numbers are normalised.
    explicit tDuration(const std::string& text);
    virtual ~tDuration() = default;
    tDuration(const tDuration&) = default;
    tDuration& operator=(const tDuration&) = default;

    virtual std::string strVal() const;
    // Words: "1 day, 1 hour, 1 minute, 1 second"; empty for zero.
    virtual std::string print() const;

    // The calendar point of the duration (tm_year 70 + years, tm_mon the
    // months, tm_mday 1 + days, ...), as gmtime gives it.
    void tmVal(tm* out) const;
    // Takes a duration from such a calendar point (timegm).
    void construct(tm* fields);

    time_t seconds() const { return mSeconds; }
    bool isValid() const { return mValid; }

private:
    time_t mSeconds;
    bool mValid;
};
