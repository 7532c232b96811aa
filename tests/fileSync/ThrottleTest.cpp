/*
 * Checks how the throttled streams cut a transfer into pieces and how long they wait between them.
 * A recording sink or a scripted source stands at the far end of the stream, and a fake clock
 * supplies the time. Most tests replace the bucket's sleep with one that notes the wait and moves
 * that clock, so exact milliseconds can be compared without real delay; one leaves the bucket's
 * own pause in place and drives the clock from a second thread.
 */
#include "fileSync/ThrottledInputStream.h"
#include "fileSync/ThrottledOutputStream.h"

#include "tests/fileSync/StreamTestSupport.h"
#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

using namespace filesynctest;

namespace {

// Records each write's length and the fake time it arrived at.
class TimedSink : public OutputStream {
public:
    explicit TimedSink(FakeClock& clock) : mClock(clock) {}
    void write(char*, int length) override {
        pieces.push_back(length);
        times.push_back(mClock.uptimeMs());
        // Runs after the piece is recorded and still inside the stream's write, so a test can act
        // between two pieces.
        if (onWrite) onWrite();
    }
    void close() override {}

    std::vector<int> pieces;
    std::vector<int64_t> times;
    std::function<void()> onWrite;

private:
    FakeClock& mClock;
};

// Answers its script of read results in turn (a count: that many zeros).
class ScriptedInput : public InputStream {
public:
    explicit ScriptedInput(std::vector<int> results) : mResults(std::move(results)) {}
    int read(char* buffer, int length) override {
        ++reads;
        if (mNext >= mResults.size()) return 0;
        // Each entry serves one read: 4000 against a length of 10240 gives 4000, and a negative
        // entry passes through as the error. What exceeds length is dropped, not kept for the next
        // read.
        const int n = std::min(mResults[mNext++], length);
        if (n > 0) std::fill(buffer, buffer + n, 0);
        return n;
    }
    void close() override {}
    bool eof() override { return mNext >= mResults.size(); }
    int reads = 0;

private:
    std::vector<int> mResults;
    size_t mNext = 0;
};

class ThrottleTest : public ::testing::Test {
protected:
    void countSleeps(TokenBucket& bucket) {
        bucket.setSleepFunction([this](int ms) {
            sleeps.push_back(ms);
            // The bucket measures refill by the clock, so a sleep that left it standing would earn
            // no tokens.
            clock.advanceMs(ms);
        });
    }

    FakeClock clock;
    std::vector<int> sleeps;
    std::vector<char> data = std::vector<char>(30000, 'd');
};

}  // namespace

TEST_F(ThrottleTest, PiecesAndWaitsAtOneHundredKilobytesPerSecond) {
    TimedSink sink(clock);
    ThrottledOutputStream out;
    out.setOutputStream(&sink);
    countSleeps(out.getBucket());
    out.enable(100);
    const int64_t start = clock.uptimeMs();
    out.write(data.data(), 30000);
    EXPECT_EQ(sink.pieces, (std::vector<int>{10240, 10240, 9520}));
    // At 100 bytes a millisecond, the first 10240 bytes overdraw the full bucket of 5000 by 5240,
    // or 52.4 ms, waited as 53. That earns 5300 and leaves 60, so the second piece overdraws by
    // 10180, waited as 102. No wait follows the last piece.
    EXPECT_EQ(sleeps, (std::vector<int>{53, 102}));
    EXPECT_EQ(sink.times, (std::vector<int64_t>{start, start + 53, start + 155}));
    EXPECT_EQ(out.getBucket().getBucketSize(), 5000);
}

// The pause of a deficit is on the clock a user's throttle is counted on:
// the next piece waits for the clock to move the whole deficit.
TEST_F(ThrottleTest, TheDeficitIsPausedOnTheUptimeClock) {
    TimedSink sink(clock);
    std::atomic<int> writes{0};
    sink.onWrite = [&] { ++writes; };
    ThrottledOutputStream out;
    out.setOutputStream(&sink);
    out.enable(100);
    const int64_t start = clock.uptimeMs();
    // The write blocks until the clock moves, so it needs a thread of its own while this one
    // advances the time.
    std::future<void> written = std::async(std::launch::async, [&] { out.write(data.data(), 30000); });
    const struct {
        int writesBefore;
        long pauseMs;
    } pauses[] = {{1, 53}, {2, 102}};
    for (const auto& pause : pauses) {
        ASSERT_TRUE(agenttest::eventually([&] {
            // The clock may move only once the writer is in its pause; moved sooner, the pause
            // could be reckoned from a later time.
            return writes == pause.writesBefore && rs_uptime_waiters_settled(1);
        })) << "no pause on the clock after write " << pause.writesBefore;
        clock.advanceMs(pause.pauseMs - 1);
        // The count below proves something only after the paused writer has looked at the advanced
        // clock.
        ASSERT_TRUE(FakeClock::seenByPauses(1));
        EXPECT_EQ(pause.writesBefore, writes.load()) << "a piece went a millisecond early";
        clock.advanceMs(1);
    }
    // Waits for the writer to end, which makes the sink's unlocked vectors readable here.
    written.get();
    EXPECT_EQ(sink.times, (std::vector<int64_t>{start, start + 53, start + 155}));
}

