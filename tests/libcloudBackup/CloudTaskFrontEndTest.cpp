// The task front-ends every backup and restore runs through: the result
// the registry shows, the retry decision, the dedicated backup on its own
// thread and the restore frame.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "common/OutputStream.h"
#include "db/Schema.h"
#include "libcloudBackup/backupSets/CloudRestoreTask.h"
#include "libcloudBackup/backupSets/DedicatedBackupTask.h"
#include "libcloudBackup/backupSets/DedicatedRestoreTask.h"
#include "tests/support/Eventually.h"

using namespace syncmoduletest;

namespace {

// Smallest concrete task: the overrides do nothing or return fixed values, so what the tests see
// comes from CloudBackupTask itself. The two accessors expose the retry state that beforeEnd()
// leaves behind.
class FrameTask : public CloudBackupTask {
public:
    using CloudBackupTask::CloudBackupTask;
    void StopTask() override {}
    void doRun() override {}
    void doEnd(E_GenericRC, std::string) override {}
    std::string getTaskName() override { return "frame task"; }
    E_SyncMode getSyncMode() override { return 0; }
    E_ExecutionMode getExecutionMode() override { return 0; }
    bool retrying() const { return mShouldRetry; }
    int retries() const { return mRetryCount; }
};

// Keeps each reported end in order of arrival. The entries are added and counted under the lock
// because an end may be reported from a thread other than the test's; the tests read ends directly
// only after count() has shown the entry.
class RecordingCallback : public SyncCallback {
public:
    void terminated(E_GenericRC rc, std::string message) override {
        std::lock_guard<std::mutex> lock(mLock);
        ends.emplace_back(rc, message);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mLock);
        return ends.size();
    }
    std::vector<std::pair<E_GenericRC, std::string>> ends;

private:
    std::mutex mLock;
};

// Drops the data and adds up the lengths only. A test can also set mCounter directly to pretend
// that bytes have gone out.
class CountingOutput : public OutputStream {
public:
    void write(char*, int length) override { mCounter += length; }
    void close() override {}
    long long getCounter() override { return mCounter; }
    long long mCounter = 0;
};

class CloudTaskFrontEndTest : public SyncModuleFixture {
protected:
    // The base fixture has to be set up first; makeModule() then provides the module that the
    // tests pass to their tasks.
    void SetUp() override {
        SyncModuleFixture::SetUp();
        makeModule();
    }
    long long field(DataSet result, const char* name) { return result.get(name).int64Value(); }
    // Loops until the condition holds; false after a generous bound.
    bool loopUntil(const std::function<bool()>& done) {
        // Each poll runs the main loop before it looks at the condition. Ends are delivered from
        // that loop, so waiting without running it could last until the bound.
        return agenttest::eventually([&] {
            loop();
            return done();
        });
    }
};

TEST_F(CloudTaskFrontEndTest, BeforeTheTotalsTheTransferFiguresAreZero) {
    FrameTask task(&manager(), module.get());
    SyncTaskData& data = task.taskData();
    // Half of the changed size is already transferred, yet mUpdatedTotal is not set, so the query
    // has to report 0 percent and not 50.
    data.mChangedSize = 1000;
    data.mTransferredSize = 500;
    data.mTransferredFiles = 2;
    data.mActualTransferredSize = 600;
    data.mTotalFiles = 4;
    // Ten seconds have passed, so the zero speed and throughput below cannot be put down to a task
    // that has only just started.
    data.setStartTime(tDateTime(clock.wall() - 10));
    // The -1 start value shows that the query really writes the percentage.
    int percent = -1;
    E_TaskRunningStatus status = -1;
    std::string text;
    DataSet result;
    task.queryBgTask(1, percent, status, text, result);
    EXPECT_EQ(0, percent);
    EXPECT_STREQ("SyncTaskProgress", result.getClass());
    for (const char* name : {"actualtransferredSize", "transferredFiles", "transferredSize", "speed",
                             "effectiveThroughput"})
        EXPECT_EQ(0, field(result, name)) << name;
    // The totals themselves are not held back: they are reported as they stand in the record.
    EXPECT_EQ(4, field(result, "totalFiles"));
    EXPECT_EQ(1000, field(result, "changedSize"));
    EXPECT_STREQ("preparing", result.get("internalStatus").value()) << "a fresh record's phase";
}

