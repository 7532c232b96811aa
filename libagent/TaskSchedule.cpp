/*
 * Converts a schedule between its data set form and plain fields. toStruct reads the mode first
 * and then just the member object of that mode; toDataSet writes the same shape back, so a change
 * to one needs its mirror in the other. Daily and window schedules share the day list through
 * readDays and daysList. The window limits are held as seconds and pass through tTime on the way
 * in and timeOfDay on the way out.
 */
#include "libagent/TaskSchedule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "libagent/TaskEnums.h"

namespace {
const char* const kEndOfDay = "23:59:59";

// Hours are not reduced modulo 24: 34200 gives 09:30:00, 86400 gives 24:00:00.
std::string timeOfDay(int seconds) {
    return StringUtils::formatString(16, "%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60,
                                     seconds % 60);
}

// A member that is missing or holds no value.
bool isAbsent(const DataSet& obj, const char* name) {
    return !obj.isExist(name) || obj.getAttribute(name) == DataSet::NullDataSet;
}
}  // namespace

// Without a day list, every day is chosen. An empty list means every day for DAILY but no day for
// WINDOW, which is what emptyMeansAll tells apart.
void TaskSchedule::readDays(DataSet parent, bool emptyMeansAll) {
    if (isAbsent(parent, "days")) {
        for (bool& d : mDays) d = true;
        return;
    }
    DataSet days = parent.getAttribute("days");
    if (emptyMeansAll && days.isEmptyList()) {
        for (bool& d : mDays) d = true;
        return;
    }
    // Clears days left from an earlier read; then a list of 1, 3 and 9 selects Monday and
    // Wednesday and drops the 9.
    for (bool& d : mDays) d = false;
    for (DataSet::Iterator it = days.begin(); !it.atEnd(); ++it) {
        int day = (*it).intValue();
        // Out-of-range days are the schema's to refuse; here they select nothing.
        if (day >= 0 && day < 7) mDays[day] = true;
    }
}

DataSet TaskSchedule::daysList() const {
    DataSet list(DataSet::LIST);
    for (int day = 0; day < 7; ++day)
        if (mDays[day]) list.add(DataSet(day));
    return list;
}

bool TaskSchedule::toStruct(DataSet schedule, std::string& error) {
    try {
        // Fields are assigned as they are read, so a failed read can leave the record partly
        // changed, and fields of other modes keep their old values. An unknown text gives -1 and
        // ends in the default branch, with error untouched.
        mMode = scheduleTypeOrdinal(schedule.get("mode").value());
        switch (mMode) {
            case NEVER:
                break;
            case HOURLY:
                mMinute = schedule.get("hourly/minute").intValue();
                break;
            case DAILY: {
                DataSet daily = schedule.get("daily");
                mMinute = daily.get("minute").intValue();
                mHour = daily.get("hour").intValue();
                readDays(daily, true);
                break;
            }
            case WEEKLY:
                mMinute = schedule.get("weekly/minute").intValue();
                mHour = schedule.get("weekly/hour").intValue();
                mWeekDay = schedule.get("weekly/day").intValue();
                break;
            case MONTHLY:
                mMinute = schedule.get("monthly/minute").intValue();
                mHour = schedule.get("monthly/hour").intValue();
                mMonthDay = schedule.get("monthly/day").intValue();
                break;
            case INTERVAL:
                mIntervalMinutes = schedule.get("interval/minutes").intValue();
                mIntervalHours = schedule.get("interval/hours").intValue();
                // 0 hours with 4 minutes is refused, 0 hours with 5 passes, and from 1 hour up the
                // minutes are not checked.
                if (mIntervalHours == 0 && mIntervalMinutes <= 4) {
                    error = "The task cannot run more than once every 5 minutes";
                    return true;
                }
                break;
            case WINDOW: {
                DataSet window = schedule.get("window");
                // An unreadable start counts as the time of day it is read at.
                mWindowStart = static_cast<int>(tTime(window.get("start").value()).val());
                // An absent end becomes 23:59:59, that is 86399 seconds.
                std::string end =
                    isAbsent(window, "end") ? kEndOfDay : window.get("end").value();
                mWindowEnd = static_cast<int>(tTime(end).val());
                mTermOnEnd = isAbsent(window, "termOnEnd") ? false
                                                           : window.get("termOnEnd").boolValue();
                readDays(window, false);
                break;
            }
            default:
                ZV_ASSERT(0);
                return true;
        }
    } catch (const Exception& e) {
        error = e.what();
        return true;
    }
    return false;
}

void TaskSchedule::toDataSet(DataSet& out) const {
    // Tested before anything is written, so an unknown mode leaves out as it was.
    if (mMode < NEVER || mMode > WINDOW) {
        ZV_ASSERT(0);
        return;
    }
    out.setAttribute("mode", DataSet(scheduleTypeString(mMode).c_str()));
    DataSet obj(DataSet::OBJ);
    switch (mMode) {
        case NEVER:
            return;
        case HOURLY:
            obj.setAttribute("minute", DataSet(mMinute));
            out.setAttribute("hourly", obj);
            return;
        case DAILY:
            obj.setAttribute("days", daysList());
            obj.setAttribute("minute", DataSet(mMinute));
            obj.setAttribute("hour", DataSet(mHour));
            out.setAttribute("daily", obj);
            return;
        // Both modes have the same members; the object's name and the field behind "day" differ.
        case WEEKLY:
        case MONTHLY:
            obj.setAttribute("minute", DataSet(mMinute));
            obj.setAttribute("hour", DataSet(mHour));
            obj.setAttribute("day", DataSet(mMode == WEEKLY ? mWeekDay : mMonthDay));
            out.setAttribute(mMode == WEEKLY ? "weekly" : "monthly", obj);
            return;
        case INTERVAL:
            obj.setAttribute("minutes", DataSet(mIntervalMinutes));
            obj.setAttribute("hours", DataSet(mIntervalHours));
            out.setAttribute("interval", obj);
            return;
        case WINDOW: {
            obj.setAttribute("days", daysList());
            obj.setAttribute("start", DataSet(timeOfDay(mWindowStart).c_str()));
            std::string end = timeOfDay(mWindowEnd);
            // The last second of the day is written as a null end, which toStruct reads as
            // 23:59:59 again; 86399 therefore survives the round trip.
            obj.setAttribute("end", end == kEndOfDay ? DataSet::NullDataSet : DataSet(end.c_str()));
            obj.setAttribute("termOnEnd", DataSet(mTermOnEnd));
            out.setAttribute("window", obj);
            return;
        }
    }
}
