// The backup thread manager with scripted thread bodies: which end becomes
// the run's result, the repeated stop request, and the wait for the portal
// after a lost connection (on the fake clock and the link's news).
#include "common/UptimeWait.h"
#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/ManagementStatus.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"
#include "libcloudBackup/backupSets/BackupThreadManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingProgress : public SyncProgCallback {
public:
    void setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error, int& rc,
                       E_BgTaskInternalStatus internal, bool) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mStatus = status;
        mText = text;
        mError = error;
        mRC = rc;
        mInternal = internal;
        mTexts.push_back(text);
        ++mStatusRecords;
    }
    eRSSyncStatus getSyncStatus() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStatus;
    }
    std::string getMsg() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mError;
    }
    eRSSyncStatus mStatus = RS_SYNC_OK;
    std::string mText, mError;
    // Every text the run showed, in order.
    std::vector<std::string> mTexts;
    int mRC = 0;
    int mInternal = 0;
    int mStatusRecords = 0;
    std::mutex mMutex;
};

class Portal : public ManagementStatus {
public:
    bool isConnected() override {
        ++mLooks;
        return mUp;
    }
    void comeBack() {
        mUp = true;
        linkChanged();
    }
    std::atomic<bool> mUp{false};
    // How often the run asked for the link.
    std::atomic<int> mLooks{0};
};

class BackupThreadManagerTest : public ::testing::Test {
protected:
    BackupThreadManagerTest()
        : mCloudFS(nullptr, 100, nullptr, &mFactory, 10),
          mFileSync(&mCloudFS, &mFactory, 1024, nullptr, false),
          mManager(&mCloudFS, &mFileSync, nullptr, &mProgress, "snap-1", &mPortal, nullptr) {}
    ~BackupThreadManagerTest() override {
        if (mDuringTheWait.joinable()) mDuringTheWait.join();
    }

    // Once the run waits for the portal (it has looked at the link and its
    // pause has begun), act on another thread.
    void duringTheWait(std::function<void()> act) {
        mDuringTheWait = std::thread([this, act] {
            ASSERT_TRUE(waitingForThePortal());
            act();
        });
    }
    bool waitingForThePortal() {
        return agenttest::eventually([this] { return mPortal.mLooks > 0 && rs_uptime_waiters() == 1; });
    }
    void cancel() {
        int rc = 3;
        mProgress.setSyncStatus(RS_SYNC_CANCELLED, "stop backup", "Canceled by user", rc, 15, true);
        // As the run's callback does on a stop.
        mManager.stopAllThreads();
    }

    // A scan that runs until the manager ends it, then reports status.
    std::function<void(DataSet)> scanUntilInterrupted(int status, const std::string& text) {
        return [this, status, text](DataSet) {
            ++mScanStarts;
            EXPECT_TRUE(agenttest::eventually([this] { return mManager.isInterrupted(); }));
            mManager.setThreadFinished(status, text, false);
        };
    }
    std::function<void()> finishes(int status, const std::string& text = "") {
        return [this, status, text] { mManager.setThreadFinished(status, text, false); };
    }
    void run(BackupThreadManager::ThreadBodies bodies) {
        mManager.setThreadBodies(std::move(bodies));
        mManager.startThreads(DataSet::NullDataSet);
        mManager.waitForThreads();
    }

    FakeClock mClock;
    ModuleEncryptFactory mFactory;
    CloudFS mCloudFS;
    FileSync mFileSync;
    RecordingProgress mProgress;
    Portal mPortal;
    BackupThreadManager mManager;
    std::atomic<int> mScanStarts{0};
    std::thread mDuringTheWait;
};

TEST_F(BackupThreadManagerTest, TheFirstFailureIsTheRunsResultAndTheStopIsRepeatedUntilAllEnded) {
    std::atomic<bool> uploadReported{false};
    run({scanUntilInterrupted(0, ""),
         [&] {
             mManager.setThreadFinished(RS_SYNC_FAILED, "upload refused", true);
             uploadReported = true;
         },
         [&] {
             // Ends only after the stop request came twice; the repeat comes
             // when its interval has passed on the uptime clock, not before.
             EXPECT_TRUE(agenttest::eventually([&] { return uploadReported.load(); }));
             EXPECT_TRUE(agenttest::eventually([&] { return mFileSync.isStopped(); }));
             mFileSync.initThreads();
             EXPECT_TRUE(agenttest::eventually([] { return rs_uptime_waiters() == 1; }));
             mClock.advance(BackupThreadManager::kStopRepeatSeconds - 1);
             EXPECT_TRUE(FakeClock::seenByPauses(1));
             EXPECT_FALSE(mFileSync.isStopped()) << "repeated early";
             mClock.advance(1);
             EXPECT_TRUE(agenttest::eventually([&] { return mFileSync.isStopped(); }));
             mManager.setThreadFinished(RS_SYNC_FAILED, "sender failed later", false);
         },
         finishes(0)});

    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
    EXPECT_EQ(mManager.getErrorText(), "upload refused");
    EXPECT_EQ(mProgress.mText, "Backup failure");
    EXPECT_EQ(mProgress.mError, "upload refused");
    EXPECT_EQ(mProgress.mRC, 1);  // the portal's refusal
    EXPECT_EQ(mProgress.mInternal, 15);
    EXPECT_EQ(mProgress.mStatusRecords, 1);
    EXPECT_EQ(mPortal.mLooks, 0);
}

