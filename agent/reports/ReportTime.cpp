/*
 * Gives the report one clock and one text-to-seconds conversion, so differences between the two
 * are consistent.
 */
#include "agent/reports/ReportTime.h"

#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"

namespace ReportTime {

time_t now() { return rs_calendar_time(); }

time_t secondsOf(const std::string& dateTimeText) {
    const tDateTime parsed(dateTimeText);
    return parsed.isValid() ? parsed.seconds() : now();
}

}  // namespace ReportTime
