/*
 * Runs a table of schedules through a TaskScheduler on a fake clock and compares the recorded
 * starts with a list of expected local times. For each case the zone is set, the clock is placed
 * at the moment of registration, and the task is registered with the run its owner remembers. The
 * loop then jumps from one announced start to the next and lets the scheduler act after each jump.
 * Since the clock moves only when told to, a whole year passes in moments.
 */
#include "libmodules/TaskScheduler.h"

#include "common/Uptime.h"
#include "libagent/BgTaskMgr.h"
#include "libmodules/Task.h"
#include "tests/libmodules/ScheduleBuilders.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

// Drives the scheduler through daylight-saving changes and month ends the
// way its timer does (wake at the nearest start, at least a second later)
// and records every start by its local wall-clock reading.
namespace {
using namespace schedules;
// A POSIX zone rule: five hours behind UTC, with summer time from the second Sunday in March to
// the first Sunday in November, switching at 02:00 local time by default.
const char* const kNewYorkZone = "EST5EDT,M3.2.0,M11.1.0";

// Does no work, so a start leaves nothing but its time. The text carries seconds and the zone
// abbreviation: seconds expose a start that comes late or is repeated a moment later, and the
// abbreviation tells 02:30 CEST from 02:30 CET.
class RecordingTask : public Task {
public:
    void RunTask() override { starts.push_back(wallText(rs_calendar_time())); }
    static std::string wallText(time_t t) {
        tm fields{};
        // Uses the zone of the case at hand, which is why the text must be made at the moment of
        // the start and not after the loop.
        localtime_r(&t, &fields);
        char text[40];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &fields);
        return text;
    }
    std::vector<std::string> starts;
};

// "2026-03-20 10:00" in the zone; a reading of a repeated hour carries its
// offset, "2026-10-25 02:10 +0100".
long at(const char* local) {
    tm fields{};
    // Points at the first unread character: the end of the text for a plain time, the blank before
    // the offset otherwise.
    const char* rest = strptime(local, "%Y-%m-%d %H:%M", &fields);
    EXPECT_NE(nullptr, rest) << local;
    if (rest && *rest) {
        EXPECT_NE(nullptr, strptime(rest, " %z", &fields)) << local;
        // Read the offset before timegm, which may overwrite the field while it normalizes the
        // others. The fields are then taken as UTC and the offset subtracted: 02:10 +0100 becomes
        // 01:10 UTC, and 02:30 +0200 becomes 00:30 UTC.
        long offset = fields.tm_gmtoff;
        return static_cast<long>(timegm(&fields)) - offset;
    }
    // Lets mktime find out whether summer time applies. The zero left by the initialization would
    // mean standard time and put summer readings an hour off.
    fields.tm_isdst = -1;
    return static_cast<long>(mktime(&fields));
}





// One simulated stretch of time. Times are kept as text because they can be converted only after
// the zone of the case has been set.
struct Case {
    const char* what;
    const char* zone;
    TaskSchedule schedule;
    const char* from;     // registration (a start of the agent)
    // Keeps a restart from repeating a slot. In the last case the run was at 02:30 CEST and the
    // agent starts at 02:10 CET, 40 minutes later although the clock reads earlier; 02:30 CET must
    // not run again, so the next start is 03:30 CET.
    const char* lastRun;  // the run the owner remembers, or null
    // The clock never goes past this moment, though a start due exactly then would still be made.
    const char* until;
    // The complete list in order. A time skipped in spring moves to the end of the gap, so daily
    // 02:30 in Berlin starts at 03:00 CEST that day, and the hourly task starts at 03:00 and again
    // at 03:30. A time repeated in autumn starts only at its first occurrence, so hourly 02:30
    // CEST is followed two real hours later by 03:30 CET.
    std::vector<std::string> starts;
};

