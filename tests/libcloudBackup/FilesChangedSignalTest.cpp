#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"

#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <chrono>
#include <future>

namespace {

// Far beyond any wait the signal should take; reaching it is the failure.
const boost::chrono::milliseconds kLimit(60000);

// The portal's change request looks for changes, finds none and waits: a
// change written between the look and the wait must end the wait at once,
// not after the request's long limit.
TEST(FilesChangedSignalTest, AChangeBetweenTheLookAndTheWaitEndsTheWait) {
    FilesChangedSignal signal;
    const FilesChangedSignal::Mark looked = signal.mark();
    signal.notify();
    EXPECT_TRUE(signal.waitPast(looked, kLimit));
}

TEST(FilesChangedSignalTest, AChangeWhileWaitingEndsTheWait) {
    FilesChangedSignal signal;
    const FilesChangedSignal::Mark looked = signal.mark();
    boost::thread writer([&] { signal.notify(); });
    EXPECT_TRUE(signal.waitPast(looked, kLimit));
    writer.join();
}

TEST(FilesChangedSignalTest, WithoutAChangeTheWaitEndsAtItsLimit) {
    FilesChangedSignal signal;
    signal.notify();
    EXPECT_FALSE(signal.waitPast(signal.mark(), boost::chrono::milliseconds(0)));
}

TEST(FilesChangedSignalTest, TheLimitCountsOnTheUptimeClock) {
    FakeClock clock;
    FilesChangedSignal signal;
    auto waited = std::async(std::launch::async, [&] { return signal.waitPast(signal.mark(), kLimit); });
    ASSERT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1; }));
    clock.advanceMs(kLimit.count() - 1);
    ASSERT_TRUE(FakeClock::seenByPauses(1)) << "ended before its limit";
    clock.advanceMs(1);
    ASSERT_EQ(std::future_status::ready, waited.wait_for(std::chrono::minutes(2)));
    EXPECT_FALSE(waited.get());
}

// A stopping upload side interrupts the worker that holds the request.
TEST(FilesChangedSignalTest, TheWaitIsAnInterruptionPoint) {
    FilesChangedSignal signal;
    bool interrupted = false;
    boost::thread waiter([&] {
        try {
            signal.waitPast(signal.mark(), kLimit);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted);
}

}  // namespace
