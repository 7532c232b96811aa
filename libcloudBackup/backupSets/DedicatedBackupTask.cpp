/*
 * Runs a backup on request and passes its end back to the caller. triggerRun stores the request in
 * members and starts a thread, doRun hands them to the module with a new progress callback, and
 * doEnd drops that callback before it tells the caller. StopTask works through the same callback,
 * so it has no effect before doRun or after doEnd.
 */
#include "libcloudBackup/backupSets/DedicatedBackupTask.h"

#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupModuleServices.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libmodules/LogEnums.h"

DedicatedBackupTask::DedicatedBackupTask(BackupRunSlot* slot, BackupModuleServices* module)
    : CloudBackupTask(slot, module) {}

DedicatedBackupTask::~DedicatedBackupTask() {
    if (mRunThread.joinable()) mRunThread.join();
}

void DedicatedBackupTask::triggerRun(SyncCallback* callback, const std::string& sharePath,
                                     const std::string& shareName, bool firstFlag, bool secondFlag) {
    // The earlier thread must be over before the members it reads are overwritten; besides,
    // assigning to a std::thread that is still joinable terminates the process.
    if (mRunThread.joinable()) mRunThread.join();
    mCallerCallback = callback;
    mSharePath = sharePath;
    mShareName = shareName;
    mFirstFlag = firstFlag;
    mSecondFlag = secondFlag;
    mRunThread = std::thread([this] { RunTask(); });
}

void DedicatedBackupTask::doRun() {
    mExecutionMode = 0;
    KOLPConnector* connector = mModule->getBackupKOLPConnector();
    // Without a connector the run still gets a progress callback, only with no dispatcher.
    mProgCallback = std::make_unique<SyncTaskProgCallback>(mModule, mModule->getDB(), &mTaskData,
                                                           connector ? connector->getSyncDispatcher() : nullptr,
                                                           nullptr, false);
    mModule->backup(this, mProgCallback.get(), mFirstFlag, mSecondFlag, mSharePath, mShareName);
}

void DedicatedBackupTask::doEnd(E_GenericRC rc, std::string message) {
    mProgCallback.reset();
    if (mCallerCallback) mCallerCallback->terminated(rc, message);
}

void DedicatedBackupTask::StopTask() {
    if (!mProgCallback) return;
    int rc = RC_WARNINGS;
    mProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", rc, RUN_PHASE_STOPPING,
                                 false);
}