// The run resumes when the link's news says it is back, however early in
// the wait; news that leaves it down keeps the run waiting.
TEST_F(BackupThreadManagerTest, ALostConnectionIsWaitedOutAndTheWorkersResumeWithoutANewScan) {
    const int64_t start = mClock.uptimeMs();
    duringTheWait([&] {
        mClock.advance(100);
        ASSERT_TRUE(FakeClock::seenByPauses(1));
        mPortal.wakeWaiters();
        ASSERT_TRUE(agenttest::eventually([&] { return mPortal.mLooks == 2; }));
        ASSERT_TRUE(FakeClock::seenByPauses(1)) << "resumed on news that left the link down";
        mPortal.comeBack();
    });
    std::atomic<int> uploads{0};
    run({scanUntilInterrupted(0, ""),
         [&] {
             mManager.incrementFailedFiles();
             if (++uploads == 1)
                 mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Failed uploading file");
             else
                 mManager.setThreadFinished(RS_SYNC_OK, "", false);
         },
         finishes(0), finishes(0)});

    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(mScanStarts, 1);
    EXPECT_EQ(mPortal.mLooks, 3);
    EXPECT_EQ(mClock.uptimeMs() - start, 100000);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_OK);
    EXPECT_EQ(mManager.getErrorText(), "");
    // The loss's failure record was taken back; the counters keep counting.
    EXPECT_EQ(mProgress.mStatus, RS_SYNC_OK);
    EXPECT_EQ(mProgress.mError, "");
    EXPECT_EQ(mManager.getFailedFiles(), 2u);
    // A person watching saw the run wait, never fail.
    EXPECT_EQ(mProgress.mTexts, (std::vector<std::string>{"Waiting for the portal connection", "Backing up files"}));
}

TEST_F(BackupThreadManagerTest, APortalAwayForGoodEndsTheRunAfterTheWaitsSpan) {
    std::atomic<bool> returned{false};
    duringTheWait([&] {
        mClock.advance(BackupThreadManager::kReconnectWaitSeconds - 1);
        ASSERT_TRUE(FakeClock::seenByPauses(1));
        EXPECT_FALSE(returned) << "gave up early";
        mClock.advance(1);
    });
    std::atomic<int> uploads{0};
    run({scanUntilInterrupted(0, ""),
         [&] {
             ++uploads;
             mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Failed uploading file");
         },
         finishes(0), finishes(0)});

    returned = true;
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
    EXPECT_EQ(mManager.getErrorText(), "Failed uploading file");
    EXPECT_EQ(mProgress.mRC, 2);
    // What ends the run is its result; meanwhile it waited.
    EXPECT_EQ(mProgress.mTexts, std::vector<std::string>{"Waiting for the portal connection"});
}

// The stop ends the wait at once, with the clock standing still.
TEST_F(BackupThreadManagerTest, ACancelDuringTheWaitEndsItWithoutRestart) {
    const int64_t start = mClock.uptimeMs();
    duringTheWait([&] { cancel(); });
    std::atomic<int> uploads{0};
    run({scanUntilInterrupted(0, ""),
         [&] {
             ++uploads;
             mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Failed uploading file");
         },
         finishes(0), finishes(0)});

    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(mClock.uptimeMs(), start);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
}

