/*
 * Takes one backup from its start to its recorded end and reports its progress meanwhile. RunTask
 * checks the preconditions in beforeRun, then calls doRun and afterRun; when the portal is not
 * ready yet it returns early, and the timer brings it back in. An Exception on that path goes to
 * terminated, which posts to mEnds, built to call endRun; that settles the retry state, runs doEnd
 * and hands back the one-run slot. Progress queries read mTaskData while the run goes on.
 */
#include "libcloudBackup/backupSets/CloudBackupTask.h"

#include "common/Uptime.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/Schema.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backupSets/BackupModuleServices.h"
#include "libcloudBackup/backupSets/BackupRunSlot.h"
#include "libcloudBackup/backupSets/BackupSpeedHandler.h"
#include "libmodules/LogEnums.h"

namespace {

// Running statuses of a run already under way (its portal-wait re-entry).
bool runUnderWay(int status) { return status == 1 || status == 3 || status == 4 || status == 7; }

std::string internalStatusName(int ordinal) {
    std::string name;
    enumString("BgTaskInternalStatus", ordinal, name);
    return name;
}

}  // namespace

CloudBackupTask::CloudBackupTask(BackupRunSlot* slot, BackupModuleServices* module)
    : mRunSlot(slot),
      mModule(module),
      mPortalWaitTimer(this, &CloudBackupTask::RunTask),
      mEnds([this](E_GenericRC rc, const std::string& message) { endRun(rc, message); }),
      mArmPortalWait(*this) {}

CloudBackupTask::~CloudBackupTask() {
    // The dispatcher was given the address of a member, so a pending call must be withdrawn before
    // that member goes.
    ServiceDispatcher::instance()->cancelDeferred(&mArmPortalWait);
}

void CloudBackupTask::RunTask() {
    try {
        if (!beforeRun()) return;
        doRun();
        afterRun();
    } catch (const Exception& e) {
        terminated(1, e.getMessage());
    }
}

bool CloudBackupTask::beforeRun() {
    // A run coming back from a portal wait still holds the slot; asking again would make it refuse
    // itself as already running.
    if (!runUnderWay(mTaskData.mRunningStatus)) {
        // mHoldsSlot notes whether this task took the slot, so a start refused here does not give
        // back the slot of the run that has it.
        if (mRunSlot->isTaskRunning() || !(mHoldsSlot = mRunSlot->askToRun())) {
            const std::string text = getTaskName() + " is already running";
            DlogFunc(DLOG_DEBUG, "%s\n", text.c_str());
            throw Exception(text);
        }
        if (mModule->isSeedingRunning()) {
            DlogFunc(DLOG_DEBUG, "Can't run backup while seeding is running\n");
            throw Exception("Can't run backup while seeding is running");
        }
    }
    // Each pass that gets here restarts the clock and the counters, so time spent waiting for the
    // portal is left out of the elapsed time.
    mTaskData.initialize();
    mTaskData.mRunningStatus = TASK_STATUS_RUNNING;
    mTaskData.setStartTime(tDateTime(rs_calendar_time()));
    if (mModule->canBackupRun()) {
        mPortalWaitCount = 0;
        return true;
    }
    // Waiting holds the one-run slot: only worth it while the portal may
    // still come.
    const std::string refusal = mModule->backupStartRefusal();
    if (!refusal.empty()) {
        mPortalWaitCount = 0;
        throw Exception(refusal);
    }
    // Returning false is no end: the slot stays held and the status running, which lets beforeRun
    // recognise the re-entry.
    if (mPortalWaitCount < kMaxPortalWaits) {
        ++mPortalWaitCount;
        ServiceDispatcher::instance()->execLater(&mArmPortalWait);
        return false;
    }
    throw Exception("Portal is not ready");
}

bool CloudBackupTask::validateBackup(DataSet, std::string&) { return true; }

bool CloudBackupTask::validateTask(DataSet settings, std::string& error) {
    try {
        return validateBackup(settings.clone(), error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "CloudBackupTask validateBackup: %s\n", e.getMessage().c_str());
        return false;
    }
}

