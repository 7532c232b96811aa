#include "common/UptimeWait.h"

#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace {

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
    ASSERT_TRUE(FakeClock::seenByPauses(1));
    EXPECT_FALSE(ended);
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

// The feed's and the monitor's pauses: on their own condition, so that a
// stop ends them, and counted on the clock from the pass they follow.
TEST(UptimeWaitTest, APauseOnTheCallersConditionLastsItsLengthFromItsStart) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<bool> ended{false};
    bool doneSeen = true;
    const unsigned start = rs_uptime_ms();
    clock.advance(4);
    boost::thread waiter([&] {
        doneSeen = rs_wait_uptime_on(mutex, cond, start, 10000, [] { return false; });
        ended = true;
    });
    ASSERT_TRUE(oneWaiter());
    clock.advance(5);
    clock.advanceMs(999);
    {
        // A notify with nothing done is no end either.
        const std::lock_guard<std::mutex> lock(mutex);
        cond.notify_all();
    }
    ASSERT_TRUE(FakeClock::seenByPauses(1)) << "the pause counts from its start, not from the call";
    EXPECT_FALSE(ended);
    clock.advanceMs(1);
    EXPECT_TRUE(agenttest::eventually([&] { return ended.load(); }));
    waiter.join();
    EXPECT_FALSE(doneSeen);
    EXPECT_EQ(0u, rs_uptime_waiters());
}

// What a test waits for after a move short of a pause's end: the pause is
// behind from the move until it has read the clock again.
TEST(UptimeWaitTest, APauseIsBehindAMoveUntilItHasReadTheClockAgain) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable cond;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> hold{false};
    boost::thread waiter([&] {
        rs_wait_uptime_on(mutex, cond, rs_uptime_ms(), 3600000, [&] {
            // Called before each reading of the clock: held, the pause cannot read it.
            if (hold) opened.wait();
            return false;
        });
    });
    ASSERT_TRUE(oneWaiter());
    ASSERT_TRUE(FakeClock::seenByPauses(1));
    hold = true;
    // The move's wake passes through the mutex the held pause keeps.
    auto mover = std::async(std::launch::async, [&] { clock.advance(1); });
    EXPECT_TRUE(agenttest::eventually([] { return rs_uptime_waiters_behind() == 1; }));
    EXPECT_EQ(1u, rs_uptime_waiters());
    EXPECT_FALSE(rs_uptime_waiters_settled(1)) << "a pause behind the move is not yet waiting again";
    gate.set_value();
    EXPECT_TRUE(FakeClock::seenByPauses(1));
    EXPECT_TRUE(agenttest::eventually([] { return rs_uptime_waiters_settled(1); }));
    EXPECT_FALSE(rs_uptime_waiters_settled(2));
    EXPECT_FALSE(rs_uptime_waiters_settled(1, uptime_wait::Kind::Background)) << "a counted pause, not a background";
    mover.get();
    clock.advance(3600);
    waiter.join();
    EXPECT_EQ(0u, rs_uptime_waiters());
}

TEST(UptimeWaitTest, WhatTheCallerWaitsForEndsItsPauseWithoutTheClockMoving) {
    FakeClock clock;
    std::recursive_mutex mutex;
    boost::condition_variable_any cond;
    bool stop = false;
    bool doneSeen = false;
    boost::thread waiter([&] { doneSeen = rs_wait_uptime_on(mutex, cond, rs_uptime_ms(), 3600000, [&] { return stop; }); });
    ASSERT_TRUE(oneWaiter());
    {
        const std::lock_guard<std::recursive_mutex> lock(mutex);
        stop = true;
    }
    cond.notify_all();
    waiter.join();
    EXPECT_TRUE(doneSeen);
    EXPECT_EQ(0u, rs_uptime_waiters());
}

TEST(UptimeWaitTest, APauseOnTheCallersConditionWhoseLengthHasPassedReturnsAtOnce) {
    FakeClock clock;
    std::mutex mutex;
    std::condition_variable cond;
    const unsigned start = rs_uptime_ms();
    clock.advance(10);
    EXPECT_FALSE(rs_wait_uptime_on(mutex, cond, start, 10000, [] { return false; }));
    EXPECT_EQ(0u, rs_uptime_waiters());
}

}  // namespace
