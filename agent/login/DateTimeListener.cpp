/*
 * Reports the clock as UTC, as local time and as time since boot, built afresh on each call. The
 * command and the path look-up both take their answer from timeDataSet.
 */
#include "agent/login/DateTimeListener.h"

#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "common/tDuration.h"

#include <sys/sysinfo.h>

#include <ctime>

DataSet DateTimeListener::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                  NASSession*) {
    return timeDataSet();
}

DataSet DateTimeListener::supply(const std::string& path) { return timeDataSet().getSubPath(path.c_str(), 2); }

DataSet DateTimeListener::timeDataSet() {
    const time_t now = rs_calendar_time();
    // The UTC clock reading, written in the local date-time form.
    tm utc{};
    gmtime_r(&now, &utc);
    utc.tm_isdst = 0;
    // mktime reads the UTC fields as local ones. In a zone two hours ahead without daylight
    // saving, 12:00 UTC becomes the instant 10:00 UTC, whose local form reads 12:00.
    const time_t gmtAsLocal = mktime(&utc);
    struct sysinfo info {};
    // A failed sysinfo is reported as an uptime of 0.
    const long uptime = sysinfo(&info) == 0 ? info.uptime : 0;
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("TimeGMT", DataSet(tDateTime(static_cast<long>(gmtAsLocal)).strVal(true).c_str()));
    answer.setAttribute("LocalTime", DataSet(tDateTime(static_cast<long>(now)).strVal(true).c_str()));
    answer.setAttribute("uptime", DataSet(tDuration(uptime).strVal().c_str()));
    return answer;
}
