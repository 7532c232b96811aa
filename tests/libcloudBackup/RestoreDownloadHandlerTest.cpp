// The restore download handler settling finished downloads: retries after
// the portal link came back, the failure after it stayed away, stops, and
// the counters; the downloads are scripted tasks finishing on a thread.
#include "libcloudBackup/backupSets/RestoreDownloadHandler.h"

#include "common/Exception.h"
#include "common/UptimeWait.h"
#include "fileSync/CloudFile.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/ManagementStatus.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/syncTransfer/DownloadFileTask_IF.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What each run of a scripted download ends with.
struct Outcome {
    // The defaults describe a success: result 0 and no exception.
    int result = 0;
    std::unique_ptr<DownloadTaskException> failure;
};

Outcome ok() { return Outcome{}; }
Outcome result(int r) {
    Outcome o;
    o.result = r;
    return o;
}
// Carries the same result 3 as msgFailure(); only the exception's type tells a lost link, which is
// worth a retry, from a refusal by the portal.
Outcome ioFailure() {
    Outcome o;
    o.result = 3;
    o.failure = std::make_unique<DownloadTaskException>(IOException("link lost"));
    return o;
}
// The code matters to the tests below: 1007 costs only the one file, while 5 ends the whole pass.
Outcome msgFailure(int code) {
    Outcome o;
    o.result = 3;
    o.failure = std::make_unique<DownloadTaskException>(MsgException(code, "portal said no"));
    return o;
}

// Tasks constructed and not yet destroyed. The tests never delete a task themselves, so a count
// other than zero at the end means the handler did not free one it was given.
std::atomic<int> gLiveTasks{0};

// Each run uses up one outcome from the front of the script, and runs beyond its end succeed. An
// empty script is therefore a file that downloads at the first attempt.
class ScriptedTask : public DownloadFileTask_IF {
public:
    ScriptedTask(const std::string& name, std::deque<Outcome> runs) : mRuns(std::move(runs)) {
        mFile.mName = name;
        mFile.mPath = "root/docs";
        ++gLiveTasks;
    }
    ~ScriptedTask() override { --gLiveTasks; }
    void run() {
        // The empty check comes first because front() and pop_front() need an element. The outcome
        // is moved out before its slot is popped, since it owns the exception.
        Outcome next = mRuns.empty() ? ok() : std::move(mRuns.front());
        if (!mRuns.empty()) mRuns.pop_front();
        mResult = next.result;
        mFailure = std::move(next.failure);
        ++mRunCount;
    }
    FolderData_IF* getFolderData() override { return nullptr; }
    CloudFile* getCloudFile() override { return &mFile; }
    CloudFile* getLocalFile() override { return nullptr; }
    bool isShouldUpdateKnowledge() override { return false; }
    FileSyncStatistics& getStatistics() override { return mStatistics; }
    tDateTime getStartTime() override { return tDateTime(); }
    SyncProgCallback* getSyncProgCallback() override { return nullptr; }
    bool isConflictDropped() override { return false; }
    std::string getConflictDetails() override { return ""; }
    DownloadTaskException* getException() override { return mFailure.get(); }
    int getResult() override { return mResult; }
    // Goes back to the state before a first run, where result 3 stands until run() sets another.
    // The script is left alone, so a retry continues with the next outcome instead of repeating
    // the failed one.
    void reInit() override {
        mFailure.reset();
        mResult = 3;
    }
    int runCount() const { return mRunCount; }

private:
    CloudFile mFile;
    FileSyncStatistics mStatistics;
    std::deque<Outcome> mRuns;
    std::unique_ptr<DownloadTaskException> mFailure;
    int mResult = 3;
    int mRunCount = 0;
};

// Records every file report; its status answers what the test set.
class RecordingProgress : public SyncProgCallback {
public:
    void fileEnded(const std::string&, const std::string& name, const std::string&, const tDateTime&,
                   eRSSyncStatus status, const std::string& message, const FileSyncStatistics&, const bool&) override {
        // Reports may arrive from more than one thread. The tests read the vector without this
        // lock, so they do it only after waitForAllTasks() has ended.
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({name, static_cast<int>(status), message});
    }
    eRSSyncStatus getSyncStatus() override { return static_cast<eRSSyncStatus>(status.load()); }
    struct Report {
        std::string name;
        int status;
        std::string message;
    };
    std::mutex mutex;
    std::vector<Report> reports;
    // 0 lets the pass go on; the stop test sets 1 and gets 1 back from waitForAllTasks(). It is
    // atomic because the handler may ask while downloads finish on other threads.
    std::atomic<int> status{0};
};

