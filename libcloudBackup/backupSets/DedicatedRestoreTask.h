#pragma once
// A restore whose end goes on to a SyncCallback given by its caller (on the
// main loop, where restore ends are handled). The callback is borrowed and
// must outlive the task's end.
#include "libcloudBackup/backupSets/CloudRestoreTask.h"

class DedicatedRestoreTask : public CloudRestoreTask {
public:
    DedicatedRestoreTask(BackupModuleServices* module, SyncCallback* callback, RestoreRequest request)
        : CloudRestoreTask(module, std::move(request)), mCallerCallback(callback) {}

    void afterEndTask(E_GenericRC rc, std::string message) override { mCallerCallback->terminated(rc, message); }

private:
    SyncCallback* mCallerCallback;
};