void CloudBackupTask::terminated(E_GenericRC rc, std::string message) { mEnds.post(rc, std::move(message)); }

void CloudBackupTask::endRun(E_GenericRC rc, const std::string& message) {
    try {
        beforeEnd(rc);
        doEnd(rc, message);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "CloudBackupTask terminated error: %s\n", e.getMessage().c_str());
    }
    // The slot goes back even when recording the end failed, or no backup
    // could ever run again.
    AfterEnd();
}

void CloudBackupTask::beforeEnd(E_GenericRC rc) {
    mTaskData.setProgString("");
    // Allows three retries in a row: counts 0, 1 and 2 set mShouldRetry, the fourth retryable end
    // finds 3 and clears both. Other results reset the count at once.
    if (rc == RC_RETRYABLE && mRetryCount <= 2) {
        mShouldRetry = true;
        ++mRetryCount;
    } else {
        mShouldRetry = false;
        mRetryCount = 0;
    }
    mTaskData.mRunningStatus = TASK_STATUS_COMPLETED;
}

void CloudBackupTask::AfterEnd() {
    // The exchange lets only the first caller release the slot, however often AfterEnd runs for
    // one run.
    if (mHoldsSlot.exchange(false)) mRunSlot->doneRunning();
}

void CloudBackupTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                                  DataSet& result) {
    // Copied once, so the test against zero and the division see the same value while the run
    // changes the counters: 50 of 200 gives 25.
    const long long transferred = mTaskData.mTransferredSize;
    const long long changed = mTaskData.mChangedSize;
    percentage = mTaskData.mUpdatedTotal && transferred > 0 && changed > 0
                     ? static_cast<int>(transferred * 100 / changed)
                     : 0;
    status = mTaskData.mRunningStatus;
    description = mTaskData.getProgString();
    setResult(result);
}

void CloudBackupTask::setResult(DataSet& result) {
    const bool totals = mTaskData.mUpdatedTotal;
    // The calendar clock can be set back, so elapsed may be zero or negative; both rates then stay
    // 0.
    const long long elapsed =
        static_cast<long long>(tDateTime(rs_calendar_time()).seconds()) - static_cast<long long>(mTaskData.getStartTime().seconds());
    const long long transferredSize = totals ? mTaskData.mTransferredSize.load() : 0;
    long long speed = 0;
    if (totals && elapsed > 0)
        speed = static_cast<long long>(mModule->getSpeedHandler().getOutAverage() * 8 / 1024);
    int throughput = 0;
    // Dividing by 128 is times 8 over 1024: 10485760 bytes in 10 seconds give 81920, then 8192.
    if (totals && elapsed > 0 && transferredSize > 0) throughput = static_cast<int>(transferredSize / 128 / elapsed);

    result = DataSet(DataSet::OBJ, "SyncTaskProgress");
    result.setAttribute("actualtransferredSize", DataSet(totals ? mTaskData.mActualTransferredSize.load() : 0LL));
    result.setAttribute("changedFiles", DataSet(mTaskData.mChangedFiles.load()));
    result.setAttribute("changedSize", DataSet(mTaskData.mChangedSize.load()));
    result.setAttribute("progstring", DataSet(mTaskData.getProgString().c_str()));
    result.setAttribute("totalFiles", DataSet(mTaskData.mTotalFiles.load()));
    result.setAttribute("totalSize", DataSet(mTaskData.mTotalSize.load()));
    result.setAttribute("deletedFiles", DataSet(mTaskData.mDeletedFiles.load()));
    result.setAttribute("analyzedFiles", DataSet(mTaskData.mAnalyzedFiles.load()));
    result.setAttribute("transferredFiles", DataSet(totals ? mTaskData.mTransferredFiles.load() : 0));
    result.setAttribute("transferredSize", DataSet(transferredSize));
    result.setAttribute("internalStatus", DataSet(internalStatusName(mTaskData.mInternalStatus).c_str()));
    result.setAttribute("speed", DataSet(speed));
    result.setAttribute("effectiveThroughput", DataSet(throughput));
}
