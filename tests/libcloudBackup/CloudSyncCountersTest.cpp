// The in-flight counters with their trace, and the stub scan synchronizer
// that keeps a stub's scan and its downloads apart.
#include "libcloudBackup/syncTransfer/CloudSyncCountersTracer.h"
#include "libcloudBackup/syncTransfer/StubScanScopedLock.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using agenttest::eventually;

namespace {

// The percent is whole and rounded down: with a total of 3, two files give 200 / 3 = 66, not 67,
// and the third gives 100.
TEST(CloudSyncCountersTest, TheDeletionCheckPercentFollowsItsTotal) {
    CloudSyncCounters counters;
    counters.setFilesCheckedForDeleteTotal(3);
    const int expected[] = {33, 66, 100};
    for (int percent : expected) {
        counters.increaseFilesCheckedForDeleteCounter();
        EXPECT_EQ(counters.getFilesCheckedForDeletePercent(), percent);
    }
    // Without a total there is nothing to divide by, so one counted file still has to read as 0
    // percent.
    CloudSyncCounters noTotal;
    noTotal.increaseFilesCheckedForDeleteCounter();
    EXPECT_EQ(noTotal.getFilesCheckedForDeletePercent(), 0);
}

TEST(CloudSyncCountersTest, DownloadingAndScanningAreTheirCountersAboveZero) {
    CloudSyncCounters counters;
    counters.increaseStreamingCounter();
    EXPECT_FALSE(counters.isDownloading()) << "streamed reads do not count";
    counters.increaseOnDemandCounter();
    EXPECT_TRUE(counters.isDownloading());
    counters.decreaseOnDemandCounter();
    // On-demand is back at zero, so the metadata counter alone must make isDownloading() true
    // here.
    counters.increaseMetadataCounter();
    counters.increaseMetadataSize(500);
    EXPECT_TRUE(counters.isDownloading());
    EXPECT_FALSE(counters.isScanning());
    counters.increaseRemoveDeletedFilesCounter();
    EXPECT_TRUE(counters.isScanning());
    counters.resetCounters();
    EXPECT_FALSE(counters.isScanning());
    EXPECT_EQ(counters.getStreamingCounter(), 0);
    EXPECT_EQ(counters.getMetadataCounter(), 1) << "metadata stays";
    EXPECT_EQ(counters.getMetadataSize(), 500);
}

TEST(CloudSyncCountersTest, ANegativeCounterIsRaisedToZeroAlone) {
    CloudSyncCounters counters;
    // A counter at 1 stands beside a count of -1 and a size of -10, to show that negative values
    // are raised and the rest is left as it was.
    counters.increaseStreamingCounter();
    counters.decreaseOnDemandCounter();
    counters.decreaseMetadataSize(10);
    counters.verifyCountersNotNegative();
    EXPECT_EQ(counters.getOnDemandCounter(), 0);
    EXPECT_EQ(counters.getMetadataSize(), 0);
    EXPECT_EQ(counters.getStreamingCounter(), 1);
}

TEST(CloudSyncCountersTest, TheNamesOfTheCounters) {
    EXPECT_EQ(CloudSyncCounters::toString(0), "Streaming");
    EXPECT_EQ(CloudSyncCounters::toString(5), "RemoveDeleted");
    EXPECT_EQ(CloudSyncCounters::toString(6), "[Unknown CounterType]");
}

TEST(CloudSyncCountersTest, AReplayedTraceIsVerifiedAgainstWhatWasExpected) {
    CloudSyncCountersTracer tracer;
    tracer.increaseStreamingCounter();
    // The trace starts after the first streaming increase, so that one is not recorded: the
    // Streaming case below passes with 0 increases and a final value of 0.
    tracer.traceCounters();
    tracer.increaseOnDemandCounter();
    tracer.increaseOnDemandCounter();
    tracer.decreaseOnDemandCounter();
    tracer.increaseScanningCounter();
    // The four expected values are success, start, increases and final. A field of -1 reports no
    // mismatch; another value is what the trace held instead. OnDemand goes 0, 1, 2, 1 here, so
    // claiming 3 increases answers 2 in that field, and claiming a final 2 answers 1.
    struct Case {
        const char* name;
        int start, increases, final;
        CloudSyncCounters::TraceVerification expected;
    } cases[] = {
        {"OnDemand", 0, 2, 1, {1, -1, -1, -1}},
        {"OnDemand", 0, 2, 2, {0, -1, -1, 1}},
        {"OnDemand", 0, 3, 1, {0, -1, 2, -1}},
        {"OnDemand", 4, 2, 1, {0, 0, -1, -1}},
        {"Streaming", 0, 0, 0, {1, -1, -1, -1}},
        {"Scanning", 0, 1, 1, {1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        CloudSyncCounters::TraceVerification got = tracer.verifyCounterFromTrace(c.name, c.start, c.increases, c.final);
        EXPECT_EQ(got.success, c.expected.success) << c.name << " " << c.final;
        EXPECT_EQ(got.startValue, c.expected.startValue) << c.name;
        EXPECT_EQ(got.increases, c.expected.increases) << c.name;
        EXPECT_EQ(got.finalValue, c.expected.finalValue) << c.name;
    }
    tracer.stopCountersTrace();
    EXPECT_TRUE(tracer.getEvents().empty());
    // Counters without a trace verify nothing: even claims of zero fail, and the final value reads
    // 0 rather than the -1 of a match.
    CloudSyncCounters plain;
    CloudSyncCounters::TraceVerification none = plain.verifyCounterFromTrace("OnDemand", 0, 0, 0);
    EXPECT_EQ(none.success, 0);
    EXPECT_EQ(none.finalValue, 0);
}

TEST(CloudSyncCountersTest, TwoThreadsRecordEveryChange) {
    CloudSyncCountersTracer tracer;
    tracer.traceCounters();
    // Each thread raises a counter of its own, so the events interleave: a lost one would show in
    // the 4000, and the check by name must pick its 2000 out of the others.
    std::thread a([&] {
        for (int i = 0; i < 2000; ++i) tracer.increaseStreamingCounter();
    });
    std::thread b([&] {
        for (int i = 0; i < 2000; ++i) tracer.increaseOnDemandCounter();
    });
    a.join();
    b.join();
    EXPECT_EQ(tracer.getEvents().size(), 4000u);
    EXPECT_EQ(tracer.verifyCounterFromTrace("Streaming", 0, 2000, 2000).success, 1);
}

// A scan of a stub waits for every download of that path, no other.
TEST(StubScanSynchronizerTest, AScanWaitsForEveryDownloadOfItsPathOnly) {
    StubScanSynchronizer synchronizer;
    // Both downloads hold the same path on this one thread, so their locks must not exclude each
    // other.
    auto first = std::make_unique<StubDownloadScopedLock>(&synchronizer, "/s/a");
    auto second = std::make_unique<StubDownloadScopedLock>(&synchronizer, "/s/a");
    {
        // Neither lock may wait: another path, or the same letters in another case, is a different
        // stub. A wait would hang the test, since this thread holds the downloads itself.
        StubScanScopedLock other(&synchronizer, "/s/b");
        StubScanScopedLock otherCase(&synchronizer, "/s/A");
    }
    std::atomic<bool> scanned{false};
    std::thread scan([&] {
        StubScanScopedLock lock(&synchronizer, "/s/a");
        scanned = true;
    });
    first.reset();
    // The second download still runs: whatever the order, no scan yet.
    EXPECT_FALSE(scanned);
    second.reset();
    EXPECT_TRUE(eventually([&] { return scanned.load(); }));
    scan.join();
}

TEST(StubScanSynchronizerTest, ADownloadWaitsForTheScanOfItsPath) {
    StubScanSynchronizer synchronizer;
    auto scanLock = std::make_unique<StubScanScopedLock>(&synchronizer, "/s/a");
    std::atomic<bool> downloaded{false};
    std::thread download([&] {
        StubDownloadScopedLock lock(&synchronizer, "/s/a");
        downloaded = true;
    });
    { StubDownloadScopedLock unrelated(&synchronizer, "/s/c"); }
    EXPECT_FALSE(downloaded);
    scanLock.reset();
    EXPECT_TRUE(eventually([&] { return downloaded.load(); }));
    download.join();
}

}  // namespace
