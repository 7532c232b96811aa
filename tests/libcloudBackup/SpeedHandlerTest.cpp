// Transfer-speed sampling: the current average over the last ten samples,
// one history point per ten samples, and the sampler reading a stream's
// byte counter every six seconds of the main loop.
#include "common/OutputStream.h"
#include "common/tBaseTimeDate.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backupSets/BackupSpeedHandler.h"
#include "libcloudBackup/runProgress/TrafficSamplesList.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Base of the sample times, in whole seconds; the tests below count from it.
constexpr long long kStart = 1700000000;

// The samples' values and times, newest history point first.
std::vector<long long> values(DataSet history) {
    std::vector<long long> out;
    for (DataSet::Iterator it = history.begin(); !it.atEnd(); ++it) out.push_back((*it).get("value").int64Value());
    return out;
}

// Sample i lies at kStart + 6 * i, so a later call must pass the next index as `first` to keep the
// spacing: 8 samples from 1 end at +48, and the ninth follows at +54.
void enqueueEvery6s(TrafficSamplesList& list, int count, long long bytes, int first = 1) {
    for (int i = first; i < first + count; ++i) list.enqueue({bytes, kStart + 6 * i});
}

TEST(TrafficSamplesList, OneSampleIsItsValueOverSixSeconds) {
    TrafficSamplesList list;
    EXPECT_EQ(0u, list.getAverage());
    list.enqueue({6000, kStart});
    EXPECT_EQ(1000u, list.getAverage());
}

// With ten equal samples the times run from +6 to +60. The oldest sample only marks the start of
// the span, so 9 * 60000 bytes over 54 seconds give 10000. The history point is in another unit:
// 10000 / 128 = 78.125, cut to 78. It carries the time of the ninth sample, +54.
TEST(TrafficSamplesList, TenSamplesAverageOverTheirSpanWithAPointAtTheNinth) {
    TrafficSamplesList list;
    enqueueEvery6s(list, 8, 60000);
    EXPECT_TRUE(values(list.getSpeedHistory()).empty());
    enqueueEvery6s(list, 1, 60000, 9);
    EXPECT_EQ((std::vector<long long>{78}), values(list.getSpeedHistory()));
    enqueueEvery6s(list, 1, 60000, 10);
    EXPECT_EQ(10000u, list.getAverage());
    DataSet point = list.getSpeedHistory().get(0);
    EXPECT_STREQ("Sample", point.getClass());
    EXPECT_EQ(tDateTime(kStart + 54).strVal(true), point.get("timestamp").value());
}

TEST(TrafficSamplesList, TheEleventhDropsTheOldestAndTheNextPointComesAtTheNineteenth) {
    TrafficSamplesList list;
    enqueueEvery6s(list, 10, 60000);
    // The window now runs from +12 to +66, still 54 seconds: (480000 + 600000) / 54 = 20000.
    list.enqueue({600000, kStart + 66});
    // The oldest kept sample (60000 at +12) leaves the sum; the new one counts.
    EXPECT_EQ((8 * 60000u + 600000u) / 54u, list.getAverage());
    enqueueEvery6s(list, 7, 0, 12);
    EXPECT_EQ(1u, values(list.getSpeedHistory()).size());
    enqueueEvery6s(list, 1, 0, 19);
    EXPECT_EQ(2u, values(list.getSpeedHistory()).size());
}

TEST(TrafficSamplesList, AFullHistoryShows239PointsNewestFirst) {
    TrafficSamplesList list;
    // Each group of ten samples has its own size, so the points differ.
    for (int group = 0; group < 250; ++group)
        for (int i = 0; i < 10; ++i) list.enqueue({128LL * 54 * (group + 1), kStart + 6 * (group * 10 + i)});
    // One point per group would make 250, more than the history shows. Sizes grow with the group,
    // so newest first means strictly falling values, and a repeated or misplaced point breaks the
    // loop below.
    std::vector<long long> points = values(list.getSpeedHistory());
    ASSERT_EQ(239u, points.size());
    EXPECT_GT(points.front(), points.back());
    for (size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i - 1], points[i]) << i;
}

TEST(TrafficSamplesList, EqualEndsUseFiftyFourSecondsAndSaySo) {
    TraceCapture trace;
    TrafficSamplesList list;
    // Ten samples at one time give a span of zero, which could not be divided by; 54 stands in, so
    // 9 * 54000 / 54 = 9000.
    for (int i = 0; i < 10; ++i) list.enqueue({54000, kStart});
    EXPECT_EQ(9u * 54000u / 54u, list.getAverage());
    EXPECT_EQ(54, list.getTimeDiffBetweenFirstAndLastSamples());
    EXPECT_NE(std::string::npos, trace.captured().find("First and last speed samples are identical"));
}

// Discards the data and counts only lengths; the test sets the counter directly.
class CountingOutput : public OutputStream {
public:
    void write(char*, int length) override { mCounter += length; }
    void close() override {}
    long long getCounter() override { return mCounter; }
    long long mCounter = 0;
};

TEST(BackupSpeedHandler, SamplesTheOutputEverySixSecondsBetweenStartAndStop) {
    FakeClock clock(kStart);
    CountingOutput out;
    BackupSpeedHandler handler;
    out.mCounter = 6000;
    handler.start(nullptr, &out);
    ServiceDispatcher* loop = ServiceDispatcher::instance();
    // Time passes only through the fake clock, and sampling needs runIdles as well: at 5 seconds
    // nothing is due, at 6 the counter is read and 6000 / 6 gives 1000.
    clock.advance(5);
    loop->runIdles();
    EXPECT_EQ(0u, handler.getOutAverage());
    clock.advance(1);
    loop->runIdles();
    EXPECT_EQ(1000u, handler.getOutAverage()) << "the first sample is the whole counter";
    EXPECT_EQ(0u, handler.getInAverage());
    handler.stop();
    out.mCounter = 600000;
    clock.advance(60);
    loop->runIdles();
    EXPECT_EQ(1000u, handler.getOutAverage()) << "no sampling after stop";
    handler.start(nullptr, &out);
    EXPECT_EQ(0u, handler.getOutAverage()) << "a new run starts empty";
}

}  // namespace
