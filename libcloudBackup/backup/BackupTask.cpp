/*
 * Runs the cloud backup as a scheduled task and turns user and schedule requests into status
 * changes on the run in progress. beforeRun marks the run, doRun builds the progress callback over
 * mTaskData and passes it to the module's backup, and doEnd records the outcome, drops the
 * callback and settles the retry. Stop, terminate and pause reach a run only between those points,
 * as they need both mRunning and the callback. A pause that interrupted a run is remembered, so
 * that resume can start another.
 */
#include "libcloudBackup/backup/BackupTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libmodules/ITaskScheduler.h"
#include "libmodules/LogEnums.h"

BackupTask::BackupTask(SyncManager* manager, SyncModule* module)
    : CloudBackupTask(manager, module), mDB(module->getDB()), mManager(manager), mSyncModule(module) {}

BackupTask::~BackupTask() = default;

bool BackupTask::beforeRun() {
    mPausedWhileRunning = false;
    mRunning = true;
    return CloudBackupTask::beforeRun();
}

void BackupTask::doRun() {
    KOLPConnector* connector = mSyncModule->getBackupKOLPConnector();
    mProgCallback = std::make_unique<SyncTaskProgCallback>(
        mSyncModule, mDB, &mTaskData, connector ? connector->getSyncDispatcher() : nullptr, nullptr, false);
    DlogFunc(DLOG_DEBUG, "BackupTask: Start running\n");
    mSyncModule->backup(this, mProgCallback.get(), true, false, "", "");
}

void BackupTask::doEnd(E_GenericRC rc, std::string message) {
    // Comes before the resets below: the record needs this run's execution mode and the figures in
    // mTaskData.
    mManager->backupTaskEnded(rc, message, mTaskData.getStartTime(), mTaskData, getExecutionMode(), "");
    mProgCallback.reset();
    // Codes 0 and 3 end the scheduler's run as completed, any other code as failed.
    const E_TaskRunningStatus end = rc == 0 || rc == 3 ? TASK_STATUS_COMPLETED : TASK_STATUS_FAILED;
    DataSet result;
    setResult(result);
    mManager->getScheduler()->endTask(static_cast<Task*>(this), end, "Completed", result);
    mRunning = false;
    // A retry needs both flags, so a disabled task gets none.
    if (mShouldRetry && mEnabled) {
        mManager->retryTask(mRetryCount);
        mSyncModule->setShouldTriggerTask(true);
    } else {
        mSyncModule->setShouldTriggerTask(false);
    }
    mExecutionMode = 0;
}

void BackupTask::ManualRunTask() {
    mRetryCount = 0;
    mExecutionMode = 1;
    mManager->triggerTask();
}

// Both totals must match exactly: 10 local files of 2048 bytes against 10 cloud files of 1024
// bytes fill error and give false. Null figures also give false but leave error untouched.
bool BackupTask::validateBackup(DataSet figures, std::string& error) {
    if (figures == DataSet::NullDataSet) return false;
    long long files = 0, size = 0;
    figures.getOptionalInt64Val("totalFiles", files);
    figures.getOptionalInt64Val("totalSize", size);
    const int localFiles = mTaskData.mTotalFiles;
    const long long localSize = mTaskData.mTotalSize;
    if (files == localFiles && size == localSize) return true;
    char text[256];
    snprintf(text, sizeof text,
             "Count/Size mismatch between local (files: %d size: %lld) and cloud (files: %lld size: %lld)",
             localFiles, localSize, files, size);
    error = text;
    return false;
}

// Uses mProgCallback unchecked, so callers test it first.
void BackupTask::setStatus(eRSSyncStatus status, const char* text, const char* error, bool force) {
    int rc = RC_WARNINGS;
    mProgCallback->setSyncStatus(status, text, error, rc, RUN_PHASE_STOPPING, force);
}

void BackupTask::StopTask() {
    if (!mRunning || !mProgCallback) return;
    setStatus(RS_SYNC_CANCELLED, "Canceling backup", "Canceled by user", false);
}

void BackupTask::TermTask() {
    DlogFunc(DLOG_DEBUG, "Terminating backup task\n");
    if (!mRunning || !mProgCallback) return;
    setStatus(RS_SYNC_TIMED_OUT, "Terminating backup on schedule", "Temporarily stopped by user defined schedule",
              true);
}

void BackupTask::setDisabled(bool disabled) {
    // The transaction is discarded when the commit fails.
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction("BackupTask");
    mDB->set(mSyncModule->getBackupSettingPath() + "/isDisabled", DataSet(disabled), tx.get(), false, false);
    if (!mDB->commit(tx.get())) throw Exception(tx->error);
}

void BackupTask::PauseTask() {
    DisableTask(nullptr);
    setDisabled(true);
    if (!mRunning || !mProgCallback) return;
    setStatus(RS_SYNC_PAUSED, "Suspending backup", "Suspended by user", false);
    // Read back because the run may hold another status; only a run that really shows as paused is
    // started again by ResumeTask.
    if (mProgCallback->getSyncStatus() == RS_SYNC_PAUSED) mPausedWhileRunning = true;
}

void BackupTask::ResumeTask() {
    EnableTask();
    setDisabled(false);
    // Without an interrupted run there is nothing to catch up on, so the task is only enabled.
    if (!mPausedWhileRunning) return;
    mRetryCount = 0;
    mExecutionMode = 1;
    mManager->triggerTask();
}
