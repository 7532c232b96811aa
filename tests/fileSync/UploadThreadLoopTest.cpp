// How a backup upload thread ends by the way its loop ended: what the
// manager is told and which of the stage's stop handlers runs; and how a
// cloud-sync upload thread waits between rounds.
#include "fileSync/UploadThreadLoop.h"

#include "common/Exception.h"
#include "fileSync/BackupThreadManagerIface.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Writes the manager's calls as text into one list. The stage's handlers in the test append to the
// same list, so a comparison checks the order between the two as well as the content.
class RecordingManager : public BackupThreadManagerIface {
public:
    std::mutex& getStartLock() override { return mStart; }
    void setThreadFinished(int status, const std::string& message, bool permanent) override {
        // An empty message leaves a trailing space, hence the expected "finished 7 ".
        calls.push_back("finished " + std::to_string(status) + " " + message + (permanent ? " permanent" : ""));
    }
    void setThreadFinishedWithRetry(int status, const std::string& message) override {
        calls.push_back("retry " + std::to_string(status) + " " + message);
    }
    void incrementFailedLocalFiles() override {}
    void incrementFailedFiles() override {}

    std::vector<std::string> calls;

private:
    std::mutex mStart;
};

TEST(UploadThreadLoopTest, EachEndingTellsTheManagerAndStopsTheStageByItsKind) {
    // On a clean end the stage's handler runs first, since its result is the status the manager
    // gets. On a failure the manager is told first, with status 3, and then one handler runs:
    // refused for a MsgException, stopped for the rest. A lost link and code 1001 ask for a retry,
    // code 5 is permanent, and exceptions from outside the agent's own types are reported as
    // "unknown error".
    const struct {
        const char* name;
        std::function<void()> loop;
        bool stopFails;  // the first stop handler throws
        std::vector<std::string> calls;
    } cases[] = {
        {"ended", [] {}, false, {"done", "finished 7 "}},
        {"lost link", [] { throw IOException("link lost", "reset"); }, false, {"retry 3 link lost", "stopped"}},
        {"invalid transaction", [] { throw MsgException(1001, "again"); }, false, {"retry 3 again", "refused 1001"}},
        {"portal error", [] { throw MsgException(5, "no"); }, false, {"finished 3 no permanent", "refused 5"}},
        {"file refused", [] { throw MsgException(1500, "not this"); }, false, {"finished 3 not this", "refused 1500"}},
        {"stop", [] { throw CancelRequetException("stop"); }, false, {"finished 3 stop", "stopped"}},
        {"agent failure", [] { throw Exception("bad", "why"); }, false, {"finished 3 bad", "stopped"}},
        {"lock", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         false, {"finished 3 unknown error", "stopped"}},
        {"other", [] { throw std::runtime_error("x"); }, false, {"finished 3 unknown error", "stopped"}},
        {"stop handler fails", [] { throw IOException("link lost"); }, true,
         {"retry 3 link lost", "stopped", "finished 3 stop failed", "stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingManager manager;
        bool failNext = c.stopFails;
        UploadThreadEnds ends;
        ends.finished = [&] {
            manager.calls.push_back("done");
            // Differs from the 3 of the failures, so the record shows that this value was passed
            // on.
            return 7;
        };
        ends.stopped = [&] {
            manager.calls.push_back("stopped");
            if (failNext) {
                // Cleared before the throw, so only the first call fails. The record then runs:
                // retry, stopped, finished with the handler's own message, and stopped once more,
                // this time returning normally.
                failNext = false;
                throw Exception("stop failed");
            }
        };
        ends.refused = [&](const MsgException& e) { manager.calls.push_back("refused " + std::to_string(e.getCode())); };
        // Runs on the test's own thread and catches what the loop throws, so the record is
        // complete when it returns.
        runBackupUploadThread("test", &manager, c.loop, ends);
        EXPECT_EQ(manager.calls, c.calls);
    }
}

// The cloud-sync thread between rounds: work queued and notified starts the
// next round, and stop ends the thread, both with the clock standing still.
class CloudSyncRounds {
public:
    CloudSyncRounds()
        : mThread([this] {
              // takeWork locks mMutex itself, so it must be called with the mutex free. The last
              // lambda reads mQueued without locking and relies on its caller holding mMutex, as a
              // condition variable's predicate does.
              runCloudSyncUploadThread(
                  "test", mStop, mExited, [this] { takeWork(); }, mMutex, mCond, [this] { return mQueued > 0; });
          }) {}
    ~CloudSyncRounds() {
        // Without the stop the join would wait forever; a second stop after the test's own changes
        // nothing.
        stop();
        mThread.join();
    }
    void queue() {
        {
            // Changing the count under the mutex keeps a waiter from checking it, missing the
            // notification and then going to sleep.
            std::lock_guard<std::mutex> lock(mMutex);
            ++mQueued;
        }
        mCond.notify_all();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Although mStop is atomic, it is set under the mutex for the same reason as the count
            // in queue.
            mStop = true;
        }
        mCond.notify_all();
    }
    int rounds() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRounds;
    }
    int taken() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTaken;
    }
    bool exited() const { return mExited; }

private:
    void takeWork() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRounds;
        // A round takes everything queued so far, and the total only grows; two items queued
        // before one round would raise it by 2.
        mTaken += mQueued;
        mQueued = 0;
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mExited{false};
    int mQueued = 0;
    int mRounds = 0;
    int mTaken = 0;
    // Has to stay the last member: members are initialized in order of declaration, and the thread
    // uses the others as soon as it starts.
    std::thread mThread;
};

TEST(UploadThreadLoopTest, CloudSyncRoundStartsWhenWorkIsQueuedAndEndsWhenStoppedWithTheClockStill) {
    // Declared before the rounds so that it outlives their thread.
    FakeClock clock;
    CloudSyncRounds thread;
    // The first round runs with nothing queued. Waiting for it means the work below has to start
    // rounds of its own.
    ASSERT_TRUE(agenttest::eventually([&] { return thread.rounds() == 1; }));
    for (int work = 1; work <= 3; ++work) {
        thread.queue();
        // Each item is awaited before the next is queued, so the total equals the number of items
        // so far.
        ASSERT_TRUE(agenttest::eventually([&] { return thread.taken() == work; })) << "work " << work;
    }
    thread.stop();
    ASSERT_TRUE(agenttest::eventually([&] { return thread.exited(); }));
    // The start value is in seconds and the clock in milliseconds. Equality shows that no round
    // depended on fake time passing.
    EXPECT_EQ(clock.uptimeMs(), FakeClock::kStartUptime * 1000);
}

}  // namespace
