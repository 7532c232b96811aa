#pragma once
// The scheduled cloud backup: a Task of the task scheduler and a
// CloudBackupTask. Each run hands the module a fresh progress record; the
// end of a run goes into the history and the event log, ends the
// scheduler's run and schedules a retry of a transient failure. Pause and
// resume go through the "isDisabled" backup setting.
//
// Owned by the SyncManager, registered with the keep flag. Threads: every
// operation runs on the main loop (the frame posts run ends there).
#include "libcloudBackup/backupSets/CloudBackupTask.h"
#include "libmodules/Task.h"

#include <memory>
#include <string>

class DB;
class SyncManager;
class SyncModule;
class SyncTaskProgCallback;

class BackupTask : public Task, public CloudBackupTask {
public:
    BackupTask(SyncManager* manager, SyncModule* module);
    ~BackupTask() override;

    void RunTask() override { CloudBackupTask::RunTask(); }
    void TermTask() override;
    void StopTask() override;
    bool validateBackup(DataSet figures, std::string& error) override;
    bool beforeRun() override;
    void doRun() override;
    void doEnd(E_GenericRC rc, std::string message) override;
    std::string getTaskName() override { return "backup task"; }
    E_SyncMode getSyncMode() override { return 0; }
    E_ExecutionMode getExecutionMode() override { return mExecutionMode; }

    void ManualRunTask();
    // A failed commit passes on as an Exception; the task stays disabled.
    void PauseTask();
    void ResumeTask();

private:
    void setDisabled(bool disabled);
    void setStatus(eRSSyncStatus status, const char* text, const char* error, bool force);

    DB* mDB;
    bool mPausedWhileRunning = false;
    E_ExecutionMode mExecutionMode = 0;
    SyncManager* mManager;
    SyncModule* mSyncModule;
    std::unique_ptr<SyncTaskProgCallback> mProgCallback;
};
