/*
 * Keeps one scheduled backup task and a queue of restores, and sees to it that its own triggers
 * start neither while the other runs. setTask turns the stored settings into a scheduler entry
 * whose id, mTaskId, is -1 while nothing is scheduled and is mirrored into the status path for
 * readers of the database. Restores are appended to mRestoreTasks and started one at a time by a
 * walk that runs on a new request, after a restore has ended and whenever the dispatcher is idle.
 * When a run ends, its result passes through taskEnded, which writes the log entry and the
 * history.
 */
#include "libcloudBackup/backup/SyncManager.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/Uptime.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "fileSync/ChunkStream.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/TaskSchedule.h"
#include "libcloudBackup/backup/BackupTask.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/CloudRestoreTask.h"
#include "libcloudBackup/backup/RestoreTask.h"
#include "libcloudBackup/backupSets/DedicatedBackupTask.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogFuncs_sync.h"
#include "libmodules/TaskScheduler.h"

#include <algorithm>
#include <cstdlib>

const char* const SyncManager::kCommandClass = "SyncTaskStatus";
const char* const SyncManager::kStatusPath = "/status/sync";

namespace {

// One table serves both the constructor and the destructor, so a command added here is registered
// and unregistered without further change.
struct CommandPermission {
    const char* name;
    eCmdPermType permission;
};

const CommandPermission kCommands[] = {
    {"start", CMD_PERM_CHANGE},         {"cancel", CMD_PERM_CHANGE},        {"pause", CMD_PERM_CHANGE},
    {"resume", CMD_PERM_CHANGE},        {"restorestart", CMD_PERM_CHANGE},  {"restorecancel", CMD_PERM_CHANGE},
    {"clearcache", CMD_PERM_CHANGE},    {"size2mask", CMD_PERM_CHANGE},     {"calcquota", CMD_PERM_CHANGE},
    {"seedingstart", CMD_PERM_CHANGE},  {"seedingstop", CMD_PERM_CHANGE},   {"getseedtargetvolumes", CMD_PERM_READ},
    {"listSnapshots", CMD_PERM_READ},   {"listCloudFiles", CMD_PERM_CHANGE}, {"resetcloudsync", CMD_PERM_CHANGE},
};

// The first seconds after start-up in which no scheduled backup starts.
unsigned startDelaySeconds() {
    // strtoul yields 0 for text that does not begin with a number, which means no delay at all.
    return static_cast<unsigned>(std::strtoul(Paths::get(PathId::BackupStartDelay).c_str(), nullptr, 10));
}

}  // namespace