// Runs every download on its own thread right away; the portal comes back
// after a set number of waits (never when negative).
class ScriptedHandler : public RestoreDownloadHandler {
public:
    ScriptedHandler(DownloadCounter* counter, SyncProgCallback* progress, int backAfterWaits)
        : RestoreDownloadHandler(nullptr, counter, progress, "r1", 4), mBackAfter(backAfterWaits) {}
    ~ScriptedHandler() override {
        // The threads run finish() on this object, so they must end before its members and the
        // base class go. Destroying a std::thread that is still joinable would also terminate the
        // process.
        for (std::thread& t : mThreads) t.join();
    }
    int waits = 0;
    // Downloads held back until release().
    bool hold = false;

    // Finishes the held downloads one after another on the calling thread, in the order they were
    // started.
    void release() {
        std::vector<std::pair<ScriptedTask*, DownloadTaskCallback*>> held;
        {
            // Only the swap happens under the lock. finish() calls back into the handler, and a
            // startDownload() reached from there would need mMutex, which cannot be locked twice
            // by one thread.
            std::lock_guard<std::mutex> lock(mMutex);
            held.swap(mHeld);
        }
        for (auto& entry : held) finish(entry.first, entry.second);
    }

protected:
    void startDownload(DownloadFileTask_IF* task, DownloadTaskCallback* callback) override {
        // The cast relies on the tests adding nothing but ScriptedTask objects.
        auto* scripted = static_cast<ScriptedTask*>(task);
        std::lock_guard<std::mutex> lock(mMutex);
        if (hold) {
            mHeld.emplace_back(scripted, callback);
            return;
        }
        // The thread holds plain pointers: the task has to live until its callback has been told,
        // and finish() takes over the callback.
        mThreads.emplace_back([this, scripted, callback] { finish(scripted, callback); });
    }
    bool waitForPortal(int seconds) override {
        EXPECT_EQ(RestoreDownloadHandler::kPortalWaitSeconds, seconds);
        ++waits;
        // With 2, the first and second waits fail and the third succeeds, since 3 > 2; with 0 the
        // first wait already succeeds.
        return mBackAfter >= 0 && waits > mBackAfter;
    }

private:
    // Owns the callback and frees it on return. The run comes first so that result and exception
    // are in place when taskFinished() is called; the task is not touched afterwards, as the
    // handler may have deleted it by then.
    void finish(ScriptedTask* task, DownloadTaskCallback* callback) {
        std::unique_ptr<DownloadTaskCallback> owned(callback);
        task->run();
        owned->taskFinished();
    }
    int mBackAfter;
    // Guards mThreads and mHeld, which startDownload() and release() may reach from different
    // threads.
    std::mutex mMutex;
    std::vector<std::thread> mThreads;
    std::vector<std::pair<ScriptedTask*, DownloadTaskCallback*>> mHeld;
};

class RestoreDownloadHandlerTest : public ::testing::Test {
protected:
    // A handler is local to its test body and so is gone by now, which makes this check cover
    // tasks freed by its destructor as well.
    void TearDown() override { EXPECT_EQ(0, gLiveTasks.load()); }
    int failed = 0;
    int skipped = 0;
    // Counts into the two integers above through pointers, so the tests can read them directly.
    DownloadCounter counter{&failed, &skipped};
    RecordingProgress progress;
};

TEST_F(RestoreDownloadHandlerTest, ALostLinkThatComesBackRetriesTheFileOnce) {
    ScriptedTask* flaky = nullptr;
    {
        // The inner block destroys the handler, and with it joins the threads, before the counters
        // and reports are read.
        ScriptedHandler handler(&counter, &progress, 2);
        std::deque<Outcome> runs;
        runs.push_back(ioFailure());
        runs.push_back(ok());
        flaky = new ScriptedTask("flaky", std::move(runs));
        handler.addTask(flaky);
        handler.addTask(new ScriptedTask("plain", {}));
        EXPECT_EQ(0, handler.waitForAllTasks());
        // Two waits without the portal and a third that finds it. The file then runs again and
        // takes ok() from its script.
        EXPECT_EQ(3, handler.waits);
    }
    EXPECT_EQ(0, skipped);
    // One report for each of the two files: the first, failed attempt of the flaky one is not
    // reported on its own.
    ASSERT_EQ(2u, progress.reports.size());
    for (const auto& report : progress.reports) EXPECT_EQ(0, report.status) << report.name;
}