TEST_F(BackupThreadManagerTest, AUsersCancelBecomesTheResultAndStopsTheScan) {
    std::atomic<bool> scanStopped{false};
    std::atomic<bool> scanLooked{false};
    run({[&](DataSet) {
             EXPECT_TRUE(agenttest::eventually([&] { return mManager.shouldStopScan(); }));
             scanStopped = !mManager.isInterrupted();
             scanLooked = true;
             mManager.setThreadFinished(RS_SYNC_CANCELLED, "", false);
         },
         [&] {
             int rc = 3;
             mProgress.setSyncStatus(RS_SYNC_CANCELLED, "stop backup", "Canceled by user", rc, 15, true);
             // The run's end interrupts the scan too: stay until the scan has
             // seen the cancel itself.
             EXPECT_TRUE(agenttest::eventually([&] { return scanLooked.load(); }));
             mManager.setThreadFinished(RS_SYNC_CANCELLED, "", false);
         },
         finishes(0), finishes(0)});

    EXPECT_TRUE(scanStopped);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_CANCELLED);
    EXPECT_EQ(mManager.getErrorText(), "Canceled by user");
    EXPECT_EQ(mProgress.mStatusRecords, 1);
}

// A connection loss after another failure must not resume the run: the
// resume would forget the failure and the run would go on without its scan.
TEST_F(BackupThreadManagerTest, ALossAfterAScanFailureEndsTheRunWithTheScansFailure) {
    mPortal.mUp = true;
    std::atomic<bool> scanFailed{false};
    run({[&](DataSet) {
             mManager.setThreadFinished(RS_SYNC_FAILED, "scan failed", false);
             scanFailed = true;
         },
         [&] {
             EXPECT_TRUE(agenttest::eventually([&] { return scanFailed.load(); }));
             mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Failed uploading file");
         },
         finishes(0), finishes(0)});

    EXPECT_EQ(mPortal.mLooks, 0);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
    EXPECT_EQ(mManager.getErrorText(), "scan failed");
}

TEST_F(BackupThreadManagerTest, AScanThatFailsWhileThePortalIsAwayIsNotForgottenByTheResume) {
    std::atomic<bool> lost{false};
    std::atomic<bool> scanFailed{false};
    duringTheWait([&] {
        ASSERT_TRUE(agenttest::eventually([&] { return scanFailed.load(); }));
        mPortal.comeBack();
    });
    run({[&](DataSet) {
             EXPECT_TRUE(agenttest::eventually([&] { return lost.load(); }));
             mManager.setThreadFinished(RS_SYNC_FAILED, "scan failed", false);
             scanFailed = true;
         },
         [&] {
             mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Failed uploading file");
             lost = true;
         },
         finishes(0), finishes(0)});

    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
    EXPECT_EQ(mManager.getErrorText(), "scan failed");
}

// A file the transfer still lists when every worker ended well was sent
// but never confirmed by the portal: the run is no success, and the next
// run sends the file again.
TEST_F(BackupThreadManagerTest, AFileThePortalNeverConfirmedFailsTheRun) {
    run({scanUntilInterrupted(0, ""),
         [&] {
             mFileSync.addToUploadList("Docs/a.txt");
             mManager.setThreadFinished(RS_SYNC_OK, "", false);
         },
         finishes(0), finishes(0)});

    EXPECT_EQ(mManager.getStatus(), RS_SYNC_FAILED);
    EXPECT_EQ(mManager.getErrorText(), "Files sent that the portal did not confirm: 1");
    EXPECT_EQ(mProgress.mRC, 2);
}

// A worker may still stop its stage after its report (the transfer's
// threads do): the manager joins it before it waits for the portal, starts
// the workers again or returns, so that no worker outlives the run or
// stops a stage that was started again. Each worker's tail watches, for a
// while, for the manager moving on without it.
TEST_F(BackupThreadManagerTest, EveryWorkerIsJoinedBeforeTheManagerMovesOn) {
    mPortal.mUp = true;
    std::atomic<bool> runReturned{false};
    std::atomic<int> sends{0};
    std::atomic<int> tailsOvertaken{0};
    auto watchFor = [&](const std::function<bool()>& movedOn) {
        if (agenttest::eventually(movedOn, 2000)) ++tailsOvertaken;
    };
    mManager.setThreadBodies({scanUntilInterrupted(0, ""), finishes(0),
                              [&] {
                                  if (++sends == 1) {
                                      mManager.setThreadFinishedWithRetry(RS_SYNC_FAILED, "Disconnected from portal");
                                      watchFor([&] { return mPortal.mLooks > 0; });
                                  } else {
                                      mManager.setThreadFinished(RS_SYNC_OK, "", false);
                                      watchFor([&] { return runReturned.load(); });
                                  }
                              },
                              finishes(0)});
    mManager.startThreads(DataSet::NullDataSet);
    mManager.waitForThreads();
    runReturned = true;

    EXPECT_EQ(sends, 2);
    EXPECT_EQ(mPortal.mLooks, 1);
    EXPECT_EQ(tailsOvertaken, 0);
    EXPECT_EQ(mManager.getStatus(), RS_SYNC_OK);
}

}  // namespace