SyncManager::SyncManager(DB* db, SyncModule* module)
    : mDB(db), mScheduler(nullptr), mSyncModule(module), mStartUptime(0) {
    // Checked before any registration, because the destructor does not run for an object whose
    // constructor throws and nothing would undo the listeners.
    if (!module) throw Exception("Backup Service: Sync module is NULL");
    mDedicatedBackupTask = std::make_unique<DedicatedBackupTask>(this, module);
    mScheduler = TaskScheduler::instance();
    mStartUptime = rs_uptime();
    for (const CommandPermission& c : kCommands)
        mDB->registerCommandListener(kCommandClass, c.name, this, c.permission, "");
    // The idle calls end in IdleHandler, which gives waiting restores another chance to start.
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

// Everything that holds a pointer to this manager or its members is detached here: command
// listeners, idle handler, deferred calls and the scheduler entry. A new registration in the
// constructor needs its counterpart in this place.
SyncManager::~SyncManager() {
    if (mBackupTask && mBackupTask->mRunning) mBackupTask->StopTask();
    mDedicatedBackupTask.reset();
    for (const CommandPermission& c : kCommands) mDB->unregisterCommandListener(kCommandClass, c.name, "");
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    // Both deferred objects are members of the manager, so a call still pending after destruction
    // would run on freed memory.
    ServiceDispatcher::instance()->cancelDeferred(&mStartDueTask);
    ServiceDispatcher::instance()->cancelDeferred(&mWalkRestoreQueue);
    // The scheduler must not keep a task that goes with the manager.
    if (mTaskId != -1) mScheduler->unregisterTaskById(mTaskId);
}

// Read afresh on each call and outside a transaction. NullDataSet means that no backup is
// configured: setTask then drops the schedule, and retryTask does nothing.
DataSet SyncManager::backupSettings() {
    return mDB->get(mSyncModule->getBackupSettingPath(), nullptr, false, false);
}

// Can be called again after each change of the settings: the first call creates and registers the
// task, later ones modify the same entry. lastStarted is handed to the scheduler as the time of
// the last run.
void SyncManager::setTask(long long lastStarted) {
    DataSet settings = backupSettings();
    if (settings == DataSet::NullDataSet) {
        delTask();
        return;
    }
    try {
        if (!mBackupTask) mBackupTask = std::make_unique<BackupTask>(this, mSyncModule);
        if (settings.getBoolValueIfExist("isDisabled", false))
            mBackupTask->DisableTask(nullptr);
        else
            mBackupTask->EnableTask();

        TaskSchedule schedule;
        std::string error;
        schedule.toStruct(mSyncModule->getScheduleSet(), error);
        schedule.mLastRun = static_cast<long>(lastStarted);
        schedule.mLastRunSet = true;
        const unsigned now = rs_uptime();
        // The quiet time counts from the manager's construction, not from this call. With a start
        // at uptime 100, a delay of 300 and a call at uptime 160, 240 seconds are left; from
        // uptime 400 on it is 0. The comparison comes first because the unsigned difference would
        // wrap around.
        const unsigned quietUntil = mStartUptime + startDelaySeconds();
        schedule.mStartDelay = now < quietUntil ? static_cast<int>(quietUntil - now) : 0;

        if (mTaskId == -1) {
            mTaskId = mScheduler->registerTask("Backup", "Backup", mBackupTask.get(), &schedule,
                                               mBackupTask.get(), true);
            DlogFunc(DLOG_DEBUG, "Backup Service: Added backup task id %d\n", mTaskId);
        } else {
            DlogFunc(DLOG_DEBUG, "Backup Service: Modifying backup task\n");
            if (!mScheduler->modifyTask(mTaskId, &schedule)) {
                DlogFunc(DLOG_ERROR, "BackupManager:Failed to modify task\n");
                ZV_ASSERT(0);
                return;
            }
        }
        setSchedTaskID();
        int value = 0;
        // These two are globals, not members. A setting that is absent leaves the value in force,
        // so removing it from the settings does not bring back an earlier default by itself.
        if (settings.getOptionalIntVal("minBlockSize", value)) gChunkStreamMinSize = static_cast<uint32_t>(value);
        if (settings.getOptionalIntVal("boundaryMask", value))
            gChunkStreamBoundaryMask = static_cast<uint32_t>(value);
        // Makes good on a start that keepStart accepted before there was a task. The flag is
        // cleared first, so one kept request leads to one manual run even though setTask is called
        // repeatedly.
        if (mStartKept) {
            mStartKept = false;
            DlogFunc(DLOG_DEBUG, "Start backup asked for before the task was set up\n");
            mBackupTask->ManualRunTask();
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Backup Service Error: %s\n", e.getMessage().c_str());
        ZV_ASSERT(0);
        // The scheduler must never run a discarded task.
        if (mTaskId != -1) mScheduler->unregisterTaskById(mTaskId);
        // With the id back at -1 and the task gone, the next setTask builds and registers both
        // anew.
        mTaskId = -1;
        mBackupTask.reset();
    }
}

int SyncManager::unsetTask() {
    if (mTaskId != -1) mScheduler->unregisterTaskById(mTaskId);
    // Must precede setSchedTaskID, which publishes whatever mTaskId holds at that moment.
    mTaskId = -1;
    return setSchedTaskID();
}

// Ends the schedule and forgets a kept start, but leaves the mBackupTask object alive. A non-null
// mBackupTask therefore does not prove that a backup is scheduled; mTaskId has to be checked too.
int SyncManager::delTask() {
    DlogFunc(DLOG_DEBUG, "Backup Service: Deleting backup task\n");
    mStartKept = false;
    unsetTask();
    return 0;
}

void SyncManager::keepStart() {
    // No run can follow: the caller is told why, not that it was taken.
    const std::string refusal = mSyncModule->backupStartRefusal();
    if (!refusal.empty()) {
        // haveBackupTask logs its own error when there is no task, so one line is logged on either
        // path before the refusal is thrown.
        if (haveBackupTask()) DlogFunc(DLOG_DEBUG, "%s\n", refusal.c_str());
        throw Exception(refusal);
    }
    // The answer says the start was taken: it must not be lost while the
    // backup folder is attached (after a sign-in or a change of the
    // selection) or the portal is away.
    DlogFunc(DLOG_DEBUG, "Start backup once the backup task is set up\n");
    mStartKept = true;
}

// Reads, changes and writes the status node within one transaction, so its other attributes are
// kept. Returns 0 once committed and 1 on failure; exceptions do not leave this method.
int SyncManager::setSchedTaskID() {
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction("SyncManager");
    try {
        DataSet status = mDB->get(kStatusPath, tx.get(), false, false);
        if (status == DataSet::NullDataSet) status = mDB->constructFromPath(kStatusPath);
        // The internal -1 is stored as null, so readers of the status never see it as an id.
        status.setAttribute("backupTaskId", mTaskId == -1 ? DataSet::NullDataSet : DataSet(mTaskId));
        mDB->set(kStatusPath, status, tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
        return 0;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Backup Service Exception: %s\n", e.getMessage().c_str());
        ZV_ASSERT(0);
        return 1;
    }
}

bool SyncManager::restoreRunning() const {
    return std::any_of(mRestoreTasks.begin(), mRestoreTasks.end(), [](const std::unique_ptr<CloudRestoreTask>& t) {
        return t->taskData().mRunningStatus == TASK_STATUS_RUNNING;
    });
}

// Triggers the scheduler entry now and queues a second, deferred attempt, which tests all
// conditions again because a run may have begun in between.
void SyncManager::triggerTask() {
    if (isBackupRunning() || restoreRunning()) return;
    mScheduler->triggerTaskById(mTaskId, 0);
    ServiceDispatcher::instance()->execLater(&mStartDueTask);
}

// A module still attaching its folder leaves the start to the scheduler's
// timer, which finds it ready.
void SyncManager::StartDueTask::operator()() {
    // Both checks are needed, since delTask clears the id yet keeps the task object.
    if (!mOwner.mBackupTask || mOwner.mTaskId == -1 || mOwner.isBackupRunning() || mOwner.restoreRunning() ||
        !mOwner.mSyncModule->canBackupRun())
        return;
    mOwner.mScheduler->triggerTask(mOwner.mBackupTask.get(), 0);
}

// The wait doubles with each attempt: an interval of 5 gives 5, 10 and 20 for retries 1, 2 and 3.
// Counting starts at 1, as 0 would shift by a negative amount, which C++ leaves undefined. Without
// settings or interval the result is 0.
int SyncManager::getRetryDelay(int numRetry) {
    ZV_ASSERT(numRetry > 0 && numRetry <= MAX_TASK_RETRIES);
    DataSet settings = backupSettings();
    int interval = 0;
    if (settings != DataSet::NullDataSet) settings.getOptionalIntVal("retryInterval", interval);
    return interval << (numRetry - 1);
}

void SyncManager::retryTask(int numRetry) {
    if (backupSettings() == DataSet::NullDataSet) return;
    mScheduler->triggerTaskById(mTaskId, getRetryDelay(numRetry));
}

// Test and set happen under one lock, so of two simultaneous callers only one gets true. That
// caller must call doneRunning at the end, or backups and queued restores stay blocked.
bool SyncManager::askToRun() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBackupRunning) return false;
    mBackupRunning = true;
    return true;
}

void SyncManager::doneRunning() {
    std::lock_guard<std::mutex> lock(mMutex);
    mBackupRunning = false;
}

bool SyncManager::isBackupRunning() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBackupRunning;
}

