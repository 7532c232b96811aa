/*
 * Keeps a restore visible from queueing to its end, in the background task list, the status node
 * and the manager's records. The constructor registers the task, beforeStartTask publishes its id,
 * beforeEndTask records the result and ends the registration, and the destructor clears the id and
 * ends a task that did not complete.
 */
#include "libcloudBackup/backup/RestoreTask.h"

#include "common/Dlog.h"
#include "db/DB.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backup/SyncModule.h"

RestoreTask::RestoreTask(SyncManager* manager, SyncModule* module, RestoreRequest request)
    : CloudRestoreTask(module, std::move(request)), mManager(manager) {
    mTaskData.mTaskId = BgTaskMgr::instance()->startBgTask("Restore", this, TASK_STATUS_WAITING, 0);
}

RestoreTask::~RestoreTask() {
    publishTaskId(DataSet::NullDataSet);
    const int id = mTaskData.mTaskId;
    // A restore deleted while still queued would otherwise stay listed.
    if (id != 0 && mTaskData.mRunningStatus != TASK_STATUS_COMPLETED) {
        DataSet result;
        setResult(result);
        BgTaskMgr::instance()->endBgTask(id, TASK_STATUS_FAILED, "Unknown error", result, false);
    }
}

// Reads the status node, changes one attribute and writes the node back, so its other attributes
// stay. An Exception is only logged, since the destructor calls this too.
void RestoreTask::publishTaskId(DataSet id) {
    try {
        DataSet status = mDB->get(SyncManager::kStatusPath, nullptr, false, false);
        if (status == DataSet::NullDataSet) status = mDB->constructFromPath(SyncManager::kStatusPath);
        status.setAttribute("restoreTaskId", id);
        if (!mDB->setWithTransaction(SyncManager::kStatusPath, status))
            DlogFunc(DLOG_ERROR, "Restore: failed to write %s\n", SyncManager::kStatusPath);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Restore: failed to write %s: %s\n", SyncManager::kStatusPath, e.getFullText().c_str());
    }
}

void RestoreTask::beforeStartTask() { publishTaskId(DataSet(static_cast<int>(mTaskData.mTaskId))); }

void RestoreTask::beforeEndTask(E_GenericRC rc, std::string message) {
    mManager->restoreTaskEnded(rc, message, mTaskData.getStartTime(), mTaskData, "");
    DataSet result;
    setResult(result);
    // A failed restore shows as failed, with its reason, not as completed.
    const bool failed = rc == 1 || rc == 2;
    // With rc 2 the entry shows the message passed in; with rc 0 it shows "Restore Completed".
    BgTaskMgr::instance()->endBgTask(mTaskData.mTaskId, failed ? TASK_STATUS_FAILED : TASK_STATUS_COMPLETED,
                                     failed ? message : "Restore Completed", result, false);
}
