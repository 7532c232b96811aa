/*
 * Checks that the section's owner may enter twice, and that a second thread gets in only after
 * both entries have been left.
 */
#include "common/CriticalSection.h"

#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(CriticalSectionTest, OwnerReentersAndOthersWaitUntilFullyLeft) {
    char name[] = "ProcMon";
    CriticalSection* section = InitSemaphore(name);
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(0, EnterCritical(section));
    EXPECT_EQ(0, EnterCritical(section));

    LeaveCritical(section);
    std::atomic<bool> entered{false};
    agenttest::BlockedThread blocked;
    std::thread other([&] {
        blocked.mark();
        EnterCritical(section);
        entered = true;
        LeaveCritical(section);
    });
    // Waits until the thread is inside or asleep, so that the next check cannot pass merely
    // because the thread has not started.
    EXPECT_TRUE(agenttest::eventually([&] { return entered || blocked.sleeping(); }));
    EXPECT_FALSE(entered) << "still held once";
    LeaveCritical(section);
    other.join();
    EXPECT_TRUE(entered);
    TermSemaphore(section);
}
