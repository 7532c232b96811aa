#pragma once
// The restore of the "restorestart" command: queued by the manager, listed
// as the background task "Restore" from the moment it is queued, published
// at "/status/sync/restoreTaskId" while it runs, and recorded in the restore
// history and the event log when it ends.
//
// Threads: constructed, started, ended (the frame posts the end) and deleted
// on the main loop. The manager and the module outlive it.
#include "libcloudBackup/backupSets/CloudRestoreTask.h"

class SyncManager;
class SyncModule;

class RestoreTask : public CloudRestoreTask {
public:
    RestoreTask(SyncManager* manager, SyncModule* module, RestoreRequest request);
    ~RestoreTask() override;

    void beforeStartTask() override;
    void beforeEndTask(E_GenericRC rc, std::string message) override;

private:
    void publishTaskId(DataSet id);

    SyncManager* mManager;
};
