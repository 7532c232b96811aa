#include "common/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(CriticalSectionTest, OwnerReentersAndOthersWaitUntilFullyLeft) {
    char name[] = "ProcMon";
    CriticalSection* section = InitSemaphore(name);
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(0, EnterCritical(section));
    EXPECT_EQ(0, EnterCritical(section));

    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCritical(section);
        entered = true;
        LeaveCritical(section);
    });
    LeaveCritical(section);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered) << "still held once";
    LeaveCritical(section);
    other.join();
    EXPECT_TRUE(entered);
    TermSemaphore(section);
}