TEST_F(CloudTaskFrontEndTest, SpeedAndThroughputAfterTenSeconds) {
    FrameTask task(&manager(), module.get());
    CountingOutput out;
    // The handler starts while the counter is 0. The 6000 bytes set next, spread over six seconds,
    // make 1000 bytes per second.
    module->getSpeedHandler().start(nullptr, &out);
    out.mCounter = 6000;
    pass(6);
    SyncTaskData& data = task.taskData();
    data.mUpdatedTotal = true;
    data.mChangedSize = 256000;
    data.mTransferredSize = 64000;
    data.setStartTime(tDateTime(clock.wall() - 10));
    int percent = 0;
    E_TaskRunningStatus status = 0;
    std::string text;
    DataSet result;
    task.queryBgTask(1, percent, status, text, result);
    // The handler was given the address of the local out, so it is stopped before the test leaves.
    module->getSpeedHandler().stop();
    // 64000 of 256000 bytes is a quarter.
    EXPECT_EQ(25, percent);
    // Integer arithmetic: 1000 * 8 / 1024 gives 7, with the fraction cut off.
    EXPECT_EQ(1000 * 8 / 1024, field(result, "speed"));
    // Dividing by 128 equals multiplying by 8 and dividing by 1024: 64000 / 128 is 500, and over
    // ten seconds that gives 50.
    EXPECT_EQ(64000 / 128 / 10, field(result, "effectiveThroughput"));

    // Only the start time changes. The transferred bytes stay, so the throughput falls from 50 to
    // 0 because no time has elapsed. setResult() writes into the same data set and must replace
    // the earlier figures.
    data.setStartTime(tDateTime(clock.wall()));
    task.setResult(result);
    EXPECT_EQ(0, field(result, "speed")) << "no speed in the first second";
    EXPECT_EQ(0, field(result, "effectiveThroughput"));
}

TEST_F(CloudTaskFrontEndTest, FourTransientEndsAreRetriedThreeTimes) {
    FrameTask task(&manager(), module.get());
    // End code 2 asks for a retry and raises the count to 1, 2 and 3. The fourth such end clears
    // the flag and puts the count back to 0, so a later failure starts a new series.
    const bool expected[] = {true, true, true, false};
    const int counts[] = {1, 2, 3, 0};
    for (int i = 0; i < 4; ++i) {
        task.beforeEnd(2);
        EXPECT_EQ(expected[i], task.retrying()) << i;
        EXPECT_EQ(counts[i], task.retries()) << i;
        // The status reads completed after every end, also when a retry is due.
        EXPECT_EQ(TASK_STATUS_COMPLETED, task.taskData().mRunningStatus);
    }
    // The loop leaves the count at 0, so one more failed end comes first to give the success
    // something to clear.
    task.beforeEnd(2);
    task.beforeEnd(0);
    EXPECT_FALSE(task.retrying()) << "a success starts the count again";
    EXPECT_EQ(0, task.retries());
}

TEST_F(CloudTaskFrontEndTest, ADedicatedBackupEndsThroughItsCallersCallback) {
    RecordingCallback caller;
    DedicatedBackupTask* task = manager().getDedicatedBackupTask();
    task->triggerRun(&caller, "/share", "share", true, false);
    // triggerRun() does not wait for the backup, so the test polls until the module has been asked
    // to run.
    ASSERT_TRUE(loopUntil([&] { return module->runCount() == 1; }));
    EXPECT_TRUE(manager().isBackupRunning());
    // The test plays the module's part and reports the end; until then the backup slot stays
    // taken.
    module->lastRun()->terminated(0, "done");
    ASSERT_TRUE(loopUntil([&] { return caller.count() == 1; }));
    EXPECT_EQ(0, caller.ends[0].first);
    // There is no further wait here: the slot must be free again once the caller's end has been
    // seen.
    EXPECT_FALSE(manager().isBackupRunning());
}

TEST_F(CloudTaskFrontEndTest, ADedicatedBackupWhileTheSlotIsHeldIsRefused) {
    // The test takes the slot itself, so the dedicated backup finds it occupied.
    ASSERT_TRUE(manager().askToRun());
    RecordingCallback caller;
    manager().getDedicatedBackupTask()->triggerRun(&caller, "", "", true, false);
    ASSERT_TRUE(loopUntil([&] { return caller.count() == 1; }));
    // A refusal reaches the caller as an ordinary end with code 1 and a message, so a caller
    // waiting for its callback is not left hanging.
    EXPECT_EQ(1, caller.ends[0].first);
    EXPECT_EQ("dedicated backup task is already running", caller.ends[0].second);
    EXPECT_TRUE(manager().isBackupRunning()) << "the holder keeps its slot";
    // The refusal comes before the module is involved, so no run may have been recorded.
    EXPECT_TRUE((module->runCount() == 0));
}

TEST_F(CloudTaskFrontEndTest, ARestoreNamesItsSnapshotAndEndsOnTheMainLoop) {
    RecordingCallback caller;
    DedicatedRestoreTask task(module.get(), &caller,
                              RestoreRequest{"1700000000000", DataSet(DataSet::OBJ, "DirEntry"), 0, "/", "", false,
                                             "", ""});
    int percent = -1;
    E_TaskRunningStatus status = -1;
    std::string text;
    DataSet result;
    // The query is made before startTask(), so the text with the snapshot's name must be available
    // from the request alone.
    task.queryBgTask(1, percent, status, text, result);
    EXPECT_EQ("Restore snapshot: 1700000000000", text);
    EXPECT_EQ(0, percent) << "nothing changed yet";
    task.startTask();
    EXPECT_EQ(0u, caller.count()) << "the end waits for the main loop";
    // A single pass of the loop has to deliver the end; the assertion after it does not poll.
    loop();
    ASSERT_EQ(1u, caller.count());
    EXPECT_EQ(2, caller.ends[0].first);
    EXPECT_EQ(TASK_STATUS_COMPLETED, task.taskData().mRunningStatus);
}

}  // namespace
