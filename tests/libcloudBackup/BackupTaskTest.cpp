// The scheduled backup task: pause and resume through the settings, the
// stop and term requests, the portal's figures against the run's, how a
// run ends in the scheduler, and the waits for a portal that is not ready.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"

using namespace syncmoduletest;

namespace {

// Drives one backup task through the manager's commands and the task's own calls, with runs that
// the tests start and end themselves. SetUp makes the module and configures it before it selects
// task 0 and fetches the pointer the tests read. A test opens a run with startManually, moves time
// with pass and ends the run with endRun and a result code. The outcome is then read from the
// module's run count, the task's data and the scheduler's status. Tests that loop over cases clear
// the runs, so that each case counts its own.
class BackupTaskTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        makeModule();
        configure(600);
        manager().setTask(0);
        task = manager().getBackupTask();
        ASSERT_NE(nullptr, task);
    }
    void command(const char* name) { manager().execute("SyncTaskStatus", name, "/status/sync", nullptr, nullptr); }
    bool disabledSetting() { return read("/config/cloudbackup/isDisabled").boolValue(); }

    BackupTask* task = nullptr;
};

TEST_F(BackupTaskTest, PausingAndResumingAnIdleTaskOnlySwitchesIt) {
    command("pause");
    EXPECT_FALSE(task->mEnabled);
    EXPECT_TRUE(disabledSetting());
    command("resume");
    EXPECT_TRUE(task->mEnabled);
    EXPECT_FALSE(disabledSetting());
    // With no run suspended by the pause, the resume has nothing to restart, so even a long span
    // brings no run.
    pass(3600);
    EXPECT_TRUE((module->runCount() == 0));
}

TEST_F(BackupTaskTest, ResumeRestartsARunThePauseSuspended) {
    const struct {
        const char* name;
        bool cancelFirst;  // the run took a final status before the pause
        size_t runsAfterResume;
    } cases[] = {{"pause taken", false, 2}, {"pause refused", true, 1}};
    for (const auto& c : cases) {
        module->clearRuns();
        startManually();
        ASSERT_EQ(1u, module->runCount()) << c.name;
        if (c.cancelFirst) command("cancel");
        command("pause");
        // A cancel is final: the later pause must not overwrite it, or the resume would restart a
        // run the user had ended.
        EXPECT_EQ(c.cancelFirst ? RS_SYNC_CANCELLED : RS_SYNC_PAUSED, module->lastProgress()->getSyncStatus()) << c.name;
        // The run ends between pause and resume, so resuming has to start a new one: the count
        // goes from 1 to 2 after a pause that was taken and stays at 1 after a cancel.
        endRun(3, "Suspended by user");
        command("resume");
        pass(1);
        EXPECT_EQ(c.runsAfterResume, module->runCount()) << c.name;
        if (module->runCount() == 2) {
            EXPECT_EQ(1, task->getExecutionMode()) << "a resumed run counts as the user's";
            endRun(0);
        }
    }
}

