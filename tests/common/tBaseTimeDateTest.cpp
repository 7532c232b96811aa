/*
 * Checks how dates, times and date-times are read from text, written back and compared, and how
 * durations are parsed and put into words. Reading is tested together with writing: a text that is
 * normalised to something else, such as 30 February, counts as invalid, while a time inside a
 * daylight-saving gap is still accepted. Local results depend on the TZ setting of the whole
 * process, so tests with a fixed local result set the zone first through ZoneGuard.
 */
#include "common/tBaseTimeDate.h"
#include "common/tDuration.h"

#include "common/Dlog.h"
#include "tests/common/StderrCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Central Europe without zone files: 02:00 -> 03:00 on the last Sunday of
// March, 03:00 -> 02:00 on the last Sunday of October.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Daylight saving that starts at midnight, so that night has no 00:00.
const char kMidnightGap[] = "<-03>3<-02>,M10.1.0/0,M2.3.0/0";

// Sets TZ for the lifetime of the object and restores the earlier state, including the case where
// it was not set at all. The zone belongs to the whole process, so guards must end in the reverse
// order of their creation, as scopes do.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        mHadZone = old != nullptr;
        // Copied at once, because the setenv() below may invalidate the string that getenv()
        // returned.
        if (old) mOld = old;
        setenv("TZ", zone, 1);
        // Makes the C library take over the new TZ; functions such as localtime_r need not look at
        // the variable themselves.
        tzset();
    }
    ~ZoneGuard() {
        if (mHadZone) setenv("TZ", mOld.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool mHadZone;
    std::string mOld;
};

enum Kind { Date, Time, DateTime };

struct ParseCase {
    const char* zone;
    Kind kind;
    const char* text;
    bool valid;
    const char* writtenBack;  // strVal() of the value; null: not checked
};

// Reads the text with the class that kind selects and returns what the resulting value writes. The
// validity goes out through the reference, so one table can serve all three classes.
std::string writeBack(Kind kind, const std::string& text, bool& valid) {
    switch (kind) {
        case Date: {
            tDate v(text);
            valid = v.isValid();
            return v.strVal();
        }
        case Time: {
            tTime v(text);
            valid = v.isValid();
            return v.strVal();
        }
        case DateTime: {
            tDateTime v(text);
            valid = v.isValid();
            return v.strVal();
        }
    }
    return {};
}

TEST(tBaseTimeDateTest, ParsingWithWriteBackCheck) {
    // For rejected rows the expected text is the normalised value: 25:04:05 on 2 January becomes
    // 01:04:05 on 3 January, and 04:61 becomes 05:01. The @GMT form is UTC but is written back in
    // local time: 01:30 UTC on 31 March is half an hour after Berlin changed to two hours ahead,
    // hence 03:30.
    const ParseCase cases[] = {
        {"UTC0", Date, "2024-02-29", true, "2024-02-29"},
        {"UTC0", Date, "2023-02-29", false, "2023-03-01"},
        {"UTC0", Date, "2024-02-30", false, "2024-03-01"},
        {"UTC0", Date, "2024-2-5", false, nullptr},
        {"UTC0", Date, "1970-01-01", true, "1970-01-01"},
        {"UTC0", Date, "2024-02-29x", false, nullptr},
        {"UTC0", Time, "07:05:09", true, "07:05:09"},
        {"UTC0", Time, "7:05:09", false, "07:05:09"},
        {"UTC0", Time, "24:00:00", false, "00:00:00"},
        {"UTC0", Time, "9:05:00", false, nullptr},
        {"UTC0", Time, "23:59:60", false, "00:00:00"},
        {"UTC0", DateTime, "2024-01-02T03:04:05", true, "2024-01-02T03:04:05"},
        {"UTC0", DateTime, "@GMT-2024.01.02-03.04.05", true, "2024-01-02T03:04:05"},
        {"UTC0", DateTime, "2024-01-02T25:04:05", false, "2024-01-03T01:04:05"},
        {"UTC0", DateTime, "2024-01-02 03:04:05", false, nullptr},
        {"UTC0", DateTime, "2024-01-02T03:04", false, nullptr},
        {kBerlin, Date, "2024-03-31", true, "2024-03-31"},
        {kBerlin, Date, "2024-07-01", true, "2024-07-01"},
        {kBerlin, Date, "2024-10-27", true, "2024-10-27"},
        {kBerlin, Time, "02:30:00", true, "02:30:00"},
        {kBerlin, DateTime, "2024-03-31T02:30:00", true, nullptr},  // in the gap
        {kBerlin, DateTime, "2024-03-31T01:59:59", true, "2024-03-31T01:59:59"},
        {kBerlin, DateTime, "2024-03-31T03:00:00", true, "2024-03-31T03:00:00"},
        {kBerlin, DateTime, "2024-10-27T02:30:00", true, "2024-10-27T02:30:00"},  // twice
        {kBerlin, DateTime, "2024-07-15T12:00:00", true, "2024-07-15T12:00:00"},
        {kBerlin, DateTime, "2024-03-31T04:61:00", false, "2024-03-31T05:01:00"},
        {kBerlin, DateTime, "2024-03-30T24:30:00", false, "2024-03-31T00:30:00"},
        {kBerlin, DateTime, "@GMT-2024.03.31-01.30.00", true, "2024-03-31T03:30:00"},
        {kMidnightGap, Date, "2018-10-07", true, "2018-10-07"},
        {kMidnightGap, DateTime, "2018-10-07T00:30:00", true, nullptr},
    };
    for (const ParseCase& c : cases) {
        // Created for each row, so the old zone is back before the next row sets its own.
        ZoneGuard zone(c.zone);
        // Rejected texts can write a trace to stderr, as RejectedDateTimeIsTraced shows; it is
        // collected here.
        StderrCapture quiet;
        bool valid = false;
        std::string back = writeBack(c.kind, c.text, valid);
        EXPECT_EQ(c.valid, valid) << c.zone << " " << c.text;
        if (c.writtenBack) {
            EXPECT_EQ(c.writtenBack, back) << c.zone << " " << c.text;
        }
    }
}

TEST(tBaseTimeDateTest, GapTimeMovesByTheHour) {
    ZoneGuard zone(kBerlin);
    tDateTime gap("2024-03-31T02:30:00");
    ASSERT_TRUE(gap.isValid());
    // Either side of the missing hour; the instant is 00:30 or 01:30 UTC.
    std::string utc = gap.strVal(false);
    // Less the winter offset of one hour, 02:30 is 01:30 UTC; less the summer offset of two hours,
    // it is 00:30 UTC. Either way of resolving the missing time passes.
    EXPECT_TRUE(utc == "2024-03-31T00:30:00" || utc == "2024-03-31T01:30:00") << utc;
}

TEST(tBaseTimeDateTest, RejectedDateTimeIsTraced) {
    ZoneGuard zone("UTC0");
    StderrCapture capture;
    // 2024 is a leap year, so 30 February is one day past the end of the month and becomes 1
    // March. The trace shows the written form first and the given text second.
    tDateTime bad("2024-02-30T10:00:00");
    EXPECT_FALSE(bad.isValid());
    EXPECT_NE(std::string::npos,
              capture.text().find("Error: tDateTime: '2024-03-01T10:00:00' != '2024-02-30T10:00:00'"));
}

TEST(tBaseTimeDateTest, UnreadableTextKeepsTheCurrentTime) {
    // The clock the classes read: time() reads a coarser one, which can
    // still show the last second just after this one turned.
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // Taken before the objects exist, so the time they fall back to has to lie between this value
    // and a later now().
    const time_t before = now();
    tDate date("yesterday");
    tDateTime dateTime("soon");
    EXPECT_FALSE(date.isValid());
    EXPECT_FALSE(dateTime.isValid());
    EXPECT_GE(date.seconds(), before);
    EXPECT_LE(date.seconds(), now());
    EXPECT_GE(dateTime.seconds(), before);
}

TEST(tBaseTimeDateTest, TextFormsInAnyZone) {
    // POSIX zone strings count the offset westwards, so -13:30 means thirteen and a half hours
    // ahead of UTC.
    const char* zones[] = {"UTC0", kBerlin, "<+1330>-13:30"};
    for (const char* z : zones) {
        ZoneGuard zone(z);
        tDateTime t("@GMT-2024.01.02-03.04.05");
        ASSERT_TRUE(t.isValid()) << z;
        EXPECT_EQ(1704164645, t.seconds()) << z;
        EXPECT_EQ("@GMT-2024.01.02-03.04.05", t.gmStrVal()) << z;
        EXPECT_EQ("2024-01-02T03:04:05", t.strVal(false)) << z;
        EXPECT_EQ("2024-01-02 03:04:05", t.print(false)) << z;
        // The format arguments are numbered, year first, then month, day, hour and minute, so a
        // format can reorder them or leave some out.
        EXPECT_EQ("2 1 2024", t.print("%3$d %2$d %1$d", false)) << z;
    }
    ZoneGuard zone(kBerlin);
    tDateTime t(1704164645);
    // Berlin is one hour ahead of UTC in January, so 03:04:05 UTC is written as 04:04:05.
    EXPECT_EQ("2024-01-02T04:04:05", t.strVal());
    EXPECT_EQ("2024-01-02 04:04:05", t.print());
    EXPECT_EQ("04:04 02/01/2024", t.print("%4$02d:%5$02d %3$02d/%2$02d/%1$d"));
    EXPECT_EQ("2024-01-02T04_04_05", t.printDateNoColons());
    EXPECT_EQ("2024-01-02", tDate(1704164645).strVal());
    EXPECT_EQ("2024-01-02", tDate(1704164645).print());
    EXPECT_EQ("04:04:05", tTime(1704164645).print());
    EXPECT_EQ(4 * 3600 + 4 * 60 + 5, tTime(1704164645).val());
    // The value counts seconds since midnight: 7 * 3600 + 5 * 60 + 9 = 25509.
    EXPECT_EQ(25509, tTime("07:05:09").val());
}

TEST(tBaseTimeDateTest, TextFormsAreCutAt32) {
    tDateTime t(1704164645);
    std::string out = t.print("%d................................................", false);
    EXPECT_EQ(32u, out.size());
}

TEST(tBaseTimeDateTest, ConstructAndCompare) {
    ZoneGuard zone(kBerlin);
    tm fields{};
    // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
    fields.tm_year = 124;
    fields.tm_mon = 0;
    fields.tm_mday = 32;  // normalised to 1 February
    fields.tm_hour = 12;
    // A negative value leaves it to the library to find out whether daylight saving applies on
    // that date.
    fields.tm_isdst = -1;
    tDateTime local(1);
    local.construct(&fields, true);
    EXPECT_TRUE(local.isValid());
    EXPECT_EQ("2024-02-01T12:00:00", local.strVal());
    tm utcFields{};
    utcFields.tm_year = 124;
    utcFields.tm_mon = 1;
    utcFields.tm_mday = 1;
    utcFields.tm_hour = 12;
    tDateTime utc(1);
    utc.construct(&utcFields, false);
    EXPECT_EQ("2024-02-01T12:00:00", utc.strVal(false));
    // Noon in Berlin is 11:00 UTC in winter, an hour before noon UTC.
    EXPECT_TRUE(local.isBefore(utc));
    EXPECT_TRUE(utc.isAfter(local));
    EXPECT_FALSE(utc.isEqual(local));
    EXPECT_TRUE(utc.isEqual(tDateTime(utc.seconds())));
}

TEST(tBaseTimeDateTest, SecondsOutOfRangeAreInvalid) {
    // With a 64-bit long, the year of this instant does not fit the int in tm_year. The value
    // becomes invalid and its seconds read 0.
    tDateTime far(LONG_MAX);
    EXPECT_FALSE(far.isValid());
    EXPECT_EQ(0, far.seconds());
    // Zero seconds selects the current time here, not the start of 1970.
    tDateTime now(0);
    EXPECT_TRUE(now.isValid());
    EXPECT_LE(std::abs(now.seconds() - time(nullptr)), 5);
}

TEST(tDurationTest, Parsing) {
    // Months and years are measured along the calendar from January 1970: one month is 31 days,
    // two are 31 + 28 = 59. Writing back carries over, so 90 seconds become 1M30S and 25 hours
    // become 1DT1H. A text that leaves out fields is refused, as are the counts of 2147483647, and
    // a refused duration has 0 seconds.
    struct Case {
        const char* text;
        bool valid;
        long seconds;
        const char* strVal;
    } cases[] = {
        {"P0Y0M1DT0H0M0S", true, 86400, "P0Y0M1DT0H0M0S"},
        {"P1Y0M0DT0H0M0S", true, 365 * 86400L, "P1Y0M0DT0H0M0S"},
        {"P0Y1M0DT0H0M0S", true, 31 * 86400L, "P0Y1M0DT0H0M0S"},
        {"P0Y2M0DT0H0M0S", true, 59 * 86400L, "P0Y2M0DT0H0M0S"},
        {"P0Y0M0DT0H0M90S", true, 90, "P0Y0M0DT0H1M30S"},
        {"P0Y0M0DT25H0M0S", true, 90000, "P0Y0M1DT1H0M0S"},
        {"P0Y0M0DT0H0M0S", true, 0, "P0Y0M0DT0H0M0S"},
        {"PT5M", false, 0, nullptr},
        {"P1Y2M3D", false, 0, nullptr},
        {"", false, 0, nullptr},
        {"P2147483647Y0M0DT0H0M0S", false, 0, nullptr},
        {"P0Y0M2147483647DT0H0M0S", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        tDuration d(c.text);
        EXPECT_EQ(c.valid, d.isValid()) << c.text;
        EXPECT_EQ(c.seconds, d.seconds()) << c.text;
        if (c.strVal) {
            EXPECT_EQ(c.strVal, d.strVal()) << c.text;
        }
    }
}

TEST(tDurationTest, Words) {
    // Parts that are zero are left out, so a zero duration gives an empty text. 365 + 31 + 28 days
    // read as 1 year, 2 months, because the two months after the first year are January and
    // February.
    struct Case {
        long seconds;
        const char* words;
    } cases[] = {
        {0, ""},
        {1, "1 second"},
        {90061, "1 day, 1 hour, 1 minute, 1 second"},
        {2 * 86400 + 30, "2 days, 30 seconds"},
        {365 * 86400L + 2 * 3600, "1 year, 2 hours"},
        {(365 + 31 + 28) * 86400L, "1 year, 2 months"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.words, tDuration(c.seconds).print()) << c.seconds;
}

TEST(tDurationTest, CalendarFieldsRoundTrip) {
    tDuration d("P1Y2M3DT4H5M6S");
    ASSERT_TRUE(d.isValid());
    tm fields;
    // The fields name the calendar moment that lies the duration after 1 January 1970. One year
    // gives tm_year 71 and two months give tm_mon 2, but three days give tm_mday 4, since days of
    // the month start at 1.
    d.tmVal(&fields);
    EXPECT_EQ(71, fields.tm_year);
    EXPECT_EQ(2, fields.tm_mon);
    EXPECT_EQ(4, fields.tm_mday);
    EXPECT_EQ(4, fields.tm_hour);
    EXPECT_EQ(5, fields.tm_min);
    EXPECT_EQ(6, fields.tm_sec);
    tDuration copy;
    // Reads the fields by the same convention, so the offsets of 70 years and one day cancel out.
    copy.construct(&fields);
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(d.seconds(), copy.seconds());
    EXPECT_EQ("P1Y2M3DT4H5M6S", copy.strVal());
}

}  // namespace