// Summer time 2026: Berlin 29 March 02:00 -> 03:00 and 25 October 03:00 ->
// 02:00; New York 8 March 02:00 -> 03:00 and 1 November 02:00 -> 01:00.
const std::vector<Case>& cases() {
    // A month day past the end of the month runs on into the next month. Day 31 in February 2026,
    // which has 28 days, becomes 31 - 28 = 3 March, and in April it becomes 1 May. March then has
    // two starts, on the 3rd for February and on the 31st for itself. The same rule applies after
    // a restart: with the January run remembered, an agent started on 1 March still owes the start
    // on 3 March.
    static const std::vector<Case> table = {
        {"Berlin hourly, spring forward", kBerlinZone, hourly(30), "2026-03-29 00:00", nullptr,
         "2026-03-29 05:00",
         {"2026-03-29 00:30:00 CET", "2026-03-29 01:30:00 CET", "2026-03-29 03:00:00 CEST",
          "2026-03-29 03:30:00 CEST", "2026-03-29 04:30:00 CEST"}},
        {"Berlin hourly, fall back", kBerlinZone, hourly(30), "2026-10-25 00:00", nullptr,
         "2026-10-25 05:00",
         {"2026-10-25 00:30:00 CEST", "2026-10-25 01:30:00 CEST", "2026-10-25 02:30:00 CEST",
          "2026-10-25 03:30:00 CET", "2026-10-25 04:30:00 CET"}},
        {"New York hourly, spring forward", kNewYorkZone, hourly(30), "2026-03-08 00:00",
         nullptr, "2026-03-08 04:00",
         {"2026-03-08 00:30:00 EST", "2026-03-08 01:30:00 EST", "2026-03-08 03:00:00 EDT",
          "2026-03-08 03:30:00 EDT"}},
        {"New York hourly, fall back", kNewYorkZone, hourly(30), "2026-11-01 00:00", nullptr,
         "2026-11-01 04:00",
         {"2026-11-01 00:30:00 EDT", "2026-11-01 01:30:00 EDT", "2026-11-01 02:30:00 EST",
          "2026-11-01 03:30:00 EST"}},
        {"Berlin daily 10:00 across spring forward", kBerlinZone, daily(10, 0), "2026-03-27 12:00",
         nullptr, "2026-03-31 00:00",
         {"2026-03-28 10:00:00 CET", "2026-03-29 10:00:00 CEST", "2026-03-30 10:00:00 CEST"}},
        {"Berlin daily 02:30, spring forward", kBerlinZone, daily(2, 30), "2026-03-27 12:00",
         nullptr, "2026-03-31 00:00",
         {"2026-03-28 02:30:00 CET", "2026-03-29 03:00:00 CEST", "2026-03-30 02:30:00 CEST"}},
        {"Berlin daily 02:30, fall back", kBerlinZone, daily(2, 30), "2026-10-24 00:00", nullptr,
         "2026-10-27 12:00",
         {"2026-10-24 02:30:00 CEST", "2026-10-25 02:30:00 CEST", "2026-10-26 02:30:00 CET",
          "2026-10-27 02:30:00 CET"}},
        {"New York daily 10:00 across fall back", kNewYorkZone, daily(10, 0), "2026-10-31 00:00",
         nullptr, "2026-11-03 00:00",
         {"2026-10-31 10:00:00 EDT", "2026-11-01 10:00:00 EST", "2026-11-02 10:00:00 EST"}},
        {"New York daily 01:30, fall back", kNewYorkZone, daily(1, 30), "2026-10-31 00:00",
         nullptr, "2026-11-03 00:00",
         {"2026-10-31 01:30:00 EDT", "2026-11-01 01:30:00 EDT", "2026-11-02 01:30:00 EST"}},
        {"New York daily 02:30, spring forward", kNewYorkZone, daily(2, 30), "2026-03-07 00:00",
         nullptr, "2026-03-10 00:00",
         {"2026-03-07 02:30:00 EST", "2026-03-08 03:00:00 EDT", "2026-03-09 02:30:00 EDT"}},
        {"Berlin weekly Sunday 02:30, spring forward", kBerlinZone, weekly(0, 2, 30),
         "2026-03-16 00:00", nullptr, "2026-04-06 00:00",
         {"2026-03-22 02:30:00 CET", "2026-03-29 03:00:00 CEST", "2026-04-05 02:30:00 CEST"}},
        {"Berlin weekly Sunday 02:30, fall back", kBerlinZone, weekly(0, 2, 30), "2026-10-12 00:00",
         nullptr, "2026-11-02 00:00",
         {"2026-10-18 02:30:00 CEST", "2026-10-25 02:30:00 CEST", "2026-11-01 02:30:00 CET"}},
        {"New York weekly Monday 10:00 across both changes", kNewYorkZone, weekly(1, 10, 0),
         "2026-03-01 00:00", nullptr, "2026-03-17 00:00",
         {"2026-03-02 10:00:00 EST", "2026-03-09 10:00:00 EDT", "2026-03-16 10:00:00 EDT"}},
        {"Berlin monthly day 31 for a year", kBerlinZone, monthly(31, 10, 0), "2026-01-01 00:00",
         nullptr, "2027-01-01 00:00",
         {"2026-01-31 10:00:00 CET", "2026-03-03 10:00:00 CET", "2026-03-31 10:00:00 CEST",
          "2026-05-01 10:00:00 CEST", "2026-05-31 10:00:00 CEST", "2026-07-01 10:00:00 CEST",
          "2026-07-31 10:00:00 CEST", "2026-08-31 10:00:00 CEST", "2026-10-01 10:00:00 CEST",
          "2026-10-31 10:00:00 CET", "2026-12-01 10:00:00 CET", "2026-12-31 10:00:00 CET"}},
        {"Berlin monthly day 30 in spring", kBerlinZone, monthly(30, 10, 0), "2026-01-15 00:00",
         nullptr, "2026-05-01 00:00",
         {"2026-01-30 10:00:00 CET", "2026-03-02 10:00:00 CET", "2026-03-30 10:00:00 CEST",
          "2026-04-30 10:00:00 CEST"}},
        {"Berlin monthly day 29 at 02:30, leap year", kBerlinZone, monthly(29, 2, 30),
         "2028-02-01 00:00", nullptr, "2028-04-01 00:00",
         {"2028-02-29 02:30:00 CET", "2028-03-29 02:30:00 CEST"}},
        {"Berlin monthly day 29 at 02:30 on the change", kBerlinZone, monthly(29, 2, 30),
         "2026-02-01 00:00", nullptr, "2026-04-01 00:00",
         {"2026-03-01 02:30:00 CET", "2026-03-29 03:00:00 CEST"}},
        {"New York monthly day 1 at 01:30 on the change", kNewYorkZone, monthly(1, 1, 30),
         "2026-10-15 00:00", nullptr, "2026-12-15 00:00",
         {"2026-11-01 01:30:00 EDT", "2026-12-01 01:30:00 EST"}},
        {"restart the day after a May 31 run", kBerlinZone, monthly(31, 10, 0), "2026-06-01 09:00",
         "2026-05-31 10:00", "2026-07-02 00:00", {"2026-07-01 10:00:00 CEST"}},
        {"restart on March 1 after a January 31 run", kBerlinZone, monthly(31, 10, 0),
         "2026-03-01 00:30", "2026-01-31 10:00", "2026-04-01 00:00",
         {"2026-03-03 10:00:00 CET", "2026-03-31 10:00:00 CEST"}},
        {"restart right after a month-end run", kNewYorkZone, monthly(31, 23, 0),
         "2026-05-31 23:00", "2026-05-31 23:00", "2026-07-02 00:00", {"2026-07-01 23:00:00 EDT"}},
        {"restart in the repeated hour after its run", kBerlinZone, hourly(30), "2026-10-25 02:10 +0100",
         "2026-10-25 02:30 +0200", "2026-10-25 04:00", {"2026-10-25 03:30:00 CET"}},
    };
    return table;
}
}  // namespace