TEST_F(ThrottleTest, BucketAndPieceSizesFollowTheRate) {
    struct Case {
        unsigned rate;
        double bucket;
        // The bucket holds 50 ms of the rate, and the limit is the larger of that and 10240: 204
        // gives 10200, so 10240 applies, while 205 gives 10250 and passes it.
        uint64_t chunkLimit;
    } cases[] = {{100, 5000, 10240}, {204, 10200, 10240}, {205, 10250, 10250}, {1000, 50000, 50000},
                 {85900, 4295000, 4295000}, {100000, 5000000, 5000000}};
    for (const Case& c : cases) {
        ThrottledOutputStream out;
        out.enable(c.rate);
        out.setRate();
        EXPECT_EQ(out.getBucket().getBucketSize(), c.bucket) << c.rate;
        EXPECT_EQ(out.getBucket().getChunkLimit(), c.chunkLimit) << c.rate;
    }
}

TEST_F(ThrottleTest, RateZeroPassesEachCallThroughOnce) {
    TimedSink sink(clock);
    ThrottledOutputStream out;
    out.setOutputStream(&sink);
    countSleeps(out.getBucket());
    out.write(data.data(), 30000);
    EXPECT_EQ(sink.pieces, (std::vector<int>{30000}));

    // With no rate set, the source's error must come back unchanged after a single read, with no
    // retry and no wait.
    ScriptedInput failing({-7});
    ThrottledInputStream in;
    in.setInputStream(&failing);
    char buffer[100];
    EXPECT_EQ(in.read(buffer, 100), -7);
    EXPECT_EQ(failing.reads, 1);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ThrottleTest, RateChangeAppliesFromTheNextPieceWithAFreshBucket) {
    TimedSink sink(clock);
    ThrottledOutputStream out;
    out.setOutputStream(&sink);
    countSleeps(out.getBucket());
    out.enable(100);
    sink.onWrite = [&] { out.enable(200); };
    out.write(data.data(), 30000);
    // The sizes stay as they were because a rate of 200 gives a bucket of 10000, still under the
    // 10240 floor.
    EXPECT_EQ(sink.pieces, (std::vector<int>{10240, 10240, 9520}));
    // The second piece starts a new bucket, full at once: it waits for nothing.
    ASSERT_EQ(sink.times.size(), 3u);
    EXPECT_EQ(sink.times[1], sink.times[0]);
    EXPECT_EQ(out.getBucket().getRate(), 200u);
}

TEST_F(ThrottleTest, ThrottledReadGathersPacedPieces) {
    PatternedInputStream source(std::string(30000, 's'));
    ThrottledInputStream in;
    in.setInputStream(&source);
    countSleeps(in.getBucket());
    in.enable(100);
    std::vector<char> buffer(40000);
    EXPECT_EQ(in.read(buffer.data(), 40000), 30000);
    // The fourth piece meets the end, after waiting like any other.
    EXPECT_EQ(sleeps, (std::vector<int>{53, 102, 96}));
    EXPECT_EQ(in.read(buffer.data(), 40000), 0);
}

TEST_F(ThrottleTest, FailingReadReturnsWhatCameAndFailsTheNextRead) {
    ScriptedInput source({4000, 6240, -5, 100});
    ThrottledInputStream in;
    in.setInputStream(&source);
    countSleeps(in.getBucket());
    in.enable(100);
    std::vector<char> buffer(30000);
    // The error arrives after 4000 + 6240 bytes were gathered, so those are returned first and -5
    // is kept for the next call. It is reported once; the read after it goes on to the 100.
    EXPECT_EQ(in.read(buffer.data(), 30000), 10240);
    EXPECT_EQ(in.read(buffer.data(), 30000), -5);
    EXPECT_EQ(in.read(buffer.data(), 30000), 100);

    ScriptedInput failsAtOnce({-3});
    in.setInputStream(&failsAtOnce);
    // With nothing gathered there is nothing to return first, so the error comes at once.
    EXPECT_EQ(in.read(buffer.data(), 30000), -3);
}