bool SyncManager::isTaskRunning() { return isBackupRunning() || restoreRunning(); }

void SyncManager::backupTaskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start,
                                  SyncTaskData& data, E_ExecutionMode mode, std::string details) {
    // Held until taskEnded returns, since that method changes the history in several steps.
    std::lock_guard<std::mutex> lock(mSyncModule->getBackupHistoryMutex());
    taskEnded(rc, msg, start, data, &mSyncModule->getBackupHistory(), SYNC_MODE_BACKUP, mode, std::move(details));
}

void SyncManager::restoreTaskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start,
                                   SyncTaskData& data, std::string details) {
    taskEnded(rc, msg, start, data, &mSyncModule->getRestoreHistory(), SYNC_MODE_RESTORE, 1, std::move(details));
    // The walk must not delete the task whose end is still being handled.
    ServiceDispatcher::instance()->execLater(&mWalkRestoreQueue);
}

// Works without a history as well: a null pointer or NullDataSet skips the history updates, and
// the run is still logged.
void SyncManager::taskEnded(E_GenericRC rc, const std::string& msg, const tDateTime& start, SyncTaskData& data,
                            DataSet* history, E_SyncMode syncMode, E_ExecutionMode mode, std::string details) {
    const bool haveHistory = history && *history != DataSet::NullDataSet;
    const tDateTime now(rs_calendar_time());
    if (haveHistory) {
        DataSet last = history->getAttributeNoThrow("syncLastStatus");
        if (last == DataSet::NullDataSet) last = history->setAttribute("syncLastStatus", DataSet(DataSet::OBJ, "SyncLastStatus"));
        last.setAttribute("lastStartedSync", DataSet(start.strVal(true).c_str()));
        last.setAttribute("lastEndedSync", DataSet(now.strVal(true).c_str()));
        last.setAttribute("lastSyncResult", DataSet(msg.c_str()));
    }
    if (details.empty()) details = mSyncModule->getSyncId();
    // A result code the schema has no text for is a failure; the log and the
    // history could not record it otherwise.
    std::string rcText;
    if (!enumString("GenericRC", rc, rcText)) {
        rc = RC_FAILURE;
        rcText = enumString("GenericRC", RC_FAILURE);
    }
    // The totals are copied once, so the log entry and the history report the same figures.
    const long long totalFiles = data.mTotalFiles, totalSize = data.mTotalSize;
    const long long changedFiles = data.mChangedFiles, changedSize = data.mChangedSize;
    // A backup's transferred size is what went to the portal: the chunks
    // it held already (deduplicated) were not sent.
    const long long transferredFiles = data.mTransferredFiles;
    const long long transferredSize = syncMode == SYNC_MODE_BACKUP ? data.mActualTransferredSize.load()
                                                                  : data.mTransferredSize.load();
    const RunOutcome run{start, mode, rc, msg, totalFiles, totalSize, transferredFiles, transferredSize};
    // A run with warnings counts as successful and moves lastSuccessfulSync forward; a failed run
    // leaves the earlier time in place.
    if (rc == RC_WARNINGS || rc == RC_SUCCESS) {
        if (haveHistory) history->setAttribute("lastSuccessfulSync", DataSet(now.strVal(true).c_str()));
        auto log = rc == RC_WARNINGS ? &LogBackupEndedWithWarnings : &LogBackupEnded;
        log(syncMode, run, changedFiles, changedSize, details, "");
    } else {
        LogBackupFailed(syncMode, run, changedFiles, changedSize, details, "");
    }
    if (!haveHistory) return;
    history->get("syncLastStatus").setAttribute("lastSyncRC", DataSet(rcText.c_str()));
    // A run that did not set mUpdatedTotal leaves the totals of an earlier run standing.
    if (data.mUpdatedTotal) {
        history->setAttribute("totalFiles", DataSet(static_cast<int>(totalFiles)));
        history->setAttribute("totalSize", DataSet(totalSize));
    }
}

