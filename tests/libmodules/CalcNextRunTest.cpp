/*
 * Checks the start and end times that TaskScheduler::calc_next_run gives, using local times in the
 * Berlin zone. Most checks come from one table: a row holds a schedule, the current time, the last
 * run and the expected result, and the test turns its texts into seconds, makes the call and turns
 * the answer back into text. Two more tests cover what a fixed row cannot express: the random
 * first start of an interval schedule, and the trace text for overdue tasks and for tasks that
 * will not run again. The zone has to be set before a text is converted, since the conversions use
 * local time.
 */
#include "libmodules/TaskScheduler.h"

#include "common/Dlog.h"
#include "common/tBaseTimeDate.h"
#include "tests/common/StderrCapture.h"
#include "tests/libmodules/ScheduleBuilders.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

namespace {
using namespace schedules;
const long kNever = ScheduledTask::NEVER;
// Weekday masks have one bit per day with Sunday as bit 0, so Monday is 1 << 1 and seven set bits
// select the whole week. The day number of a weekly schedule counts the same way: weekly(0, 10, 0)
// lands on Sunday 2024-03-31.
const unsigned ALL = 0x7f;
const unsigned MON = 1u << 1;

// A text that does not parse is reported but does not stop the test, because a function that
// returns a value cannot use the ASSERT macros. The caller then goes on with whatever seconds()
// returns.
long at(const char* local) {
    tDateTime t{std::string(local)};
    EXPECT_TRUE(t.isValid()) << local;
    return t.seconds();
}

// Comparing text rather than seconds makes a failed row print two readable dates. The two special
// values are tested first, as they are not moments to format: 0 stands for "no end", and kNever
// for a schedule without a next run.
std::string show(long t) {
    if (t == kNever) return "never";
    if (t == 0) return "none";
    return tDateTime(t).strVal(true);
}









// The mode is set by hand to a value outside the known ones. The last row of the table expects
// such a schedule to give "never" instead of an accidental run.
TaskSchedule unknownMode() {
    TaskSchedule s;
    s.mMode = -1;
    return s;
}

// A new row needs its times in the form that strVal(true) writes, such as 2024-03-20T10:15:00,
// because start and end are compared as text. The end belongs to the window that is current at
// "now", so it can lie before the start: a Monday 22-06 window that already ran gives the end
// Tuesday 06:00 and the start on the following Monday at 22:00.
struct Case {
    const char* what;
    TaskSchedule schedule;
    const char* now;
    const char* last;   // null: never ran
    const char* start;  // local text, or "never"
    const char* end;    // null: no end
};

// 2024-03-18 is a Monday; summer time starts 2024-03-31 02:00 and ends
// 2024-10-27 03:00. Days and weeks are calendar steps that keep the wall-clock
// time; a time the clock skips runs when the skip ends.
const Case kCases[] = {
    {"never", never(), "2024-03-20T10:00:00", nullptr, "never", nullptr},
    {"hourly later this hour", hourly(15), "2024-03-20T10:10:00", nullptr, "2024-03-20T10:15:00", nullptr},
    {"hourly next hour", hourly(15), "2024-03-20T10:20:00", nullptr, "2024-03-20T11:15:00", nullptr},
    {"hourly overdue", hourly(15), "2024-03-20T10:20:00", "2024-03-20T09:10:00", "2024-03-20T10:20:00", nullptr},
    {"hourly ran this slot", hourly(15), "2024-03-20T10:20:00", "2024-03-20T10:16:00", "2024-03-20T11:15:00", nullptr},
    {"hourly last in the future counts as none", hourly(15), "2024-03-20T10:20:00", "2024-03-21T00:00:00", "2024-03-20T11:15:00", nullptr},
    {"hourly into summer time", hourly(15), "2024-03-31T01:50:00", nullptr, "2024-03-31T03:00:00", nullptr},
    {"daily today", daily(2, 30, ALL), "2024-03-20T01:00:00", nullptr, "2024-03-20T02:30:00", nullptr},
    {"daily step into summer time", daily(2, 30, ALL), "2024-03-30T03:00:00", nullptr, "2024-03-31T03:00:00", nullptr},
    {"daily slot in the skipped hour", daily(2, 30, ALL), "2024-03-31T00:10:00", nullptr, "2024-03-31T03:00:00", nullptr},
    {"daily step out of summer time", daily(12, 0, ALL), "2024-10-26T13:00:00", nullptr, "2024-10-27T12:00:00", nullptr},
    {"daily onto a leap day", daily(2, 30, ALL), "2024-02-28T23:00:00", nullptr, "2024-02-29T02:30:00", nullptr},
    {"daily selected weekday only", daily(8, 0, MON), "2024-03-20T10:00:00", nullptr, "2024-03-25T08:00:00", nullptr},
    {"daily overdue", daily(2, 30, ALL), "2024-03-20T10:00:00", "2024-03-18T12:00:00", "2024-03-20T10:00:00", nullptr},
    {"daily ran this slot", daily(2, 30, ALL), "2024-03-20T10:00:00", "2024-03-20T02:35:00", "2024-03-21T02:30:00", nullptr},
    {"daily previous slot on a selected day", daily(8, 0, MON), "2024-03-20T10:00:00", "2024-03-18T09:00:00", "2024-03-25T08:00:00", nullptr},
    {"daily missed a selected day", daily(8, 0, MON), "2024-03-20T10:00:00", "2024-03-11T09:00:00", "2024-03-20T10:00:00", nullptr},
    {"daily without weekdays", daily(8, 0, 0), "2024-03-20T10:00:00", nullptr, "never", nullptr},
    {"weekly later this week", weekly(5, 8, 0), "2024-03-20T10:00:00", nullptr, "2024-03-22T08:00:00", nullptr},
    {"weekly overdue an hour after the slot", weekly(5, 8, 0), "2024-03-22T09:00:00", "2024-03-15T08:00:00", "2024-03-22T09:00:00", nullptr},
    {"weekly ran this slot", weekly(5, 8, 0), "2024-03-22T09:00:00", "2024-03-22T08:00:00", "2024-03-29T08:00:00", nullptr},
    {"weekly step into summer time", weekly(0, 10, 0), "2024-03-30T12:00:00", nullptr, "2024-03-31T10:00:00", nullptr},
    {"monthly day 31 in a 30-day month", monthly(31, 10, 0), "2024-04-15T12:00:00", nullptr, "2024-05-01T10:00:00", nullptr},
    {"monthly day 31 after the slot skips June", monthly(31, 10, 0), "2024-05-31T11:00:00", nullptr, "2024-07-01T10:00:00", nullptr},
    {"monthly day 29 in a common year", monthly(29, 10, 0), "2023-02-10T12:00:00", nullptr, "2023-03-01T10:00:00", nullptr},
    {"monthly day 29 in a leap year", monthly(29, 10, 0), "2024-02-10T12:00:00", nullptr, "2024-02-29T10:00:00", nullptr},
    {"monthly day 31 on March 1, after the February slot", monthly(31, 10, 0), "2026-03-01T12:00:00", "2026-01-31T10:00:00", "2026-03-03T10:00:00", nullptr},
    {"monthly day 31 on June 1, after the May slot", monthly(31, 10, 0), "2026-06-01T09:00:00", "2026-05-31T10:00:00", "2026-07-01T10:00:00", nullptr},
    {"monthly into the next year", monthly(15, 10, 0), "2024-12-20T12:00:00", nullptr, "2025-01-15T10:00:00", nullptr},
    {"monthly overdue", monthly(1, 10, 0), "2024-03-05T12:00:00", "2024-01-20T10:00:00", "2024-03-05T12:00:00", nullptr},
    {"monthly ran this slot, next in summer time", monthly(1, 10, 0), "2024-03-05T12:00:00", "2024-03-01T10:05:00", "2024-04-01T10:00:00", nullptr},
    {"interval after the last run", interval(1, 30), "2024-03-20T12:00:00", "2024-03-20T11:00:00", "2024-03-20T12:30:00", nullptr},
    {"interval long overdue starts now", interval(1, 30), "2024-03-20T12:00:00", "2024-03-20T09:00:00", "2024-03-20T12:00:00", nullptr},
    {"window without end runs daily at its start", window(22, 6, ALL, false), "2024-03-20T10:00:00", nullptr, "2024-03-20T22:00:00", nullptr},
    {"window 22-06 Monday, in it, not run yet", window(22, 6, MON, true), "2024-03-19T03:00:00", "2024-03-18T21:00:00", "2024-03-19T03:00:00", "2024-03-19T06:00:00"},
    {"window 22-06 Monday, in it, already run", window(22, 6, MON, true), "2024-03-19T03:00:00", "2024-03-18T22:00:00", "2024-03-25T22:00:00", "2024-03-19T06:00:00"},
    {"window 22-06 Monday, after it", window(22, 6, MON, true), "2024-03-19T07:00:00", nullptr, "2024-03-25T22:00:00", "2024-03-26T06:00:00"},
    {"window 22-06 every day, before it", window(22, 6, ALL, true), "2024-03-19T12:00:00", nullptr, "2024-03-19T22:00:00", "2024-03-20T06:00:00"},
    {"window 22-06 into summer time", window(22, 6, ALL, true), "2024-03-30T12:00:00", nullptr, "2024-03-30T22:00:00", "2024-03-31T06:00:00"},
    {"window 08-17, in it, never run", window(8, 17, ALL, true), "2024-03-20T10:00:00", nullptr, "2024-03-20T10:00:00", "2024-03-20T17:00:00"},
    {"window 08-17, in it, already run", window(8, 17, ALL, true), "2024-03-20T10:00:00", "2024-03-20T08:00:00", "2024-03-21T08:00:00", "2024-03-20T17:00:00"},
    {"window without weekdays", window(8, 17, 0, true), "2024-03-20T10:00:00", nullptr, "never", nullptr},
    {"unknown mode", unknownMode(), "2024-03-20T10:00:00", nullptr, "never", nullptr},
};
}  // namespace

