#pragma once
// When a scheduled task runs: never, hourly, daily, weekly, monthly, at a
// fixed interval, or in a daily time window. A plain value record that the
// task scheduler copies whole; its configuration form is the schedule data
// set ("mode" plus one object named after the mode), read by toStruct and
// written by toDataSet. The next times follow from it through
// TaskScheduler::calc_next_run. No state beyond the fields; any thread.
#include "db/DataSet.h"

#include <string>

class TaskSchedule {
public:
    enum Mode { NEVER = 0, HOURLY = 1, DAILY = 2, WEEKLY = 3, MONTHLY = 4, INTERVAL = 5, WINDOW = 6 };

    TaskSchedule() = default;

    // True when the data set could not be read, with the reason in error
    // where one exists. Leaves mLastRun, mLastRunSet and mStartDelay alone.
    bool toStruct(DataSet schedule, std::string& error);
    void toDataSet(DataSet& out) const;

    int mMode = NEVER;  // ordinal of "ScheduleType"; -1 for an unknown text
    bool mDays[7] = {};  // 0 = Sunday, as tm_wday counts
    int mMinute = 0;
    int mHour = 0;
    int mWeekDay = 0;
    int mMonthDay = 0;  // past the month's end rolls into the next month
    int mIntervalMinutes = 0;
    int mIntervalHours = 0;
    int mWindowStart = 0;  // seconds after local midnight
    int mWindowEnd = 0;
    bool mTermOnEnd = false;
    long mLastRun = 0;  // seconds since 1970; 0 = never ran
    bool mLastRunSet = false;
    int mStartDelay = 0;  // seconds after registration or modification

private:
    void readDays(DataSet days, bool emptyMeansAll);
    DataSet daysList() const;
};