TEST_F(RestoreDownloadHandlerTest, ALinkThatStaysAwayFailsTheFileAndThePassAfterFifteenWaits) {
    ScriptedHandler handler(&counter, &progress, -1);
    std::deque<Outcome> runs;
    runs.push_back(ioFailure());
    handler.addTask(new ScriptedTask("lost", std::move(runs)));
    try {
        handler.waitForAllTasks();
        FAIL() << "no failure";
    } catch (const IOException& e) {
        // The pass fails with a message of its own, not with the "link lost" of the file's
        // exception.
        EXPECT_EQ("Failed downloading file", e.getMessage());
    }
    EXPECT_EQ(RestoreDownloadHandler::kPortalWaits, handler.waits);
    // A file given up for a lost link counts as skipped, although its report carries the failed
    // status 3.
    EXPECT_EQ(1, skipped);
    ASSERT_EQ(1u, progress.reports.size());
    EXPECT_EQ(3, progress.reports[0].status);
}

TEST_F(RestoreDownloadHandlerTest, AStopWhileTheLinkIsDownReportsTheFileAsStopped) {
    ScriptedHandler handler(&counter, &progress, -1);
    // Set before the task is added, so the stop is already visible when the failed download is
    // settled.
    progress.status = 1;
    std::deque<Outcome> runs;
    runs.push_back(ioFailure());
    handler.addTask(new ScriptedTask("lost", std::move(runs)));
    EXPECT_EQ(1, handler.waitForAllTasks());
    // A stop takes precedence over the retry: the lost link would otherwise lead to waits for the
    // portal.
    EXPECT_EQ(0, handler.waits);
    EXPECT_EQ(1, skipped);
}

TEST_F(RestoreDownloadHandlerTest, ACancelledFileStopsThePassAndEveryOutstandingFileIsReported) {
    ScriptedHandler handler(&counter, &progress, -1);
    // Has to be set before the first addTask() so that no download can finish while the others are
    // still being added. It is cleared again before the wait, so that a later start would not be
    // parked with nobody to release it.
    handler.hold = true;
    handler.addTask(new ScriptedTask("cancelled", {}));
    std::deque<Outcome> first;
    first.push_back(result(1));
    handler.addTask(new ScriptedTask("stopper", std::move(first)));
    handler.addTask(new ScriptedTask("late", {}));
    handler.hold = false;
    // The release needs a thread of its own because finish() runs the downloads on its caller,
    // while this thread is to be inside waitForAllTasks().
    std::thread releaser([&] { handler.release(); });
    // The stopper may come first or not: either way all three are settled.
    const int code = handler.waitForAllTasks();
    releaser.join();
    EXPECT_EQ(1, code);
    EXPECT_EQ(3u, progress.reports.size());
    // Only the stopper is scripted to end with anything but success, so it alone is counted.
    EXPECT_EQ(1, skipped);
}

TEST_F(RestoreDownloadHandlerTest, FailedAndSkippedFilesAreCountedButDoNotStopThePass) {
    ScriptedHandler handler(&counter, &progress, -1);
    std::deque<Outcome> a, b, c;
    a.push_back(result(3));
    b.push_back(result(4));
    c.push_back(msgFailure(1007));
    handler.addTask(new ScriptedTask("failed", std::move(a)));
    handler.addTask(new ScriptedTask("skippedItem", std::move(b)));
    handler.addTask(new ScriptedTask("refused", std::move(c)));
    handler.addTask(new ScriptedTask("fine", {}));
    // The other volumes still follow: nothing here is a stop.
    EXPECT_EQ(0, handler.waitForAllTasks());
    // All three unsuccessful files, results 3 and 4 and the refusal with code 1007, go to the
    // skipped counter; the failed one stays untouched.
    EXPECT_EQ(3, skipped);
    EXPECT_EQ(0, failed);
    // Keyed by name because the downloads end on separate threads and their reports come in no
    // fixed order.
    std::map<std::string, int> byName;
    for (const auto& report : progress.reports) byName[report.name] = report.status;
    EXPECT_EQ(3, byName["failed"]);
    EXPECT_EQ(4, byName["skippedItem"]);
    // The refusal appears as an ordinary failed file, with no exception leaving the pass.
    EXPECT_EQ(3, byName["refused"]);
    EXPECT_EQ(0, byName["fine"]);
}

