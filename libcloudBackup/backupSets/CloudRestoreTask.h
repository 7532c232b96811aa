#pragma once
// The frame of a restore from a cloud snapshot: holds the request and the
// run's progress record, starts the module's restore, and ends the run when
// the module reports it through SyncCallback::terminated (posted to the main
// loop, where the restore queue lives). Answers the background-task registry
// with "Restore snapshot: " and the snapshot id.
//
// Threads: startTask and stopTask on the main loop; terminated from any
// thread. The module outlives the task.
#include "libagent/BgTasker.h"
#include "libcloudBackup/backupSets/RestoreRequest.h"
#include "libcloudBackup/backupSets/RunEndQueue.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/runProgress/SyncTaskData.h"

#include <memory>
#include <string>

class BackupModuleServices;
class DB;
class SyncTaskProgCallback;

class CloudRestoreTask : public BgTasker, public SyncCallback {
public:
    CloudRestoreTask(BackupModuleServices* module, RestoreRequest request);
    ~CloudRestoreTask() override;

    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    virtual void beforeStartTask() {}
    virtual void afterStartTask() {}
    virtual void beforeEndTask(E_GenericRC, std::string) {}
    virtual void afterEndTask(E_GenericRC, std::string) {}
    void terminated(E_GenericRC rc, std::string message) override;

    // A failure of the module's restore call passes on to the caller.
    void startTask();
    void stopTask();
    void endTask(E_GenericRC rc, std::string message);
    void setResult(DataSet& result);

    SyncTaskData& taskData() { return mTaskData; }
    const std::string& getSnapshot() const { return mRequest.snapshot; }

protected:
    DB* mDB;
    BackupModuleServices* mModule;
    SyncTaskData mTaskData;

private:
    RestoreRequest mRequest;
    std::unique_ptr<SyncTaskProgCallback> mProgCallback;
    RunEndQueue mEnds;
};
