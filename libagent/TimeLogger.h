#pragma once
// Measures a section of code on the uptime clock and logs laps (and, unless
// suppressed, the whole run at destruction) that took longer than the
// threshold. Millisecond values wrap; only differences are used. One thread.
#include <string>

class TimeLogger {
public:
    TimeLogger(std::string name, std::string details, unsigned thresholdMs);
    ~TimeLogger();
    TimeLogger(const TimeLogger&) = delete;
    TimeLogger& operator=(const TimeLogger&) = delete;

    // Logs and answers true when the lap since the last one exceeded the threshold.
    bool CheckTime(std::string details);
    bool CheckTimeInternal(const std::string& name, const std::string& details, unsigned sinceMs);
    // Whether the whole run reached the threshold; no log.
    bool CheckTime_Total();
    unsigned getTotalRunTime();
    void tick();
    void supressFinalCheck() { mFinalCheck = false; }

private:
    std::string mName;
    std::string mDetails;
    unsigned mStart;
    unsigned mLastLap;
    unsigned mThreshold;
    bool mFinalCheck = true;
};
