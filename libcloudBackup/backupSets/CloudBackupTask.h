#pragma once
// The frame every cloud backup run goes through: claim the module's one-run
// slot (BackupRunSlot), wait up to six times 60 seconds for the portal,
// hand the run to the subclass (doRun), and end it (beforeEnd, doEnd,
// AfterEnd) when the module reports it through SyncCallback::terminated.
// It answers the background-task registry with the run's progress.
//
// Threads: RunTask runs on the main loop (scheduler, portal-wait timer) or on
// a dedicated task's own thread; the portal-wait timer is armed through the
// main loop either way. terminated may come from any thread: the end is
// posted to the main loop, which runs the end steps in order, so the
// scheduler and the module's flags are touched only there. The slot and the
// module are borrowed and outlive the task.
#include "libagent/BgTasker.h"
#include "libagent/GenericCommand.h"
#include "libagent/Timer.h"
#include "libcloudBackup/backupSets/RunEndQueue.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/runProgress/SyncTaskData.h"

#include <atomic>
#include <string>

class BackupModuleServices;
class BackupRunSlot;

using E_SyncMode = int;
using E_ExecutionMode = int;

class CloudBackupTask : public BgTasker, public SyncCallback {
public:
    static constexpr int kPortalWaitSeconds = 60;
    static constexpr int kMaxPortalWaits = 6;

    CloudBackupTask(BackupRunSlot* slot, BackupModuleServices* module);
    ~CloudBackupTask() override;

    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    virtual void RunTask();
    virtual void StopTask() = 0;
    virtual bool validateBackup(DataSet settings, std::string& error);
    // False: a portal wait is armed.
    virtual bool beforeRun();
    virtual void doRun() = 0;
    virtual void afterRun() {}
    virtual void beforeEnd(E_GenericRC rc);
    virtual void doEnd(E_GenericRC rc, std::string message) = 0;
    virtual void AfterEnd();
    virtual std::string getTaskName() = 0;
    virtual E_SyncMode getSyncMode() = 0;
    virtual E_ExecutionMode getExecutionMode() = 0;

    void terminated(E_GenericRC rc, std::string message) override;
    bool validateTask(DataSet settings, std::string& error) override;

    // A "SyncTaskProgress" object of the run's counters, texts, speed and
    // throughput.
    void setResult(DataSet& result);

    SyncTaskData& taskData() { return mTaskData; }

protected:
    BackupRunSlot* mRunSlot;
    BackupModuleServices* mModule;
    SyncTaskData mTaskData;
    std::atomic<bool> mShouldRetry{false};
    std::atomic<int> mRetryCount{0};

private:
    class ArmPortalWait : public GenericCommand {
    public:
        explicit ArmPortalWait(CloudBackupTask& task) : mTask(task) {}
        void operator()() override { mTask.mPortalWaitTimer.set(kPortalWaitSeconds); }

    private:
        CloudBackupTask& mTask;
    };

    void endRun(E_GenericRC rc, const std::string& message);

    Timer<CloudBackupTask> mPortalWaitTimer;
    std::atomic<int> mPortalWaitCount{0};
    // The slot is given back only by the run that took it: a refused run
    // must not free the slot of the run that holds it.
    std::atomic<bool> mHoldsSlot{false};
    RunEndQueue mEnds;
    ArmPortalWait mArmPortalWait;
};
