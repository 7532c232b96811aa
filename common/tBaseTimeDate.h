#pragma once
// Points in time as small values: tDate (a calendar day), tTime (a time of
// day), tDateTime (a point in time), each one count of seconds since
// 1970-01-01 00:00:00 UTC and a validity flag, with the fixed text forms
// that the configuration schema's date, time and date-time fields use.
// Plain values: copy freely. Bad texts never throw, they clear the flag.
// Local forms follow the process time zone (TZ), read on every call.
#include <ctime>
#include <string>

class tBaseTimeDate {
public:
    // 0 takes the current time. Valid when the seconds convert to local
    // calendar time; otherwise 0 seconds and invalid.
    explicit tBaseTimeDate(long seconds = 0);

    virtual std::string strVal() const = 0;
    virtual std::string print() const { return strVal(); }

    // Valid when the clock could be read.
    void setToNow();
    // Calendar fields as local time (mktime, normalising out-of-range
    // fields) or as UTC (timegm); a failed conversion gives 0 and invalid.
    void construct(tm* fields, bool local);

    bool isBefore(const tBaseTimeDate& other) const { return mSeconds < other.mSeconds; }
    bool isAfter(const tBaseTimeDate& other) const { return mSeconds > other.mSeconds; }
    bool isEqual(const tBaseTimeDate& other) const { return mSeconds == other.mSeconds; }

    time_t seconds() const { return mSeconds; }
    bool isValid() const { return mValid; }

protected:
    // Not deleted through the base: the values are copied, never owned.
    ~tBaseTimeDate() = default;
    tBaseTimeDate(const tBaseTimeDate&) = default;
    tBaseTimeDate& operator=(const tBaseTimeDate&) = default;

    // The value as calendar fields; false when it cannot be converted.
    bool fields(tm& out, bool local) const;

    time_t mSeconds = 0;
    bool mValid = false;
};

class tDate : public tBaseTimeDate {
public:
    explicit tDate(long seconds = 0) : tBaseTimeDate(seconds) {}
    // "YYYY-MM-DD" as a local day; only the canonical text is valid.
    explicit tDate(const std::string& text);
    std::string strVal() const override;
};

class tTime : public tBaseTimeDate {
public:
    explicit tTime(long seconds = 0) : tBaseTimeDate(seconds) {}
    // "HH:MM:SS" local; only the canonical text is valid.
    explicit tTime(const std::string& text);
    std::string strVal() const override;
    // Seconds since local midnight.
    long val() const;
};

class tDateTime : public tBaseTimeDate {
public:
    explicit tDateTime(long seconds = 0) : tBaseTimeDate(seconds) {}
    // "YYYY-MM-DDTHH:MM:SS" local, or "@GMT-YYYY.MM.DD-HH.MM.SS" UTC. A local
    // text that writes back one hour off (a daylight-saving change) is valid.
    explicit tDateTime(const std::string& text);

    std::string strVal() const override { return strVal(true); }
    std::string strVal(bool local) const;
    std::string print() const override { return print(true); }
    std::string print(bool local) const;
    // The caller's format gets year, month, day, hour, minute and second as
    // six ints in that order.
    virtual std::string print(const char* format) const { return print(format, true); }
    std::string print(const char* format, bool local) const;
    // For file names: no colons.
    std::string printDateNoColons() const;
    // The snapshot-name form, in UTC.
    std::string gmStrVal() const;
};
