/*
 * Keeps two start marks, one for the whole run and one for the current lap, and logs through
 * CheckTimeInternal when the time since a mark exceeds the threshold.
 */
#include "libagent/TimeLogger.h"

#include "common/Dlog.h"
#include "common/Uptime.h"

TimeLogger::TimeLogger(std::string name, std::string details, unsigned thresholdMs)
    : mName(std::move(name)), mDetails(std::move(details)), mThreshold(thresholdMs) {
    mStart = mLastLap = rs_uptime_ms();
}

TimeLogger::~TimeLogger() {
    if (mFinalCheck) CheckTimeInternal(mName, mDetails, mStart);
}

bool TimeLogger::CheckTime(std::string details) {
    bool over = CheckTimeInternal(mName, details, mLastLap);
    tick();
    return over;
}

bool TimeLogger::CheckTimeInternal(const std::string& name, const std::string& details, unsigned sinceMs) {
    // Unsigned subtraction survives the wrap: from 4294967290 to 4 is 10 ms.
    unsigned elapsed = rs_uptime_ms() - sinceMs;
    if (elapsed <= mThreshold) return false;
    DlogFunc(DLOG_DEBUG, "%s spent %u ms. details: %s.\n", name.c_str(), elapsed, details.c_str());
    return true;
}

// Exactly the threshold counts here, but not in CheckTimeInternal.
bool TimeLogger::CheckTime_Total() { return getTotalRunTime() >= mThreshold; }

unsigned TimeLogger::getTotalRunTime() { return rs_uptime_ms() - mStart; }

void TimeLogger::tick() { mLastLap = rs_uptime_ms(); }
