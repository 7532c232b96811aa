// The pace of zovractl's follow loops, on the test's clock: pauses that
// grow from a short first one to a second, each counted from the ask
// before it.
#include "cli/FollowPacing.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(FollowPacingTest, PausesGrowByHalfToASecond) {
    FakeClock clock;
    FollowPacing pacing;
    const unsigned expected[] = {50, 75, 112, 168, 252, 378, 567, 850, 1000, 1000};
    unsigned total = 0;
    for (const unsigned pause : expected) {
        EXPECT_EQ(pause, pacing.nextPauseMs());
        // The clock has moved past the pause: it returns at once.
        clock.advanceMs(pause);
        total += pause;
        pacing.pause();
        EXPECT_EQ(total, pacing.elapsedMs());
    }
}

// The time an answer took is part of the pause, so a slow agent is not
// asked less often than a quick one.
TEST(FollowPacingTest, APauseCountsFromTheAskBeforeIt) {
    FakeClock clock;
    FollowPacing pacing;
    clock.advanceMs(30);
    std::atomic<bool> paused{false};
    std::thread asker([&] {
        pacing.pause();
        paused = true;
    });
    clock.advanceMs(20);
    const bool returned = agenttest::eventually([&] { return paused.load(); }, 20000);
    if (!returned) clock.advanceMs(FollowPacing::kFirstPauseMs);
    asker.join();
    EXPECT_TRUE(returned) << "the pause waited the whole first pause after the answer";
}

}  // namespace
