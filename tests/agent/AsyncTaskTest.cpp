/*
 * Follows AsyncTask objects from start to deletion: a task runs and completes on a thread of its
 * own and then deletes itself, while a delayed start comes from the main loop once the clock has
 * moved far enough. CountingTask reports each stage to a Counters object that outlives it, because
 * the tests cannot touch a task that may already be gone. Tests with delays or limits move a
 * FakeClock instead of sleeping through them.
 */
#include "EditOnlineTestSupport.h"

#include "agent/reports/AsyncTask.h"
#include "common/UptimeWait.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> completions{0};
    std::atomic<int> deletions{0};
    std::atomic<int> starts{0};
    // The ids under idsMutex: many tasks' threads note theirs at once.
    std::mutex idsMutex;
    std::thread::id startThread;
    std::thread::id runThread;
    std::thread::id deleteThread;
    // Takes one of the three id fields by reference, so a single lock covers them all.
    void note(std::thread::id& field) {
        std::lock_guard<std::mutex> lock(idsMutex);
        field = std::this_thread::get_id();
    }
    std::thread::id read(const std::thread::id& field) {
        std::lock_guard<std::mutex> lock(idsMutex);
        return field;
    }
};

class CountingTask : public AsyncTask {
public:
    explicit CountingTask(Counters& counters) : mCounters(counters) {}
    ~CountingTask() override {
        // The id is noted before the count goes up. A test that sees the count may read the id at
        // once, or return and destroy the Counters, so the count has to be the last use of them.
        mCounters.note(mCounters.deleteThread);
        ++mCounters.deletions;
    }
    void startTask() override {
        mCounters.note(mCounters.startThread);
        ++mCounters.starts;
        // Must come last: once the base class has started the thread, the task may be deleted at
        // any moment, and mCounters with it.
        AsyncTask::startTask();
    }

protected:
    void runAsync() override {
        mCounters.note(mCounters.runThread);
        ++mCounters.runs;
    }
    void onComplete() override { ++mCounters.completions; }

private:
    Counters& mCounters;
};


}  // namespace

TEST(AsyncTaskTest, AnImmediateTaskRunsCompletesAndIsDeletedOnceOnItsThread) {
    Counters counters;
    (new CountingTask(counters))->startTask();
    // Deletion is the last stage, so once it is seen the other counts and ids are final.
    ASSERT_TRUE(agenttest::eventually([&] { return counters.deletions == 1; }));
    EXPECT_EQ(counters.runs, 1);
    EXPECT_EQ(counters.completions, 1);
    EXPECT_NE(counters.read(counters.runThread), std::this_thread::get_id());
    EXPECT_EQ(counters.read(counters.deleteThread), counters.read(counters.runThread));
}

TEST(AsyncTaskTest, ManyTasksAtOnceAreEachDeletedOnce) {
    Counters counters;
    for (int i = 0; i < 50; ++i) (new CountingTask(counters))->startTask();
    ASSERT_TRUE(agenttest::eventually([&] { return counters.deletions == 50; }));
    EXPECT_EQ(counters.runs, 50);
    EXPECT_EQ(counters.completions, 50);
}

TEST(AsyncTaskTest, ADelayOfZeroStartsOnTheCaller) {
    Counters counters;
    auto* task = new CountingTask(counters);
    task->startTaskWithDelay(0);
    // Read from the counters and not through the task, which may already have deleted itself.
    EXPECT_EQ(counters.starts, 1) << "started before startTaskWithDelay returned";
    EXPECT_EQ(counters.read(counters.startThread), std::this_thread::get_id());
    ASSERT_TRUE(agenttest::eventually([&] { return counters.deletions == 1; }));
}

TEST(AsyncTaskTest, ADelayedStartWaitsForTheMainLoopClock) {
    FakeClock clock;
    Counters counters;
    (new CountingTask(counters))->startTaskWithDelay(30);
    // The condition never holds, so the loop is given its time to start the task too early. The
    // clock stands at 29 of 30 here, and the next advance of 1 makes the start due.
    editonline::runLoopAfterAdvance(clock, 29, [] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(counters.starts, 0);
    ASSERT_TRUE(editonline::runLoopAfterAdvance(clock, 1, [&] { return counters.starts == 1; }));
    EXPECT_EQ(counters.read(counters.startThread), std::this_thread::get_id()) << "started by the loop";
    ASSERT_TRUE(agenttest::eventually([&] { return counters.deletions == 1; }));
}

TEST(AsyncTaskTest, ATaskDeletedBeforeItsDelayedStartNeverRuns) {
    FakeClock clock;
    Counters counters;
    auto* task = new CountingTask(counters);
    task->startTaskWithDelay(5);
    // The caller may delete a task only while its start is still pending; the destructor has to
    // withdraw that start, or the loop would later call into freed memory.
    delete task;
    EXPECT_EQ(counters.deletions, 1);
    // Goes to 10, well past the delay of 5, so a start left behind would have come due.
    editonline::runLoopAfterAdvance(clock, 10, [] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(counters.starts, 0);
    EXPECT_EQ(counters.runs, 0);
}

TEST(AsyncTaskTest, WaitingForRunningTasksLastsUntilTheLastOneEndsOrItsLimitOnTheClock) {
    class BlockedTask : public AsyncTask {
    public:
        explicit BlockedTask(Gate& release) : mRelease(release) {}

    protected:
        // Keeps the task running until the test opens the gate.
        void runAsync() override { mRelease.pass(); }

    private:
        Gate& mRelease;
    };
    FakeClock clock;
    Gate release;
    (new BlockedTask(release))->startTask();
    // The wait blocks, so it gets a thread of its own while this one moves the clock.
    auto limited =
        std::async(std::launch::async, [] { return AsyncTask::waitForRunningTasks(std::chrono::seconds(30)); });
    // The clock may move only once the wait is pausing on it. Moved earlier, the wait could count
    // its 30 seconds from the later time and never reach its limit.
    ASSERT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1; }));
    // One millisecond short of the 30,000 that make up the limit; the advance after it reaches it
    // exactly.
    clock.advanceMs(29999);
    ASSERT_TRUE(FakeClock::seenByPauses(1)) << "gave up before its limit";
    clock.advanceMs(1);
    // Two minutes of real time, only to make a hang fail instead of blocking the test run.
    ASSERT_EQ(std::future_status::ready, limited.wait_for(std::chrono::minutes(2)));
    EXPECT_FALSE(limited.get()) << "a task still runs";

    // The clock stands still from here on, so the hour cannot run out and only the end of the task
    // can finish this wait. It also ensures the task is done with the gate before the gate is
    // destroyed.
    auto unlimited =
        std::async(std::launch::async, [] { return AsyncTask::waitForRunningTasks(std::chrono::hours(1)); });
    ASSERT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1; }));
    release.open();
    ASSERT_EQ(std::future_status::ready, unlimited.wait_for(std::chrono::minutes(2)));
    EXPECT_TRUE(unlimited.get()) << "the end of the last task ends the wait without the clock moving";
}
