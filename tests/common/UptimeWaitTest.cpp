#include "common/UptimeWait.h"

#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr auto kLook = std::chrono::milliseconds(200);

bool oneWaiter() {
    return agenttest::eventually([] { return rs_uptime_waiters() == 1; });
}

TEST(UptimeWaitTest, APauseLastsItsLengthOnTheClockAndNotAMillisecondLess) {
    FakeClock clock;
    std::atomic<bool> ended{false};
    boost::thread waiter([&] {
        rs_wait_uptime(30);
        ended = true;
    });
    ASSERT_TRUE(oneWaiter());
    clock.advance(29);
    clock.advanceMs(999);
    std::this_thread::sleep_for(kLook);
    EXPECT_FALSE(ended);
    EXPECT_EQ(1u, rs_uptime_waiters());
    clock.advanceMs(1);
    EXPECT_TRUE(agenttest::eventually([&] { return ended.load(); }));
    waiter.join();
    EXPECT_EQ(0u, rs_uptime_waiters());
}

// Its owner stops the thread by interrupting it: the clock need not move.
TEST(UptimeWaitTest, AnInterruptionEndsAPauseAtOnce) {
    FakeClock clock;
    std::atomic<bool> interrupted{false};
    boost::thread waiter([&] {
        try {
            rs_wait_uptime(3600);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    ASSERT_TRUE(oneWaiter());
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(0u, rs_uptime_waiters());
}

TEST(UptimeWaitTest, AnEmptyPauseReturnsWithoutTheClockMoving) {
    FakeClock clock;
    rs_wait_uptime(0);
    EXPECT_EQ(0u, rs_uptime_waiters());
}

}  // namespace