void SyncManager::taskDetails(E_GenericRC rc, const std::string& msg, std::string details) {
    if (details.empty()) details = mSyncModule->getSyncId();
    switch (rc) {
        case RC_WARNINGS: LogOperationWarningDetails(details, "", "", rc, msg, ""); break;
        case RC_FAILURE: LogOperationErrorDetails(details, "", "", rc, msg, ""); break;
        case RC_SUCCESS: LogOperationInfoDetails(details, "", "", rc, msg, ""); break;
        // Other result codes write no detail entry.
        default: break;
    }
}

void SyncManager::IdleHandler() { tryTriggerCloudRestoreTask(); }

// NullDataSet as the answer means the restore was queued, not that it has started or succeeded. A
// refusal returns an object with rc 1 and the missing volume, and nothing is queued.
DataSet SyncManager::startRestore(const std::string& snapshot, DataSet selection, E_OverwriteMode overwrite,
                                  const std::string& root, const std::string& skipPath, bool restoreXAttr) {
    DlogFunc(DLOG_DEBUG, "Start restore\n");
    std::string missing;
    // Only a restore to "/" needs the shares of the selection to exist on the device; with another
    // root the check is skipped.
    if (root == "/" && !mSyncModule->checkSharesExistInTree(selection, missing)) {
        const std::string message = std::string(mSyncModule->isAgent() ? "Restore Failed: The volume `"
                                                                       : "Restore Failed: The share `") +
                                    missing + "` does not exist on target device";
        LogBackupFailed(1, {tDateTime(rs_calendar_time()), 1, 2, message, 0, 0, 0, 0}, 0, 0, "0", "");
        DataSet answer(DataSet::OBJ, "StartRestoreResult");
        answer.setAttribute("rc", DataSet(1));
        answer.setAttribute("restoreResult", DataSet(enumString("RestoreResult", 0).c_str()));
        answer.setAttribute("volume", DataSet(missing.c_str()));
        return answer;
    }
    mRestoreTasks.push_back(std::make_unique<RestoreTask>(
        this, mSyncModule, RestoreRequest{snapshot, selection, overwrite, root, skipPath, restoreXAttr, "", ""}));
    tryTriggerCloudRestoreTask();
    return DataSet::NullDataSet;
}