TEST_F(BackupTaskTest, StopAndTermTellTheRunWhy) {
    const struct {
        void (BackupTask::*request)();
        eRSSyncStatus status;
        const char* progress;
        const char* error;
    } cases[] = {
        {&BackupTask::StopTask, RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user"},
        {&BackupTask::TermTask, RS_SYNC_TIMED_OUT, "Terminating backup on schedule",
         "Temporarily stopped by user defined schedule"},
    };
    for (const auto& c : cases) {
        (task->*c.request)();
        EXPECT_TRUE((module->runCount() == 0)) << "an idle task has no run to stop";
        startManually();
        int rc = 3;
        // Records a failure first, to show that the request replaces its status and error text,
        // while code 3 and internal status 15 read the same afterwards.
        module->lastProgress()->setSyncStatus(RS_SYNC_FAILED, "", "earlier failure", rc, 15, false);
        (task->*c.request)();
        EXPECT_EQ(c.status, module->lastProgress()->getSyncStatus());
        EXPECT_EQ(c.progress, task->taskData().getProgString());
        EXPECT_EQ(c.error, task->taskData().getErrString());
        EXPECT_EQ(3, task->taskData().mResultCode);
        EXPECT_EQ(15, task->taskData().mInternalStatus);
        endRun(3);
        module->clearRuns();
    }
}

TEST_F(BackupTaskTest, ThePortalsFiguresMustMatchTheRuns) {
    task->taskData().mTotalFiles = 3;
    task->taskData().mTotalSize = 300;
    // A marker text: without any figures from the portal the check fails but leaves the caller's
    // error alone.
    std::string error = "untouched";
    EXPECT_FALSE(task->validateTask(DataSet::NullDataSet, error));
    EXPECT_EQ("untouched", error);
    DataSet figures(DataSet::OBJ, "BackupHistory");
    figures.setAttribute("totalFiles", DataSet(3LL));
    // The missing totalSize counts as 0, so 300 against 0 fails although both sides have 3 files.
    EXPECT_FALSE(task->validateTask(figures, error));
    EXPECT_EQ("Count/Size mismatch between local (files: 3 size: 300) and cloud (files: 3 size: 0)", error);
    figures.setAttribute("totalSize", DataSet(300LL));
    EXPECT_TRUE(task->validateTask(figures, error));
}

TEST_F(BackupTaskTest, WarningsEndAsCompletedAndOtherFailuresAsFailed) {
    const struct {
        E_GenericRC rc;
        const char* status;
    } cases[] = {{0, "completed"}, {3, "completed"}, {1, "failed"}, {2, "failed"}, {4, "failed"}};
    // Code 3 counts as completed just like 0, while its neighbours 2 and 4 fail, so the outcome
    // does not follow the size of the code.
    for (const auto& c : cases) {
        startManually();
        endRun(c.rc);
        EXPECT_EQ(c.status, scheduledStatus()) << c.rc;
        EXPECT_FALSE(task->mRunning);
        EXPECT_FALSE(manager().isBackupRunning()) << c.rc;
        EXPECT_EQ(0, task->getExecutionMode());
        module->clearRuns();
    }
}

TEST_F(BackupTaskTest, APortalThatIsNotReadyIsWaitedForSixTimes) {
    module->portalReady = false;
    startManually();
    for (int wait = 1; wait <= 6; ++wait) {
        EXPECT_TRUE(manager().isBackupRunning()) << "the waiting run keeps the slot";
        // Marks the text so that a retry shows itself by overwriting it: still "stale" after 59,
        // replaced at 60.
        task->taskData().setProgString("stale");
        pass(59);
        EXPECT_EQ("stale", task->taskData().getProgString()) << wait;
        pass(1);
        // The sixth wait ends the run instead of retrying, after 6 x 60 = 360 in total, so
        // "Preparing" is not expected there.
        if (wait < 6) {
            EXPECT_EQ("Preparing", task->taskData().getProgString()) << "each retry starts afresh";
        }
    }
    EXPECT_TRUE((module->runCount() == 0));
    EXPECT_EQ("Portal is not ready", lastResult());
    EXPECT_FALSE(manager().isBackupRunning());
    EXPECT_EQ("failed", scheduledStatus());

    module->setDefaultHistory();
    startManually();
    EXPECT_EQ("Portal is not ready", lastResult()) << "the next run fails without waiting";

    module->portalReady = true;
    startManually();
    // The count of 1 also shows that the two failed starts never reached the module as runs.
    EXPECT_EQ(1u, module->runCount());
}

TEST_F(BackupTaskTest, APortalThatComesBackEndsTheWait) {
    module->portalReady = false;
    startManually();
    // The first retry still finds the portal away; its return is noticed at the next one, after
    // 120, and the run keeps the manual mode 1 it was started with.
    pass(60);
    module->portalReady = true;
    pass(60);
    ASSERT_EQ(1u, module->runCount());
    EXPECT_EQ(task->getExecutionMode(), 1);
}

TEST_F(BackupTaskTest, SeedingRefusesTheRun) {
    module->seeding = true;
    startManually();
    // Unlike a portal that is not ready, seeding is not waited for: the refusal is there without
    // time passing, and the slot is free again.
    EXPECT_EQ("Can't run backup while seeding is running", lastResult());
    EXPECT_FALSE(manager().isBackupRunning());
}

}  // namespace
