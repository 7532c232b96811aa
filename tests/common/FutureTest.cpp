/*
 * Checks that get returns the value another thread sets, whichever of the two runs first, and
 * returns it again later.
 */
#include "common/Future.h"

#include <gtest/gtest.h>

#include <thread>

TEST(FutureTest, GetWaitsForTheValueFromAnotherThread) {
    for (bool value : {true, false}) {
        Future<bool> future;
        std::thread producer([&] { future.set(value); });
        EXPECT_EQ(value, future.get());
        producer.join();
        EXPECT_EQ(value, future.get()) << "the value stays";
    }
}
