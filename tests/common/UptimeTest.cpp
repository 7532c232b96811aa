/*
 * Drives the uptime functions with a fake clock, so that caching, rounding and wrap-around can be
 * checked at exact times. The subtraction test needs no clock, and the last test reads the
 * system's own.
 */
#include "common/Uptime.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

class UptimeTest : public ::testing::Test {
protected:
    FakeClock clock;
};

TEST_F(UptimeTest, CachedSecondChangesOnlyOnReading) {
    clock.setUptime(100, 250000000);
    EXPECT_EQ(100u, rs_init_uptime());
    clock.setUptime(105, 0);
    EXPECT_EQ(100u, rs_uptime());
    EXPECT_EQ(105000u, rs_uptime_ms());
    EXPECT_EQ(100u, rs_uptime()) << "rs_uptime_ms must not touch the cache";
    timeval tv{};
    // One nanosecond short of 107 s: the parts are cut, not rounded, giving 106 s and 999999 us.
    clock.setUptime(106, 999999999);
    EXPECT_EQ(106u, rs_update_uptime(&tv));
    EXPECT_EQ(106, tv.tv_sec);
    EXPECT_EQ(999999, tv.tv_usec);
    unsigned ms = 0;
    clock.setUptime(107, 5000000);
    rs_update_uptime(ms);
    EXPECT_EQ(107005u, ms);
    EXPECT_EQ(107u, rs_uptime());
}

TEST_F(UptimeTest, MillisecondsWrapAndDifferencesStayRight) {
    // 4294967200 ms is 96 below 2^32. At 4294968000 ms the counter has wrapped to 704, and
    // unsigned 704 - 4294967200 is still 800.
    clock.setUptime(4294967, 200000000);  // just below 2^32 ms
    unsigned before = rs_uptime_ms();
    clock.setUptime(4294968, 0);
    unsigned after = rs_uptime_ms();
    EXPECT_LT(after, before);
    EXPECT_EQ(800u, after - before);
}

TEST_F(UptimeTest, CalendarClockIsSeparateFromUptime) {
    clock.setUptime(50, 0);
    clock.setWall(1700000000);
    EXPECT_EQ(1700000000, rs_calendar_time());
    clock.setWall(1600000000);
    EXPECT_EQ(1600000000, rs_calendar_time());
    EXPECT_EQ(50u, rs_init_uptime());
}

TEST(UptimeSubTest, TimevalSubtractionBorrows) {
    struct Case {
        timeval a, b, expected;
    } cases[] = {
        {{5, 500000}, {3, 200000}, {2, 300000}},
        {{5, 100000}, {3, 200000}, {1, 900000}},
        {{5, 0}, {5, 0}, {0, 0}},
        {{3, 0}, {5, 1}, {-3, 999999}},
    };
    // The microseconds stay within 0 to 999999 and the seconds carry the sign: 3 s less 5.000001 s
    // is -3 s plus 999999 us.
    for (const Case& c : cases) {
        timeval out{};
        rs_timeval_sub(c.a, c.b, out);
        EXPECT_EQ(c.expected.tv_sec, out.tv_sec);
        EXPECT_EQ(c.expected.tv_usec, out.tv_usec);
    }
}

TEST(UptimeSystemTest, SystemUptimeIsSteady) {
    unsigned a = rs_uptime_ms();
    unsigned b = rs_uptime_ms();
    // Being unsigned, the difference would be huge if the clock had stepped back, so this bound
    // catches that too.
    EXPECT_LE(b - a, 1000u);
    EXPECT_GT(rs_calendar_time(), 1600000000);
}
