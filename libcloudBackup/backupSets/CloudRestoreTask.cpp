/*
 * Carries one restore from start to end around a shared progress record. startTask marks the
 * record as running and hands the module a copy of the request together with the progress
 * callback. The module's report comes in through terminated, passes through mEnds and reaches
 * endTask, which closes the record. Meanwhile queryBgTask and setResult compute their figures from
 * the same record.
 */
#include "libcloudBackup/backupSets/CloudRestoreTask.h"

#include "common/Uptime.h"
#include "common/Dlog.h"
#include "db/Schema.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backupSets/BackupModuleServices.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libmodules/LogEnums.h"

CloudRestoreTask::CloudRestoreTask(BackupModuleServices* module, RestoreRequest request)
    : mDB(module->getDB()),
      mModule(module),
      mRequest(std::move(request)),
      mEnds([this](E_GenericRC rc, const std::string& message) { endTask(rc, message); }) {
    KOLPConnector* connector = module->getBackupKOLPConnector();
    // The callback gets the address of mTaskData, which is declared before it and therefore
    // outlives it. Without a connector it works with no dispatcher.
    mProgCallback = std::make_unique<SyncTaskProgCallback>(
        nullptr, mDB, &mTaskData, connector ? connector->getSyncDispatcher() : nullptr, nullptr, false);
}

CloudRestoreTask::~CloudRestoreTask() = default;

void CloudRestoreTask::startTask() {
    DlogFunc(DLOG_DEBUG, "CloudRestoreTask: Start running\n");
    beforeStartTask();
    mModule->resetRestoreHistory();
    // Status and start time are set before the module starts, because setResult measures its rates
    // from that time and the end may be reported from another thread.
    mTaskData.mRunningStatus = TASK_STATUS_RUNNING;
    mTaskData.setStartTime(tDateTime(rs_calendar_time()));
    // The module marks up the tree it is given: this task's stays as asked.
    RestoreRequest request = mRequest;
    request.tree = mRequest.tree.clone();
    mModule->restore(this, mProgCallback.get(), std::move(request));
    afterStartTask();
}

// Only passes the cancellation to the progress callback. The run is not ended here: that still
// takes a call of terminated.
void CloudRestoreTask::stopTask() {
    int rc = RC_WARNINGS;
    mProgCallback->setSyncStatus(RS_SYNC_CANCELLED, "Canceling restore", "Canceled by user", rc, RUN_PHASE_STOPPING,
                                 true);
}

void CloudRestoreTask::terminated(E_GenericRC rc, std::string message) { mEnds.post(rc, std::move(message)); }

void CloudRestoreTask::endTask(E_GenericRC rc, std::string message) {
    // The first hook still sees the task id and the old status, the second sees the closed record.
    // The status becomes completed whatever rc says, so only the hooks learn of a failure.
    beforeEndTask(rc, message);
    mTaskData.mTaskId = 0;
    mTaskData.mRunningStatus = TASK_STATUS_COMPLETED;
    afterEndTask(rc, message);
}

void CloudRestoreTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                                   DataSet& result) {
    // Each counter is read once, so the test and the division use the same value while the run
    // changes it. 512 of 2048 gives 25; until both are above zero the answer is 0.
    const long long transferred = mTaskData.mTransferredSize;
    const long long changed = mTaskData.mChangedSize;
    percentage = transferred > 0 && changed > 0 ? static_cast<int>(transferred * 100 / changed) : 0;
    status = mTaskData.mRunningStatus;
    description = "Restore snapshot: " + mRequest.snapshot;
    setResult(result);
}

void CloudRestoreTask::setResult(DataSet& result) {
    const long long elapsed =
        static_cast<long long>(tDateTime(rs_calendar_time()).seconds()) - static_cast<long long>(mTaskData.getStartTime().seconds());
    const long long actual = mTaskData.mActualTransferredSize;
    const long long transferredSize = mTaskData.mTransferredSize;
    int speed = 0;
    // Both rates are kilobits per second for sizes in bytes, but this one rounds before
    // multiplying by 8. 10485760 bytes in 60 seconds give 10240 / 60 = 170, times 8 = 1360; the
    // throughput formula gives 81920 / 60 = 1365. Without elapsed time both stay 0.
    if (elapsed > 0) speed = static_cast<int>(actual / 1024 / elapsed) * 8;
    int throughput = 0;
    if (elapsed > 0 && transferredSize > 0) throughput = static_cast<int>(transferredSize / 128 / elapsed);
    std::string internal;
    enumString("BgTaskInternalStatus", mTaskData.mInternalStatus, internal);

    result = DataSet(DataSet::OBJ, "SyncTaskProgress");
    result.setAttribute("actualtransferredSize", DataSet(actual));
    result.setAttribute("changedFiles", DataSet(mTaskData.mChangedFiles.load()));
    result.setAttribute("changedSize", DataSet(mTaskData.mChangedSize.load()));
    result.setAttribute("progstring", DataSet(mTaskData.getProgString().c_str()));
    result.setAttribute("totalFiles", DataSet(mTaskData.mTotalFiles.load()));
    result.setAttribute("totalSize", DataSet(mTaskData.mTotalSize.load()));
    result.setAttribute("transferredFiles", DataSet(mTaskData.mTransferredFiles.load()));
    result.setAttribute("transferredSize", DataSet(transferredSize));
    result.setAttribute("internalStatus", DataSet(internal.c_str()));
    result.setAttribute("speed", DataSet(speed));
    result.setAttribute("effectiveThroughput", DataSet(throughput));
}