TEST_F(RestoreDownloadHandlerTest, APortalRefusalBelowCodeThousandEndsThePass) {
    ScriptedHandler handler(&counter, &progress, -1);
    std::deque<Outcome> runs;
    runs.push_back(msgFailure(5));
    handler.addTask(new ScriptedTask("refused", std::move(runs)));
    try {
        handler.waitForAllTasks();
        FAIL() << "no failure";
    } catch (const MsgException& e) {
        // The portal's own code reaches the caller, unlike the lost link, which surfaces as a
        // general IOException. The file is still counted before the pass ends.
        EXPECT_EQ(5, e.getCode());
    }
    EXPECT_EQ(1, skipped);
}

TEST_F(RestoreDownloadHandlerTest, NothingPendingReturnsAtOnce) {
    ScriptedHandler handler(&counter, &progress, -1);
    EXPECT_EQ(0, handler.waitForAllTasks());
    EXPECT_TRUE(progress.reports.empty());
}

// The wait for the portal link ends on the link's news, not on a poll: a
// change to up ends it at once, a change that leaves the link down does
// not, and without news it ends when the span has passed on the process
// clock.
TEST(RestoreDownloadHandlerPortalWaitTest, TheWaitEndsOnTheLinksNewsOrOnceTheClockPassesTheSpan) {
    class Link : public ManagementStatus {
    public:
        bool isConnected() override {
            ++reads;
            return up;
        }
        void change(bool nowUp) {
            // The new state is stored before the news goes out, so a waiter woken by linkChanged()
            // reads the current value.
            up = nowUp;
            linkChanged();
        }
        // Both members are atomic because the waiting thread reads the link while the test thread
        // changes and inspects it.
        std::atomic<bool> up{false};
        std::atomic<int> reads{0};
    };
    class Waiting : public RestoreDownloadHandler {
    public:
        // Counter and progress can be null because the test adds no files and calls only
        // waitForPortal(), which the using declaration makes public.
        explicit Waiting(CloudTransaction* transaction) : RestoreDownloadHandler(transaction, nullptr, nullptr, "", 1) {}
        using RestoreDownloadHandler::waitForPortal;
    };
    struct Case {
        const char* name;
        bool comesBack;
    } cases[] = {{"the link comes back", true}, {"the link stays away", false}};
    FakeClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the transaction that gets its address, so it is destroyed after it.
        Link link;
        CloudTransaction transaction(nullptr, TransactionShares{ShareMap(), VolumeMap(), nullptr, false},
                                     SelectionTrees{DataSet::NullDataSet, DataSet::NullDataSet}, &link, nullptr, true,
                                     false, nullptr);
        Waiting handler(&transaction);
        // -1 means still waiting, 1 that the link came back and 0 that the span ran out.
        std::atomic<int> answer{-1};
        std::thread waiter([&] { answer = handler.waitForPortal(15) ? 1 : 0; });
        // Nothing may change until the waiter really sleeps on the clock. News sent earlier could
        // be merged into its first look at the link, and the read counts below would no longer
        // hold.
        ASSERT_TRUE(agenttest::eventually([&] { return rs_uptime_waiters() == 1; }));
        EXPECT_EQ(1, link.reads);
        // News that leaves the link down is read and waited past.
        link.change(false);
        // Both conditions are needed: the second read shows that the news was noticed, and the
        // waiter count that the thread went back to sleep before the clock is moved.
        ASSERT_TRUE(agenttest::eventually([&] { return link.reads == 2 && rs_uptime_waiters() == 1; }));
        // 14 of the 15 seconds pass, so the wait must still be open. In the second case one more
        // second completes the span.
        clock.advance(14);
        EXPECT_EQ(answer, -1) << "the span has not passed yet";
        if (c.comesBack)
            link.change(true);
        else
            clock.advance(1);
        ASSERT_TRUE(agenttest::eventually([&] { return answer != -1; }));
        waiter.join();
        EXPECT_EQ(answer, c.comesBack ? 1 : 0);
        // The reads are the one on entry, the one after change(false), and a last one caused
        // either by change(true) or by the end of the span. A polling wait would read more often.
        EXPECT_EQ(3, link.reads) << "the link is read once per news and once at the end";
    }
}

}  // namespace
