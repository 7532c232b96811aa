/*
 * Works out from the last run or reset, plus the interval, when a handler is next due.
 */
#include "libagent/IdleServiceHandler.h"

#include "common/Uptime.h"
#include "libagent/ServiceDispatcher.h"

IdleServiceHandler::~IdleServiceHandler() { ServiceDispatcher::instance()->unregisterIdleHandler(this); }

void IdleServiceHandler::ResetTimer() {
    timeval now{};
    unsigned second = rs_update_uptime(&now);
    // A reset at 10.4 s stores 11: with interval 5 the handler is due at 16, since 15 would cut
    // the wait to 4.6 s.
    mLastRun = now.tv_usec > 0 ? second + 1 : second;
}

void IdleServiceHandler::RunIdle(unsigned now) {
    mLastRun = now;
    IdleHandler();
}

int IdleServiceHandler::timeToNextRun() const {
    // An overdue handler comes out negative after the cast: 10 + 5 - 17 gives -2, returned as 0.
    int left = static_cast<int>(mLastRun + mInterval - rs_uptime());
    return left < 0 ? 0 : left;
}