void SyncManager::tryTriggerCloudRestoreTask() {
    // Taken once for the whole walk, which is sound because the walk ends as soon as it starts a
    // task. While busy, it still goes through the full queue and removes completed restores.
    const bool busy = isBackupRunning() || restoreRunning();
    for (auto it = mRestoreTasks.begin(); it != mRestoreTasks.end();) {
        const E_TaskRunningStatus status = (*it)->taskData().mRunningStatus;
        if (status == TASK_STATUS_WAITING && !busy) {
            (*it)->startTask();
            // Leaving here keeps it to one start per walk and the queue in order of request.
            // Completed entries further back are removed by a later walk.
            return;
        }
        if (status == TASK_STATUS_COMPLETED) {
            it = mRestoreTasks.erase(it);
            continue;
        }
        ++it;
    }
}

// Stops running restores only; waiting ones stay in the queue and can be started by the next walk.
void SyncManager::stopRestore() {
    for (const std::unique_ptr<CloudRestoreTask>& task : mRestoreTasks)
        if (task->taskData().mRunningStatus == TASK_STATUS_RUNNING) task->stopTask();
}

// An id that belongs to no running restore has no effect.
void SyncManager::stopRestore(int bgTaskId) {
    for (const std::unique_ptr<CloudRestoreTask>& task : mRestoreTasks)
        if (task->taskData().mRunningStatus == TASK_STATUS_RUNNING && task->taskData().mTaskId == bgTaskId)
            task->stopTask();
}

// Logs an error when there is no task, so it suits callers for whom that is a failure rather than
// a plain query.
bool SyncManager::haveBackupTask() {
    if (mBackupTask) return true;
    DlogFunc(DLOG_ERROR, "Backup is not initialized\n");
    return false;
}
