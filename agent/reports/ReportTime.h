#pragma once
// Times as the status report counts them: "now" from the process clock, and
// date-time texts in seconds since the epoch, where an empty or unreadable
// text counts as now.
#include <ctime>
#include <string>

namespace ReportTime {

time_t now();
time_t secondsOf(const std::string& dateTimeText);

}  // namespace ReportTime
