#pragma once
// An on-demand cloud backup: triggerRun starts the run on a thread of its own
// and returns; the run's end is passed on to the caller's SyncCallback (on
// the main loop, where the frame ends runs). The backup task control owns one for its
// whole life. The destructor waits for a run start still under way.
#include "libcloudBackup/backupSets/CloudBackupTask.h"

#include <memory>
#include <string>
#include <thread>

class SyncTaskProgCallback;

class DedicatedBackupTask : public CloudBackupTask {
public:
    DedicatedBackupTask(BackupRunSlot* slot, BackupModuleServices* module);
    ~DedicatedBackupTask() override;

    // callback is borrowed until its terminated has been called.
    void triggerRun(SyncCallback* callback, const std::string& sharePath, const std::string& shareName,
                    bool firstFlag, bool secondFlag);
    void initialize() { mTaskData.initialize(); }

    void StopTask() override;
    void doRun() override;
    void doEnd(E_GenericRC rc, std::string message) override;
    std::string getTaskName() override { return "dedicated backup task"; }
    E_SyncMode getSyncMode() override { return 0; }
    E_ExecutionMode getExecutionMode() override { return mExecutionMode; }

private:
    SyncCallback* mCallerCallback = nullptr;
    std::unique_ptr<SyncTaskProgCallback> mProgCallback;
    E_ExecutionMode mExecutionMode = 0;
    std::string mSharePath;
    std::string mShareName;
    bool mFirstFlag = true;
    bool mSecondFlag = false;
    std::thread mRunThread;
};
