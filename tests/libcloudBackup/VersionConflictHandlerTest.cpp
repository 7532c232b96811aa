// The version-conflict counter: five retries, the sixth failure gives the
// version up; a bounded map; one lock for the threads that share it.
#include "libcloudBackup/syncTransfer/VersionConflictHandler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The counter reads 1 to 5 while the answer is false. The sixth call answers true and drops the
// entry, so the counter reads 0 and the next failure counts as the first again.
TEST(VersionConflictHandlerTest, TheSixthFailureIsPermanentAndASeventhStartsAgain) {
    VersionConflictHandler handler;
    const FileVersion version("dev-A", 42);
    for (int failure = 1; failure <= 5; ++failure) {
        EXPECT_FALSE(handler.setErrorAndCheckIfPermanent(version)) << "failure " << failure;
        EXPECT_EQ(handler.getFileErrorCounter(version), failure);
    }
    EXPECT_TRUE(handler.setErrorAndCheckIfPermanent(version));
    EXPECT_EQ(handler.getFileErrorCounter(version), 0) << "given up versions are forgotten";
    EXPECT_FALSE(handler.setErrorAndCheckIfPermanent(version));
    EXPECT_EQ(handler.getFileErrorCounter(version), 1);
}

TEST(VersionConflictHandlerTest, VersionsDifferByDeviceCaseAndNumber) {
    VersionConflictHandler handler;
    handler.setErrorAndCheckIfPermanent(FileVersion("dev-A", 1));
    handler.setErrorAndCheckIfPermanent(FileVersion("dev-A", 1));
    EXPECT_EQ(handler.getFileErrorCounter(FileVersion("dev-A", 1)), 2);
    // Asking for a version that was never counted gives 0, so these checks show that neither other
    // key shares the count of 2.
    EXPECT_EQ(handler.getFileErrorCounter(FileVersion("DEV-A", 1)), 0);
    EXPECT_EQ(handler.getFileErrorCounter(FileVersion("dev-A", 2)), 0);
    handler.removeFileFromMap(FileVersion("dev-A", 1));
    EXPECT_EQ(handler.getFileErrorCounter(FileVersion("dev-A", 1)), 0);
}

TEST(VersionConflictHandlerTest, SetCountersDecideTheNextStep) {
    struct Case {
        int stored;
        bool permanent;
        int after;
    } cases[] = {{0, false, 1}, {1, false, 2}, {4, false, 5}, {5, true, 0}, {9, true, 0}};
    for (const Case& c : cases) {
        VersionConflictHandler handler;
        const FileVersion version("d", 7);
        handler.setFileErrorCounter(version, c.stored);
        EXPECT_EQ(handler.setErrorAndCheckIfPermanent(version), c.permanent) << "stored " << c.stored;
        EXPECT_EQ(handler.getFileErrorCounter(version), c.after) << "stored " << c.stored;
    }
}

TEST(VersionConflictHandlerTest, AFullMapCountsNoNewVersion) {
    VersionConflictHandler handler;
    // The numbers start at 0, so the -1 used below is certain to be a new version.
    for (std::size_t i = 0; i < VersionConflictHandler::MAX_VERSIONS; ++i)
        handler.setErrorAndCheckIfPermanent(FileVersion("dev", static_cast<long long>(i)));
    ASSERT_EQ(handler.size(), VersionConflictHandler::MAX_VERSIONS);
    const FileVersion late("dev", -1);
    // Eight failures are more than the six that would normally give a version up, yet none is
    // counted.
    for (int failure = 0; failure < 8; ++failure)
        EXPECT_FALSE(handler.setErrorAndCheckIfPermanent(late)) << "never given up while the map is full";
    EXPECT_EQ(handler.getFileErrorCounter(late), 0);
    EXPECT_EQ(handler.size(), VersionConflictHandler::MAX_VERSIONS);
    // Counted versions still go on while the map is full.
    EXPECT_FALSE(handler.setErrorAndCheckIfPermanent(FileVersion("dev", 0)));
    // Filling the map counted this version once, and the call above makes it 2.
    EXPECT_EQ(handler.getFileErrorCounter(FileVersion("dev", 0)), 2);
}

TEST(VersionConflictHandlerTest, ThreadsSharingTheHandlerLoseNoCount) {
    VersionConflictHandler handler;
    const int threads = 4;
    // All threads use the same 500 versions, so they compete for the same entries. The number must
    // stay within MAX_VERSIONS, since a full map would leave some versions uncounted.
    const int versionsPerThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&handler] {
            for (int round = 0; round < 3; ++round)
                for (int v = 0; v < versionsPerThread; ++v) handler.setErrorAndCheckIfPermanent(FileVersion("shared", v));
        });
    }
    // Joining comes before the checks, and also before handler, which the threads hold by
    // reference, goes out of scope.
    for (auto& worker : workers) worker.join();
    // 12 failures per version: counted 1..5, given up at the sixth, 1..5,
    // given up at the twelfth.
    for (int v = 0; v < versionsPerThread; ++v) EXPECT_EQ(handler.getFileErrorCounter(FileVersion("shared", v)), 0);
    // Four threads with three rounds make 12 failures, two full cycles of six, so no entry may
    // remain. One lost count would leave 11 failures and a counter of 5.
    EXPECT_EQ(handler.size(), 0u);
}

}  // namespace
