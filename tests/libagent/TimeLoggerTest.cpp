/*
 * Checks on a fake clock when TimeLogger reports a lap, its total time and its end, by capturing
 * what it writes to standard error.
 */
#include "libagent/TimeLogger.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>


TEST(TimeLoggerTest, LapsAboveTheThresholdAreLogged) {
    FakeClock clock;
    {
        TimeLogger logger("scan", "volume A", 100);
        clock.advanceMs(100);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(logger.CheckTime("lap 1")) << "equal to the threshold is not above it";
        clock.advanceMs(101);
        // The lap counts from the previous check, even one that logged nothing: 101 ms here, while
        // the total is 100 + 101 = 201.
        EXPECT_TRUE(logger.CheckTime("lap 2"));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string::npos, log.find("lap 1"));
        EXPECT_NE(std::string::npos, log.find("scan spent 101 ms. details: lap 2.")) << log;
        EXPECT_EQ(201u, logger.getTotalRunTime());
        EXPECT_TRUE(logger.CheckTime_Total());
        logger.supressFinalCheck();
    }
    {
        TimeLogger zero("tick", "all", 0);
        EXPECT_TRUE(zero.CheckTime_Total());
        // The capture starts inside the block and is read after it, because the line comes from
        // the logger's destructor.
        testing::internal::CaptureStderr();
        clock.advanceMs(1);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("tick spent 1 ms. details: all.")) << log;
}
