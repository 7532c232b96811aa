#pragma once
// Base of the idle handlers of the main loop: IdleHandler() runs on the main
// thread on the one-second tick once the interval (seconds) has passed since
// the last run or reset. Interval 0 runs on every tick. The destructor takes
// the handler off the loop, from whatever thread it runs on.
#include <atomic>

class IdleServiceHandler {
public:
    IdleServiceHandler() = default;
    virtual ~IdleServiceHandler();
    IdleServiceHandler(const IdleServiceHandler&) = delete;
    IdleServiceHandler& operator=(const IdleServiceHandler&) = delete;

    virtual void IdleHandler() {}

    // Restarts the interval. Ticks fall on whole uptime seconds, so a start
    // within a second counts from the next whole one: a handler is never due
    // before its full interval has passed.
    void ResetTimer();
    void RunIdle(unsigned now);
    // Seconds until due by the cached uptime, never below 0.
    int timeToNextRun() const;
    bool isDue(unsigned now) const { return mLastRun + mInterval <= now; }

    void setInterval(unsigned seconds) { mInterval = seconds; }
    unsigned getInterval() const { return mInterval; }

private:
    std::atomic<unsigned> mInterval{1};
    std::atomic<unsigned> mLastRun{0};
};