TEST(ScheduleSimulationTest, EachSlotStartsOnceAtItsWallClockTime) {
    tasktest::ShippedSchema schema;
    for (const Case& c : cases()) {
        // Names the case in a failure message, which would otherwise point at the same loop line
        // for the whole table.
        SCOPED_TRACE(c.what);
        // Must come before the clock, because at() reads local times in the zone now in force.
        // Both are destroyed in reverse order at the end of the turn, so no case sees the clock or
        // zone of another.
        ScopedTimeZone zone(c.zone);
        FakeClock clock(at(c.from));
        BgTaskMgr bgTasks;
        TaskScheduler sched(&bgTasks);
        RecordingTask task;
        // The table is constant and shared, so each case works on a copy that can take the last
        // run.
        TaskSchedule schedule = c.schedule;
        // Zero stands for no remembered run.
        schedule.mLastRun = c.lastRun ? at(c.lastRun) : 0;
        int id = sched.registerTask("backup", "cloudBackup", &task, &schedule, nullptr, true);
        const long until = at(c.until);
        // The second condition stops a schedule that fires again and again. With five expected
        // starts the loop ends at the sixteenth, and the comparison below fails with a readable
        // list instead of running for a simulated year of seconds.
        while (clock.wall() < until && task.starts.size() <= c.starts.size() + 10) {
            long wait = sched.getNextRunTime(id) - clock.wall();
            // From 00:00 with the next start at 00:30 this advances 1800 seconds. A start beyond
            // the end is cut back to the end, and one that is due or already past still moves the
            // clock by a second, without which the loop could stand still.
            clock.advance(std::max(1L, std::min(wait, until - clock.wall())));
            // Called once after each jump, also at the very end, so a slot that wrongly stays due
            // is started again a second later and shows in the list.
            sched.startStopTasks();
        }
        // Comparing whole lists catches a missing, repeated, late or misplaced start alike.
        EXPECT_EQ(c.starts, task.starts);
    }
}
