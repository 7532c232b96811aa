#include "cli/FollowPacing.h"

#include "common/Uptime.h"

#include <algorithm>
#include <ctime>

FollowPacing::FollowPacing() : mStartMs(rs_uptime_ms()), mAskedMs(mStartMs) {}

void FollowPacing::pause() {
    for (;;) {
        const unsigned waited = rs_uptime_ms() - mAskedMs;
        if (waited >= mNextMs) break;
        // The clock is read again after the sleep: a replaced one may not
        // have moved with the system's.
        const unsigned left = mNextMs - waited;
        const timespec span{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        nanosleep(&span, nullptr);
    }
    mAskedMs = rs_uptime_ms();
    mNextMs = std::min(kLongestPauseMs, mNextMs + mNextMs / 2);
}

unsigned FollowPacing::elapsedMs() const { return rs_uptime_ms() - mStartMs; }
