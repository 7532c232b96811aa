/*
 * Builds TaskSchedule values for tests: each builder takes a default schedule, sets the mode and
 * fills in the fields it has arguments for, leaving the others at their defaults.
 */
#pragma once

#include "libagent/TaskSchedule.h"

// Schedules as the scheduler tests write them: one builder per mode, every
// day of the week unless a mask (bit 0 Sunday) says otherwise.
namespace schedules {

const unsigned kEveryDay = 0x7f;

// Overwrites the seven days, so a cleared bit switches a day off: 0x3e has bits 1 to 5 set and
// gives Monday to Friday.
inline void setDays(TaskSchedule& s, unsigned mask) {
    for (int d = 0; d < 7; ++d) s.mDays[d] = (mask >> d) & 1;
}

inline TaskSchedule never() { return TaskSchedule(); }

inline TaskSchedule hourly(int minute) {
    TaskSchedule s;
    s.mMode = TaskSchedule::HOURLY;
    s.mMinute = minute;
    return s;
}

inline TaskSchedule daily(int hour, int minute, unsigned days = kEveryDay) {
    TaskSchedule s;
    s.mMode = TaskSchedule::DAILY;
    s.mHour = hour;
    s.mMinute = minute;
    setDays(s, days);
    return s;
}

// Week days count from 0 for Sunday, as the mask bits do.
inline TaskSchedule weekly(int weekDay, int hour, int minute) {
    TaskSchedule s;
    s.mMode = TaskSchedule::WEEKLY;
    s.mWeekDay = weekDay;
    s.mHour = hour;
    s.mMinute = minute;
    return s;
}

inline TaskSchedule monthly(int day, int hour, int minute) {
    TaskSchedule s;
    s.mMode = TaskSchedule::MONTHLY;
    s.mMonthDay = day;
    s.mHour = hour;
    s.mMinute = minute;
    return s;
}

inline TaskSchedule interval(int hours, int minutes) {
    TaskSchedule s;
    s.mMode = TaskSchedule::INTERVAL;
    s.mIntervalHours = hours;
    s.mIntervalMinutes = minutes;
    return s;
}

// Takes whole hours and stores seconds since midnight: 22 becomes 79200. The hours are not checked
// or ordered.
inline TaskSchedule window(int startHour, int endHour, unsigned days, bool termOnEnd) {
    TaskSchedule s;
    s.mMode = TaskSchedule::WINDOW;
    s.mWindowStart = startHour * 3600;
    s.mWindowEnd = endHour * 3600;
    s.mTermOnEnd = termOnEnd;
    setDays(s, days);
    return s;
}

}  // namespace schedules
