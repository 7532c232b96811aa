#pragma once
// Durations and dates as the tray shows them, with words from the
// translation context "TimeFormat". Any thread.
#include <QString>

class TimeFormat {
public:
    // "Elapsed Time:hh:mm:ss" of a count of seconds.
    static QString FormatElapsedTime(const QString& seconds);
    // At most two adjacent units in words ("1 day, 1 hour"); without
    // seconds a minute is added so that under a minute reads "1 minute".
    static QString FormatTime(const QString& seconds, bool showSeconds);
    // How long ago something happened, in whole units passed ("1 hour"
    // for 61 minutes, "Less than a minute" under one); empty when the
    // count is not above 0.
    static QString FormatAge(const QString& seconds);
    // The age of something that happened within the last minute.
    static QString LessThanAMinute();
    // Unix seconds as a local short date and time; empty for "" and "0".
    static QString FormatDate(const QString& seconds);
};