TEST(CalcNextRunTest, CaseTableInCentralEuropeanTime) {
    ScopedTimeZone zone(kBerlinZone);
    for (const Case& c : kCases) {
        // Names the row in a failure, including one raised inside at(), which knows the text but
        // not the case.
        SCOPED_TRACE(c.what);
        long start = -1;
        // Starting at -1 instead of 0 means that a row without an end passes only when the call
        // itself writes 0.
        long end = -1;
        // A last run of 0 means "never ran". The last run decides between now and the next slot:
        // with hourly(15) at 10:20 the latest slot is 10:15, so a last run at 09:10 has missed it
        // and the start is 10:20, while a last run at 10:16 has served it and the start is 11:15.
        // Without a last run nothing counts as missed, and the start is 11:15 too.
        TaskScheduler::calc_next_run(at(c.now), c.last ? at(c.last) : 0, c.schedule, start, end);
        EXPECT_EQ(c.start, show(start));
        EXPECT_EQ(c.end ? c.end : "none", show(end));
    }
}

// An interval schedule that has run before is fixed by its last run, as the table shows: 11:00
// plus 1:30 gives 12:30. Without a last run the start is drawn at random, so this test checks the
// range and spread of many draws.
TEST(CalcNextRunTest, FreshIntervalStartsAtARandomPointOfItsFirstPeriod) {
    ScopedTimeZone zone(kBerlinZone);
    const long now = at("2024-03-20T12:00:00");
    // The same length as interval(1, 5) below, 3900 seconds; the two must be changed together.
    const long period = 3600 + 5 * 60;
    // Each extreme starts at the opposite end of the range, so the spread checks after the loop
    // can pass only through values that were really drawn.
    long lowest = now + period;
    long highest = now;
    for (int i = 0; i < 200; ++i) {
        long start = 0;
        long end = 0;
        TaskScheduler::calc_next_run(now, 0, interval(1, 5), start, end);
        ASSERT_GE(start, now);
        ASSERT_LE(start, now + period);
        EXPECT_EQ(0, end);
        lowest = std::min(lowest, start);
        highest = std::max(highest, start);
    }
    // The draws must reach the first and the last quarter of the period, below 975 and above 2925
    // seconds after now. With 200 evenly spread draws, missing a quarter by chance has a
    // probability of about 0.75 to the power of 200, which is negligible.
    EXPECT_LT(lowest, now + period / 4);
    EXPECT_GT(highest, now + 3 * period / 4);
}

TEST(CalcNextRunTest, OverdueAndNeverRunAgainAreTraced) {
    ScopedTimeZone zone(kBerlinZone);
    // The level is global, so it is saved here and put back before the checks, once the captured
    // text has been taken.
    uint32_t savedLevel = gDLevel;
    gDLevel = DLOG_DEBUG;
    StderrCapture capture;
    long start = 0;
    long end = 0;
    // The Friday 08:00 slot is an hour old and the last run was a week before it, which makes the
    // task overdue. The second call selects no weekday, so it has no next run to find.
    TaskScheduler::calc_next_run(at("2024-03-22T09:00:00"), at("2024-03-15T08:00:00"),
                                 weekly(5, 8, 0), start, end);
    TaskScheduler::calc_next_run(at("2024-03-20T10:00:00"), 0, window(8, 17, 0, true), start, end);
    std::string text = capture.text();
    gDLevel = savedLevel;
    EXPECT_NE(std::string::npos,
              text.find("Task (with weekly schedule) has not run for too long - running now"));
    EXPECT_NE(std::string::npos, text.find("Task will not run again until rescheduled"));
}
