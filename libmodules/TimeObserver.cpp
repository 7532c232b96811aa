/*
 * Compares successive readings of the calendar clock, kept in last_time, and passes an unexpected
 * gap to the scheduler as a shift.
 */
#include "libmodules/TimeObserver.h"

#include "common/Dlog.h"
#include "common/Uptime.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/TaskScheduler.h"

TimeObserver::TimeObserver(ServiceDispatcher* dispatcher, ITaskScheduler* scheduler)
    : mDispatcher(dispatcher), mScheduler(scheduler ? scheduler : TaskScheduler::instance()) {
    setInterval(CHECK_INTERVAL);
    mDispatcher->execLater(this);
}

TimeObserver::~TimeObserver() {
    // Destruction may come before or after the posted start has run, so both the pending command
    // and the idle registration are withdrawn.
    mDispatcher->cancelDeferred(this);
    mDispatcher->unregisterIdleHandler(this);
}

void TimeObserver::operator()() {
    IdleHandler();
    mDispatcher->registerIdleHandler(this);
}

void TimeObserver::IdleHandler() {
    time_t now = rs_calendar_time();
    // Unsigned, so a clock set back also counts as a jump.
    if (last_time != 0 && static_cast<unsigned>(now - last_time) >= 61) {
        // Readings 1000 and then 4630 give 3630 - 30 = 3600, passed on as -3600.
        int jump = static_cast<int>(now - last_time - CHECK_INTERVAL);
        DlogFunc(DLOG_DEBUG, "Assuming time change (%d seconds). Alerting scheduler", jump);
        mScheduler->updateTaskRunTimes(-jump);
    }
    last_time = now;
}
