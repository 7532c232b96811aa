/*
 * Runs rsync as a child process for file-level backups and restores, driven by a state machine.
 * Scheduler triggers, storage callbacks, the child's end, its pipe messages and a timer do little
 * more than set flags and call runStateMachine(), which picks the next state from them. A normal
 * run goes from Idle through PrepareSync, PrepareStorage, Running, sometimes FinalStats, then
 * ClearStorage and Clear, and from there back to Idle, by way of Retry if another attempt is due.
 * Backup and restore share this machine, and mCurrentTask says which of them holds it.
 */
#include "agent/localBackup/CBackupTask.h"

#include "agent/localBackup/BackupServerCommands.h"
#include "agent/localBackup/LinuxBackupStorage.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "common/tBaseTimeDate.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "libagent/MessagePipe.h"
#include "libagent/RSProcess.h"
#include "libagent/RSProcessMonitor.h"
#include "libagent/RSSigProcessStopper.h"
#include "libagent/TaskSchedule.h"
#include "libcloudBackup/backupSets/BackupVolumes.h"
#include "libmodules/LogFuncs.h"
#include "libmodules/LogFuncs_sync.h"
#include "libmodules/TaskScheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

const char* const kLocalSettingsPath = "/config/backup/localSettings";
const char* const kPersStatusPath = "/config/backup/persStatus";
// Counted over the whole run with its retries, since the counter is reset for a new run and not
// for a new attempt.
constexpr int kMaxFailureEvents = 100;
constexpr int kFinalStatsSeconds = 5;
constexpr int kChildNice = 19;
// This exit code does not end the run: terminated() notes it, and the machine waits in
// WaitForBackup with its storage still prepared.
constexpr int kTooManyConcurrent = 103;

std::string runDir() { return Paths::get(PathId::RunDir); }
std::string filterRulesFile() { return runDir() + "/FilterRules.txt"; }
std::string appRulesFile() { return runDir() + "/AppRules.txt"; }
std::string excludeRuleFile() { return Paths::get(PathId::ExcludeRuleFile); }

// Tracing changes more than the log: rsync runs with -v instead of -q, its output is captured line
// by line, "--nas-progress" is left out and the rules files stay on disk after the run.
bool rsyncTrace() { return (gDLevel & DBG_RSYNC) != 0; }

long now() { return static_cast<long>(rs_calendar_time()); }

DataSet readOrNull(DB* db, const std::string& path) {
    try {
        return db->get(path, nullptr, true, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

// A remote path or name put into "rsync://user@server/share/subdir" must not
// move the link: no "..", "@", ":" or control character.
bool safeRemoteText(const std::string& text) {
    if (text.find("..") != std::string::npos) return false;
    // Read as unsigned, a byte of a UTF-8 name such as 0xC3 is 195 and passes. As a signed char it
    // would be negative and be taken for a control character.
    for (unsigned char c : text)
        if (c == '@' || c == ':' || c < 0x20 || c == 0x7f) return false;
    return true;
}

bool safeRemotePath(const std::string& text) { return !text.empty() && text[0] == '/' && safeRemoteText(text); }

// Looks at whole path elements, so "/data/..old" passes while "/data/../etc" does not.
// safeRemoteText() is stricter and refuses both.
bool safeLocalFolder(const std::string& text) {
    if (text.empty() || text[0] != '/') return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        // The last element has no slash after it and ends with the text. start then becomes size +
        // 1, which ends the loop.
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The rules files serve one child only: made afresh for every run and
// removed after it, so a crash leaves nothing that must survive, and they
// are written without the syncs of a durable record.
void writeRules(const std::string& path, const std::string& text) {
    // The exception is caught where the child is started and turns into a failed run.
    if (!FileUtils::writeFile(path, text, true, true))
        throw Exception("Cannot write the rules file", path + ": " + strerror(errno));
}

// Puts a target below the storage root with exactly one slash between them: "/snap/" and "/home"
// give "/snap/home", "/snap" and "/" give "/snap", and two empty texts give "/". A target that is
// not empty must begin with a slash, which safeLocalFolder() has checked.
std::string joinRoot(const std::string& root, const std::string& target) {
    if (root.empty() || root == "/") return target.empty() ? "/" : target;
    if (target.empty() || target == "/") return root;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + target;
}

int randomWait() {
    static std::mt19937 generator{std::random_device{}()};
    // From 60 to 89 seconds. The random part keeps agents that were turned away together from all
    // coming back at the same moment.
    return static_cast<int>(generator() % 30) + 60;
}

int fileStatusOrdinal(const char* name) { return enumOrdinal("BackupFileStatus", name); }

}  // namespace

// ---- scheduler tasks -------------------------------------------------------

CBackupTask::STask::STask(CBackupTask* owner) : mOwner(owner) { DisableTask(nullptr); }

void CBackupTask::STask::RunTask() { mOwner->taskTrigerred(this, true); }

void CBackupTask::STask::TermTask() { mOwner->taskTrigerred(this, false); }

// Remembers the wish even when it cannot be carried out. While the other task is selected this one
// stays disabled, and setOtherSelected(false) makes up for it later.
void CBackupTask::STask::setEnabled(bool enabled, const std::string& reason) {
    mEnabledWish = enabled;
    mWishReason = reason;
    if (mOtherSelected) return;
    if (enabled)
        EnableTask();
    else
        DisableTask(reason.empty() ? nullptr : reason.c_str());
}

// The lock between backup and restore as the scheduler sees it: while one is selected, the other
// is disabled whatever its wish.
void CBackupTask::STask::setOtherSelected(bool selected) {
    mOtherSelected = selected;
    if (selected || !mEnabledWish)
        DisableTask(nullptr);
    else
        EnableTask();
}

// ---- life ------------------------------------------------------------------

CBackupTask::CBackupTask(BackupMethodCallback* callback, std::unique_ptr<BackupStorageIface> storage,
                         const std::string& path, LocalBackupSettings& localSettings)
    : mLocalSettings(localSettings),
      mPath(path),
      mStopper(std::make_unique<RSSigProcessStopper>(SIGTERM, 30)),
      mScheduler(TaskScheduler::instance()),
      mStorage(std::move(storage)),
      mTimer(this, &CBackupTask::evTimerExpired),
      mDB(localSettings.db()),
      mCallback(callback),
      mBackupTask(std::make_unique<STask>(this)),
      mRestoreTask(std::make_unique<STask>(this)) {
    // Both tasks start with an empty schedule. The backup gets its real one from set(); the
    // restore keeps the empty one and runs when startRestore() triggers it.
    registerBackupTask();
    TaskSchedule never;
    mRestoreTask->setID(mScheduler->registerTask("wyxr", "restoreFiles", mRestoreTask.get(), &never, this, true));
    mDB->registerListener(kLocalSettingsPath, *this, false);
    const std::string dir = Paths::get(PathId::RsyncDir);
    // The 64-bit program is taken if something is found under its name; otherwise the other path
    // is used without a check.
    mRsyncPath = FSUtils::getFileType((dir + "/rsync64.zovra").c_str()) != 0 ? dir + "/rsync64.zovra" : dir + "/rsync.zovra";
    runStateMachine();
}

CBackupTask::~CBackupTask() {
    // The database, the process monitor, the message pipe, the scheduler and the timer all hold a
    // pointer to this object or its tasks, so each is told to let go before the members are
    // destroyed.
    mDB->unregisterListener(kLocalSettingsPath, *this, false);
    if (mProcess) RSProcessMonitor::instance()->StopProcessNow(mProcess);
    mProcess = nullptr;
    if (!mPipeKey.empty()) MessagePipe::instance()->unregisterHandler(this);
    mScheduler->unregisterTask(mRestoreTask.get());
    mScheduler->unregisterTask(mBackupTask.get());
    mTimer.kill();
}

// Kept apart from the constructor because reset() registers the task a second time, which gives it
// a new id.
void CBackupTask::registerBackupTask() {
    TaskSchedule never;
    mBackupTask->setID(mScheduler->registerTask("wyx", "files", mBackupTask.get(), &never, this, true));
}

// ---- state machine ---------------------------------------------------------

const char* CBackupTask::stateName(state s) {
    // Indexed by the state's value, so the names must stay in the order of the enum.
    static const char* const state_names[] = {"Idle",     "PrepareSync",  "PrepareStorage", "Running", "FinalStats",
                                              "Stopping", "ClearStorage", "Clear",          "Retry",   "WaitForBackup"};
    return state_names[s];
}

void CBackupTask::runStateMachine() {
    // An Enter function may cause a callback at once, for instance storageReady() from within
    // prepareForBackup(). That callback sets its flags and returns here without stepping. The
    // outer loop goes round again after every change of state and then sees the flags, so none is
    // lost and no step runs inside another.
    if (mInStateMachine) return;
    mInStateMachine = true;
    do {
        mStepAgain = false;
        stepStateMachine();
    } while (mStepAgain);
    mInStateMachine = false;
}

void CBackupTask::changeState(state next) {
    if (gDLevel & DBG_CBCK)
        DlogFunc(DLOG_DEBUG, "%s: Changing State %s->%s", "stateChange", stateName(mState), stateName(next));
    // Set before the Enter function, because storageReady() asserts the new state and may be
    // called from inside it. The timer is stopped first as well, so an expiry belongs to the state
    // that set it.
    mState = next;
    mStepAgain = true;
    mTimer.kill();
    switch (next) {
    case State_PrepareSync: State_PrepareSync_Enter(); break;
    case State_PrepareStorage: State_PrepareStorage_Enter(); break;
    case State_Running: State_Running_Enter(); break;
    case State_FinalStats: State_FinalStats_Enter(); break;
    case State_Stopping: State_Stopping_Enter(); break;
    case State_ClearStorage: State_ClearStorage_Enter(); break;
    case State_Clear: State_Clear_Enter(); break;
    case State_Retry: State_Retry_Enter(); break;
    case State_WaitForBackup: State_WaitForBackup_Enter(); break;
    case State_Idle: break;
    }
}

void CBackupTask::stepStateMachine() {
    switch (mState) {
    case State_Idle:
        // A stop is looked at before a start. It goes through Clear even with nothing running,
        // because Clear is where the request flags are reset.
        if (mStopRequested)
            changeState(State_Clear);
        else if (mStartRequested)
            changeState(State_PrepareSync);
        break;
    case State_PrepareSync:
        changeState(State_PrepareStorage);
        break;
    case State_PrepareStorage:
        // A root that is not empty is the storage's word that it is ready. If the storage aborted
        // on its own it is no longer in use, and ClearStorage passes straight on to Clear.
        if (mStopRequested)
            changeState(State_ClearStorage);
        else if (!mStorageRoot.empty())
            changeState(State_Running);
        else if (mStorageAborted)
            changeState(State_ClearStorage);
        break;
    case State_Running:
        // The storage may also be withdrawn in mid-run, and then the child must go first, as it
        // reads from there. With the child gone the order matters: a server that is too busy leads
        // to a wait before final figures or clean-up are considered.
        if (mStopRequested || !mStorageInUse)
            changeState(State_Stopping);
        else if (mProcess)
            break;
        else if (mTooManyConcurrent)
            changeState(State_WaitForBackup);
        else if (mExpectFinalStats)
            changeState(State_FinalStats);
        else
            changeState(State_ClearStorage);
        break;
    case State_FinalStats:
        // Left when the closing progress message has cleared mExpectFinalStats, or when the timer
        // is no longer armed.
        if (!(mExpectFinalStats && mTimer.isArmed())) changeState(State_ClearStorage);
        break;
    case State_Stopping:
        if (!mProcess) changeState(State_ClearStorage);
        break;
    case State_ClearStorage:
        if (!mStorageInUse) changeState(State_Clear);
        break;
    case State_Clear:
        changeState(mWantRetry ? State_Retry : State_Idle);
        break;
    case State_Retry:
        // The wait for a retry is spent in Idle, with the delay kept by the scheduler.
        // mCurrentTask and mWantRetry stay set meanwhile, which is how taskTrigerred() knows the
        // trigger for what it is.
        changeState(State_Idle);
        break;
    case State_WaitForBackup:
        // Going on leads directly to Running: the storage is still prepared, so the run is neither
        // set up again nor counted as a new attempt.
        if (mStopRequested || !mStorageInUse)
            changeState(State_Stopping);
        else if (mStartRequested)
            changeState(State_Running);
        break;
    }
}

void CBackupTask::State_PrepareSync_Enter() {
    mStartRequested = false;
    mWantRetry = false;
    if (mCurrentTask) mCurrentTask->onStart();
    if (mCurrentTask == mBackupTask.get()) mBackupSinceReset = true;
    // Must be read before newAttempt(), which sets the status to running. A retry keeps the run's
    // id, start time and count of logged failures, and the listener is not told of a start again.
    const bool retry = mTaskStatus.mRunStatus == TASK_STATUS_RETRY_WAIT;
    if (!retry) {
        mOpUUID = uuidString().stringVal();
        mFailuresLogged = 0;
    }
    newAttempt(!retry);
    if (!retry) {
        mRunStartTime = now();
        // Only a backup is noted as a start; a restore leaves the last start time alone. The write
        // itself waits for recordRunStart().
        mStartToRecord = mCurrentTask == mBackupTask.get();
        if (mCallback) mCallback->onStart();
    }
}

// Called both when rsync is started and when the storage is cleared. The flag makes sure that the
// first of them writes the time, once per run.
void CBackupTask::recordRunStart() {
    if (!mStartToRecord) return;
    mStartToRecord = false;
    SetLastRunTime(false, mRunStartTime);
}

void CBackupTask::newAttempt(bool newRun) {
    if (newRun) {
        mTaskStatus.mRetryCount = 0;
        mTaskStatus.mPrevFiles = 0;
        mTaskStatus.mPrevBytes = 0;
        LogReplicationTaskStarted(mSettings.mHostName, mOpUUID, isRestore() ? 1 : 0, 1, "");
    } else {
        // Carries over what the last attempt achieved, before clear(). With 120 files done of
        // which 20 failed, mPrevFiles grows by 100; if the retry then does 30, the report gives
        // 130 transferred.
        mTaskStatus.mPrevFiles += std::max<int64_t>(0, mTaskStatus.mFilesDone - mTaskStatus.mFailedFiles);
        mTaskStatus.mPrevBytes += mTaskStatus.mBytesDone;
    }
    mTaskStatus.clear();
    // A backup learns its totals from stats messages, and they are provisional as long as this is
    // set. A restore takes its totals from each progress message.
    mTaskStatus.mCollecting = !isRestore();
    mTaskStatus.mRunStatus = TASK_STATUS_RUNNING;
    mTaskStatus.mMessage.clear();
    mTaskStatus.mSyncId = mOpUUID;
}

void CBackupTask::State_PrepareStorage_Enter() {
    // Set before the storage is called, because storageAborted() may come during the call and
    // clears it. Set afterwards, it would claim a storage that has already been given up.
    mStorageInUse = true;
    if (isRestore()) {
        mStorage->prepareForRestore(mRestoreSet, this, mRestoreSource, !mAutoRebootGiven);
        return;
    }
    // Done before the rules root is read, so the volumes are worked out from the tidied rules.
    mLocalSettings.OptimizeDB();
    std::vector<BackupStorageIface::Volume> volumes;
    DataSet rules = mLocalSettings.getRulesRoot();
    if (rules != DataSet::NullDataSet) BackupVolumes::getVolumeList(rules, volumes);
    DataSet appTree = DataSet::NullDataSet;
    DataSet local = readOrNull(mDB, "/config/backup/local");
    if (local != DataSet::NullDataSet && local.isExist("includeApps")) {
        DataSet apps = local.getAttribute("includeApps");
        // appTree stays null if there is no app selection, and the storage is then called with
        // null for it.
        if (apps != DataSet::NullDataSet && apps.isExist("directoryTree")) appTree = apps.getAttribute("directoryTree");
    }
    mStorage->prepareForBackup(volumes, appTree, DataSet::NullDataSet, this);
}

void CBackupTask::State_Running_Enter() {
    mTaskStatus.mRunStatus = TASK_STATUS_RUNNING;
    ZV_ASSERT(mProcess == NULL);
    mStartRequested = false;
    mTooManyConcurrent = false;
    // Set before the child starts, so that the closing progress message can clear it. The too-many
    // mark is cleared too, or a second try would go straight back to waiting.
    mExpectFinalStats = true;
    if (isRestore()) {
        runRestoreRsync();
    } else {
        // The server is told first and the child started after that. This also happens each time
        // the run comes back from WaitForBackup.
        markBackupStart();
        runBackupRsync();
    }
    recordRunStart();
}

void CBackupTask::State_WaitForBackup_Enter() {
    mStartRequested = false;
    mTooManyConcurrent = false;
    mTaskStatus.mRunStatus = TASK_STATUS_TOO_MANY;
    mTaskStatus.mMessage = "Too many concurrent backups";
    mTimer.set(randomWait());
}

void CBackupTask::State_ClearStorage_Enter() {
    // A run that ended before its rsync started.
    recordRunStart();
    if (!mStorageInUse) return;
    // Stricter than the outcome reported to the user. Exit code 24, where some files vanished,
    // ends as a run with warnings, yet the storage is told that it was no success.
    const bool success = !mStorageAborted && !mStopRequested && mTermCause == 0 && mSecondaryTerm == 0;
    mStorage->clearStorage(success);
}

void CBackupTask::State_FinalStats_Enter() { mTimer.set(kFinalStatsSeconds); }

void CBackupTask::State_Stopping_Enter() {
    if (mProcess) RSProcessMonitor::instance()->StopProcess(mProcess);
}

void CBackupTask::State_Retry_Enter() {
    // mRetryCount was already raised in Clear, so the first retry comes with 1 and waits 60
    // seconds.
    if (mCurrentTask) mScheduler->triggerTaskById(mCurrentTask->id(), getRetryDelay(mTaskStatus.mRetryCount));
}

void CBackupTask::State_Clear_Enter() {
    ZV_ASSERT(!mProcess);
    ZV_ASSERT(mStorageRoot.empty());
    // The files are kept while tracing, so that the rules of the last run can be looked at.
    if (!rsyncTrace()) deleteRuleFiles();

    const bool restore = isRestore();
    bool retryable = false;
    workOutOutcome(retryable);
    std::string statusText;
    // The texts and the result code are taken before the status may turn into a retry wait below,
    // so they describe how this attempt ended.
    DataSet result = mTaskStatus.getResultDS(false, restore, statusText);
    const int resultCode = RepliTaskStatus::resultCode(mTaskStatus.mRunStatus, retryable);

    // Copied because the branch below may clear both members, while the report further down still
    // needs them.
    STask* task = mCurrentTask;
    const bool manual = mManualRun;
    bool retried = false;
    // From the limit of 3 set below, the counts 0, 1 and 2 each allow a retry, so there are three.
    // An attempt of a backup that got files across raises the limit by one, but a count of 6 ends
    // the run however high the limit is.
    if (retryable && mTaskStatus.mRetryCount <= 5 && mTaskStatus.mRetryCount < mTaskStatus.mMaxRetries) {
        ++mTaskStatus.mRetryCount;
        mTaskStatus.mRunStatus = TASK_STATUS_RETRY_WAIT;
        retried = true;
    } else {
        mTaskStatus.mRetryCount = 0;
        mTaskStatus.mMaxRetries = 3;
        mManualRun = false;
        // Comes before onStop(), because the listener then asks for currentTask() and must find
        // none in order to release the bare-metal task. Neither happens before a retry, so that
        // task stays paused during the wait.
        unselectTask();
        if (mCallback) mCallback->onStop();
    }

    if (task) {
        mScheduler->endTask(task->id(), mTaskStatus.mRunStatus, statusText, result);
        if (mTaskStatus.mRunStatus != TASK_STATUS_RETRY_WAIT) {
            // The report needs mOpUUID for its log entries, so the id is cleared after it. An
            // attempt that will be retried ends at the scheduler but is not reported as the end of
            // a run.
            reportRunEnd(restore, manual, resultCode, statusText, result);
            mOpUUID.clear();
        }
        task->onStop();
    }

    // The outcome has been worked out from these flags, so they are reset at the end. Left set, a
    // stop request would send the next run from Idle straight back to Clear.
    mStopRequested = false;
    mResetRequested = false;
    mStorageClearFailed = false;
    mWantRetry = retried;
    if (!mPipeKey.empty()) {
        MessagePipe::instance()->unregisterHandler(this);
        mPipeKey.clear();
    }
    mStorageAborted = false;
    mExpectFinalStats = false;
}

// The first cause that holds decides, so the order is a ranking. A reset comes first, and the
// server's refusal stands before a plain stop because set() also asks for a stop when the server
// status changes; the other way round its reason would be lost.
void CBackupTask::workOutOutcome(bool& retryable) {
    retryable = false;
    E_TaskRunningStatus status;
    std::string message;
    if (mResetRequested) {
        // A reset ends the run as stopped: it is no success.
        status = TASK_STATUS_STOPPED;
    } else if (!mServerStatus.mReady) {
        status = TASK_STATUS_FAILED;
        message = "Aborted by the server (" + mServerStatus.mDetails + ")";
    } else if (mStopRequested) {
        status = TASK_STATUS_STOPPED;
    } else if (mStorageAborted && !mStorageError.empty()) {
        status = TASK_STATUS_FAILED;
        message = mStorageError;
    } else if (mStorageAborted) {
        // An abort without an error text means there was nothing to save, so it gives warnings and
        // not a failure.
        status = TASK_STATUS_WARNINGS;
        message = "No files were selected for backup";
    } else if (mTermCause != 0) {
        status = TASK_STATUS_FAILED;
        message = "Task terminated abnormally";
        DlogFunc(DLOG_DEBUG, "rsync task terminated abnormally - cause %d 2nd %d", mTermCause, mSecondaryTerm);
    } else if (mStorageClearFailed && mSecondaryTerm == 0) {
        // Trouble in clearing the storage is reported only if rsync itself ended with 0. Otherwise
        // the exit code says more and is used instead.
        status = TASK_STATUS_WARNINGS;
        message = mStorageError;
    } else {
        // A negative code becomes a very large unsigned number, matches no row and is reported as
        // an unknown error.
        exitCodeOutcome(static_cast<unsigned>(mSecondaryTerm), message, status, retryable);
    }
    ZV_ASSERT(status != TASK_STATUS_COMPLETED || mSecondaryTerm == 0);
    mTaskStatus.mRunStatus = status;
    mTaskStatus.mMessage = message;
    if (mStorageAborted && isRestore()) {
        mTaskStatus.mRebootRequired = mRebootFlag;
        // A restore that the storage broke off because of a restart has not failed: it is shown as
        // waiting.
        if (mRebootFlag) mTaskStatus.mRunStatus = TASK_STATUS_WAITING;
    } else {
        mTaskStatus.mRebootRequired = false;
    }
}

void CBackupTask::reportRunEnd(bool restore, bool manual, int resultCode, const std::string& statusText,
                               DataSet result) {
    // The log is read first, so the entries for single files come before the entry that closes the
    // run. The test matches the one in backupRsyncArgs() that has rsync write the log.
    if (mSettings.mLogFilesLevel == 0) parseAndLogRsyncLogFile();
    std::string displayMsg;
    if (result.isExist("displayMsg")) displayMsg = result.getAttribute("displayMsg").value("");
    // A run that is not fully successful uses the longer display message if it has one.
    const std::string eventMsg =
        mTaskStatus.mRunStatus == TASK_STATUS_COMPLETED || displayMsg.empty() ? statusText : displayMsg;
    // Earlier attempts are added in, since each attempt counts from zero.
    const int64_t transferredFiles = mTaskStatus.mPrevFiles + mTaskStatus.mFilesDone;
    const int64_t transferredSize = mTaskStatus.mPrevBytes + mTaskStatus.mBytesDone;
    const tDateTime start(mRunStartTime);
    const int mode = manual ? 1 : 0;
    const int syncMode = restore ? 1 : 0;
    const RunOutcome run{start, mode, resultCode, eventMsg, mTaskStatus.mTotalFiles, mTaskStatus.mTotalSize,
                         transferredFiles, transferredSize};
    switch (resultCode) {
    case RC_SUCCESS:
        LogReplicationTaskEnded(mSettings.mHostName, run, mOpUUID, syncMode, 1, "");
        break;
    case RC_WARNINGS:
        LogReplicationTaskEndedWithErrors(mSettings.mHostName, run, mOpUUID, syncMode, 1, "");
        break;
    default:
        LogReplicationTaskFailed(mSettings.mHostName, run, mOpUUID, syncMode, 1, "");
        break;
    }
    if (restore) return;
    // A run with warnings counts as successful, and what is stored is the time it started, not the
    // time it ended. A restore has returned above, so it changes neither this time nor the
    // server's mark.
    if (resultCode == RC_SUCCESS || resultCode == RC_WARNINGS) SetLastRunTime(true, mRunStartTime);
    markBackupEnd(resultCode, statusText, mTaskStatus.mTotalFiles, mTaskStatus.mTotalSize, transferredFiles,
                  transferredSize, displayMsg);
}

void CBackupTask::deleteRuleFiles() {
    for (const std::string& path : {filterRulesFile(), appRulesFile(), excludeRuleFile()}) unlink(path.c_str());
}

int CBackupTask::getRetryDelay(int retry) {
    static const int delays[] = {0, 60, 300, 900};
    // Counts 1, 2 and 3 give 60, 300 and 900 seconds, and anything above stays at 900. A negative
    // count becomes a large unsigned number and gives 900 as well.
    unsigned index = static_cast<unsigned>(retry);
    return delays[index > 3 ? 3 : index];
}

// ---- events ----------------------------------------------------------------

void CBackupTask::terminated(RSProcess* process, TerminationCause cause, int code) {
    ZV_ASSERT(process == mProcess);
    // Cleared before the machine runs, since Running and Stopping both wait for it to be null.
    mProcess = nullptr;
    mTermCause = cause;
    mSecondaryTerm = code;
    mTooManyConcurrent = code == kTooManyConcurrent;
    runStateMachine();
}

bool CBackupTask::processOutput(const void* data, int length) {
    if (rsyncTrace())
        DlogFunc(DLOG_DEBUG, "RSYNC - %s", std::string(static_cast<const char*>(data), static_cast<size_t>(length)).c_str());
    return true;
}

void CBackupTask::storageReady(const std::string& root, const std::vector<BackupStorageIface::Volume>&, bool) {
    ZV_ASSERT(mState == State_PrepareStorage);
    try {
        if (!isRestore()) {
            DataSet additional = DataSet::NullDataSet;
            DataSet excluded = DataSet::NullDataSet;
            mStorage->getAdditionalFiles(additional);
            mAppRules.clear();
            generateRsyncStorageRules(additional, mAppRules);
            mStorage->getStorageExcludeFiles(excluded);
            mExcludeRules.clear();
            generateRsyncStorageRules(excluded, mExcludeRules);
        }
        // Set last, because a root that is not empty is the signal to go on. If making the rules
        // throws, it stays empty and the abort flag ends the run. The storage is still in use in
        // that case, so it is cleared in the normal way.
        mStorageRoot = root;
    } catch (const Exception& e) {
        mStorageAborted = true;
        mStorageError = e.what();
    }
    runStateMachine();
}

void CBackupTask::storageAborted(const std::string& text, bool, bool rebootFlag) {
    mRebootFlag = rebootFlag;
    mStorageAborted = true;
    mStorageRoot.clear();
    // The storage has let go by itself, so clearStorage() will not be called. If rsync is running,
    // this also takes the machine from Running to Stopping.
    mStorageInUse = false;
    mStorageError = text;
    runStateMachine();
}

void CBackupTask::storageClear(bool failed, const std::string& text) {
    if (failed) {
        mStorageClearFailed = true;
        mStorageError = text;
    }
    mStorageInUse = false;
    // Clear asserts that the root is empty, so it is dropped after a failed clean-up too. The
    // failure is kept apart in mStorageClearFailed.
    mStorageRoot.clear();
    runStateMachine();
}

void CBackupTask::evTimerExpired() {
    if (mState == State_FinalStats) DlogFunc(DLOG_DEBUG, "No final stats received");
    // The end of the random wait acts as a new start request, which takes the machine back to
    // Running.
    if (mState == State_WaitForBackup) mStartRequested = true;
    if (!mInStateMachine) runStateMachine();
}

// ---- children --------------------------------------------------------------

std::string CBackupTask::protocol() const {
    // Mode 0 is encrypted on every route, mode 1 on every route except type 1, and other modes use
    // plain rsync.
    const bool secure = mSettings.mSecureConnection == 0 || (mSettings.mSecureConnection == 1 && !mRouteType1);
    return secure ? "rsyncs" : "rsync";
}

std::string CBackupTask::serverPart() const {
    std::string part = mServerAddress;
    // Port 0, which stands for a setting without a port, is left out, and rsync then uses the
    // default of the protocol.
    if (mSettings.mPort > 0) part += ":" + std::to_string(mSettings.mPort);
    return part;
}

// The letters after the first are the same in both forms: recurse, keep file times, but leave the
// times of folders alone.
std::string CBackupTask::verbosity() const { return rsyncTrace() ? "-vrtO" : "-qrtO"; }

bool CBackupTask::withExtensions() const {
    unsigned long long version = 0;
    // An unknown server version counts as one without the extensions, so the option is not sent to
    // a server that may refuse it.
    if (mServerVersion.empty() || !StringUtils::s2ver(mServerVersion, version)) return false;
    return !StringUtils::isVerBefore(version, "2.5.16.0");
}

std::vector<std::pair<std::string, std::string>> CBackupTask::rsyncEnv() const {
    // The password travels in the child's environment, which only its own
    // user may read, never on its command line.
    return {{"RSYNC_PASSWORD", mSettings.mPassword}};
}

std::vector<std::string> CBackupTask::backupRsyncArgs() {
    // Share and user may not hold a slash, which would end their part of the link early, while the
    // subdirectory may. The exception turns into a failed run in runBackupRsync().
    if (!safeRemoteText(mSettings.mShare) || mSettings.mShare.find('/') != std::string::npos ||
        !safeRemoteText(mSettings.mSubdir) || !safeRemoteText(mSettings.mUser) ||
        mSettings.mUser.find('/') != std::string::npos)
        throw Exception("Invalid backup settings");
    mLocalSettings.OptimizeDB();
    DataSet exclude = readOrNull(mDB, "/config/backup/remote/excludeFilesFilter");
    DataSet matching = readOrNull(mDB, "/config/backup/remote/matchingFilesFilter");
    if (mkdir(runDir().c_str(), 0755) != 0 && errno != EEXIST)
        throw Exception("Cannot create the rules folder", runDir() + ": " + strerror(errno));
    std::string filterRules;
    mRules.CreateRules(mLocalSettings.getRulesRoot(), exclude, matching, filterRules, true);
    writeRules(filterRulesFile(), filterRules);

    std::vector<std::string> args{verbosity(), "--modify-window=1"};
    if (withExtensions()) args.push_back("--zovra-extensions");
    if (!mDeltaXfer) args.push_back("--whole-file");
    // 0 moves deleted files to .Trash and falls through, so it also gets the delete options; 1
    // deletes outright; any other value leaves files on the server that are gone here. The P rules
    // protect folders on the receiving side, without which "--delete" would empty the trash
    // itself.
    switch (mSettings.mDeletedFileHandling) {
    case 0:
        args.insert(args.end(), {"--backup-only-del", "--backup-dir=.Trash", "-f", "P /.Trash/***"});
        [[fallthrough]];
    case 1:
        args.insert(args.end(), {"--delete", "--delete-excluded", "-f", "P /Computer/***", "-f", "P /SystemState/***"});
        break;
    default:
        break;
    }
    // 0 is a valid threshold, -1 means not given. With 500 the options read "--inplace-from=500M"
    // and "--ignore-times-from=500M".
    if (mSettings.mInplaceThresholdMB >= 0) {
        const long long mb = static_cast<long long>(mSettings.mInplaceThresholdMB);
        args.push_back(StringUtils::formatString(0, "--inplace-from=%lldM", mb));
        args.push_back(StringUtils::formatString(0, "--ignore-times-from=%lldM", mb));
    }
    args.insert(args.end(), {"--max-name-len=255", "-f", "P /.result.xml"});
    // rsync obeys the first rule that matches, so order is rank: the storage's excludes come
    // before the app rules, then /sys and /proc, and the user's selection last. Moved further up,
    // the selection could bring back files the storage wants left out.
    if (!mExcludeRules.empty()) {
        writeRules(excludeRuleFile(), mExcludeRules);
        args.push_back("--exclude-from=" + excludeRuleFile());
    }
    if (!mAppRules.empty()) {
        writeRules(appRulesFile(), mAppRules);
        args.push_back("--filters-from=" + appRulesFile());
    }
    args.insert(args.end(), {"-f", "- /sys/***", "-f", "- /proc/***", "--include-from=" + filterRulesFile()});
    if (mSettings.mBackupExtendedAttributes) args.insert(args.end(), {"--acls", "--xattrs"});
    args.insert(args.end(), {"--links", "--perms", "--devices", "--specials", "--owner", "--group", "--numeric-ids",
                             "--timeout=600", "--progress"});
    if (!rsyncTrace()) args.push_back("--nas-progress");
    args.push_back("--no-inc-stats");
    if (mSettings.mLogFilesLevel == 0) args.push_back("--log-file=" + Paths::get(PathId::RsyncLogFile));
    // The slash at the end makes rsync copy what is in the folder and not the folder itself. A
    // root of "/" already has it.
    args.push_back(mStorageRoot == "/" ? mStorageRoot : mStorageRoot + "/");
    args.push_back(protocol() + "://" + mSettings.mUser + "@" + serverPart() + "/" + mSettings.mShare + "/" +
                   mSettings.mSubdir);
    return args;
}

std::vector<std::string> CBackupTask::buildRestoreRsyncParam() {
    std::vector<std::string> args{verbosity(), "--modify-window=1"};
    if (mSettings.mBackupExtendedAttributes) args.insert(args.end(), {"--acls", "--xattrs"});
    args.insert(args.end(), {"--links", "--perms", "--devices", "--specials", "--owner", "--group", "--numeric-ids",
                             "--log-file=" + Paths::get(PathId::RsyncDaemonLog)});
    if (mRestoreWholeFiles) args.push_back("--whole-file");
    if (withExtensions()) args.push_back("--zovra-extensions");
    // Keeps a restore from writing over the agent's own program, settings and rules files while it
    // runs. They stand ahead of the selection, which restoreRsyncArgs() adds later, and so win
    // over it. No delete option is given, so local files missing from the backup stay.
    args.insert(args.end(), {"-f", "- " + Paths::get(PathId::InstallDir) + "/***", "-f", "- " + runDir() + "/***",
                             "-f", "- /etc/zovra/***", "-f", "- /sys/***", "-f", "- /proc/***", "--timeout=600",
                             "--progress"});
    if (!rsyncTrace()) args.push_back("--nas-progress");
    return args;
}

std::vector<std::string> CBackupTask::restoreRsyncArgs() {
    if (!safeRemotePath(mRestoreSource) || !safeLocalFolder(mRestoreTarget) || !safeRemoteText(mSettings.mUser))
        throw Exception("Invalid restore source");
    std::vector<std::string> args = buildRestoreRsyncParam();
    if (mkdir(runDir().c_str(), 0755) != 0 && errno != EEXIST)
        throw Exception("Cannot create the rules folder", runDir() + ": " + strerror(errno));
    std::string filterRules;
    mRules.CreateRules(mRestoreSet, DataSet::NullDataSet, DataSet::NullDataSet, filterRules, false);
    writeRules(filterRulesFile(), filterRules);
    if (!mAppRules.empty()) {
        writeRules(appRulesFile(), mAppRules);
        args.push_back("--filters-from=" + appRulesFile());
    }
    args.push_back("--include-from=" + filterRulesFile());
    // mRestoreSource begins with a slash, so none is put after the server. The one at the end
    // makes rsync copy the contents into the target.
    args.push_back(protocol() + "://" + mSettings.mUser + "@" + serverPart() + mRestoreSource + "/");
    // The target lies below the root the storage has prepared. With a root of "/" it is the folder
    // as the user gave it.
    args.push_back(joinRoot(mStorageRoot, mRestoreTarget));
    return args;
}

void CBackupTask::runBackupRsync() {
    try {
        runRsyncDo(mRsyncPath, backupRsyncArgs());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "runBackupRsync: %s", e.what());
        // No child exists, so terminated() will not be called and the cause is set here. Any value
        // other than 0 makes workOutOutcome() report an abnormal end.
        mTermCause = -3;
        mSecondaryTerm = 0;
    }
}

void CBackupTask::runRestoreRsync() {
    try {
        runRsyncDo(mRsyncPath, restoreRsyncArgs());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "runRestoreRsync: %s", e.what());
        mTermCause = -3;
        mSecondaryTerm = 0;
    }
}

void CBackupTask::runRsyncDo(const std::string& program, const std::vector<std::string>& args) {
    RSProcessMonitor::Command command(program.c_str(), args);
    command.mStopper = mStopper.get();
    command.mRedirectOutput = rsyncTrace();
    command.mLineByLine = rsyncTrace();
    command.mExtras.env = rsyncEnv();
    // Only the child runs at the lowest priority; the daemon keeps its own.
    command.mExtras.nice = kChildNice;
    // Reset before the start, so that the results of an earlier child cannot be taken for those of
    // this one.
    mTermCause = 0;
    mSecondaryTerm = 0;
    RSProcessMonitor::instance()->RunProcess(command, this, &mProcess);
    if (mProcess && mProcess->GetPID() > 0) {
        // A child with process id 1234 sends its messages under "rsync-1234". Without a child the
        // key is emptied, which tells Clear and the destructor that there is nothing to
        // unregister.
        mPipeKey = StringUtils::formatString(0, "rsync-%d", mProcess->GetPID());
        MessagePipe::instance()->registerHandler(mPipeKey, this);
    } else {
        mPipeKey.clear();
    }
}

// ---- pipe messages ---------------------------------------------------------

int CBackupTask::MsgHandler(const char* text) {
    if (!text) return 0;
    std::vector<std::string> fields;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == ';' || *p == '\0') {
            // Empty fields are dropped, so "1;;5" gives two fields, "1" and "5". The positions
            // used by the handlers count the fields that hold text.
            if (p > start) fields.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    if (fields.empty()) return 0;
    char* end = nullptr;
    long type = strtol(fields[0].c_str(), &end, 10);
    // A first field that is not wholly a number becomes type 0, which no case handles, so the
    // message is ignored.
    if (!end || *end != '\0') type = 0;
    switch (type) {
    case 1:
        // The handlers read their fields by position without checking, so the smallest count for
        // each type is ensured here and shorter messages are dropped.
        if (fields.size() < 8) {
            ZV_ASSERT(fields.size() >= 8);
            return 0;
        }
        ProgressMsgHandler(fields);
        break;
    case 2:
        if (fields.size() < 4) {
            ZV_ASSERT(fields.size() >= 4);
            return 0;
        }
        FailedXferMsgHandler(fields);
        break;
    case 3:
        if (fields.size() < 8) {
            ZV_ASSERT(fields.size() >= 8);
            return 0;
        }
        StatsMsgHandler(fields);
        break;
    case 4:
        if (fields.size() < 5) {
            ZV_ASSERT(fields.size() >= 5);
            return 0;
        }
        FailedServerXferMsgHandler(fields);
        break;
    default:
        break;
    }
    return 0;
}

namespace {

long long toInt(const std::string& text) { return strtoll(text.c_str(), nullptr, 10); }

}  // namespace

void CBackupTask::ProgressMsgHandler(const std::vector<std::string>& fields) {
    const int phase = static_cast<int>(toInt(fields[1]));
    // A negative phase marks the closing message of a transfer.
    const bool final = phase < 0;
    RepliTaskStatus& st = mTaskStatus;
    st.mFilesDone = toInt(fields[2]);
    st.mBytesDone = toInt(fields[5]);
    st.mFailedFiles = toInt(fields[7]);
    // Shorter messages lack the synced figures, and the transferred ones stand in for them.
    const bool full = fields.size() >= 11;
    st.mSyncedFiles = full ? toInt(fields[9]) : st.mFilesDone;
    st.mSyncedBytes = full ? toInt(fields[10]) : st.mBytesDone;
    const int64_t totalFiles = static_cast<int32_t>(toInt(fields[4]));
    const int64_t totalBytes = toInt(fields[6]);
    if (isRestore()) {
        st.mTotalFiles = totalFiles;
        st.mTotalSize = totalBytes;
    } else if (final) {
        // Totals that were already settled may grow at the end but not shrink: with 100 files
        // known, a closing total of 110 is taken and one of 90 is ignored. While the totals are
        // still being collected, the closing ones are taken as they are.
        const bool grew = totalFiles > st.mTotalFiles || totalBytes > st.mTotalSize;
        if (st.mCollecting || grew) {
            if (grew) DlogFunc(DLOG_DEBUG, "Ending backup - totals have changed during transfer");
            st.mTotalFiles = totalFiles;
            st.mTotalSize = totalBytes;
        }
        // At least one file got across, so the attempt made progress and earns one more retry.
        if (st.mFailedFiles < st.mFilesDone) ++st.mMaxRetries;
    }
    if (final) {
        st.mCollecting = false;
        st.mFinished = true;
        // This is what FinalStats waits for. The message may come before or after the child's end,
        // so the machine is run at the end of this method in either case.
        mExpectFinalStats = false;
    }
    if (rsyncTrace()) {
        const std::string name = fields.size() >= 12 ? fields[11] : "(unknown)";
        DlogFunc(DLOG_DEBUG, "Sync progress update: %d%% complete, transferred %s, file size %s, working on \"%s\"",
                 st.getPercentage(), StringUtils::bytes2s(static_cast<unsigned long long>(st.mBytesDone)).c_str(),
                 StringUtils::bytes2s(static_cast<unsigned long long>(toInt(fields[8]))).c_str(),
                 name.c_str());
    }
    if (final) runStateMachine();
}

void CBackupTask::StatsMsgHandler(const std::vector<std::string>& fields) {
    // Once the totals are closed, by a negative phase here or by the closing progress message,
    // later stats are ignored.
    if (!mTaskStatus.mCollecting) return;
    mTaskStatus.mTotalFiles = toInt(fields[4]);
    mTaskStatus.mTotalSize = toInt(fields[6]);
    if (toInt(fields[1]) < 0) mTaskStatus.mCollecting = false;
}

void CBackupTask::FailedXferMsgHandler(const std::vector<std::string>& fields) {
    const long long error = toInt(fields[1]);
    std::string path = fields[2];
    if (!path.empty() && path[0] == '"') {
        path.erase(0, 1);
        if (!path.empty() && path.back() == '"') path.pop_back();
    }
    // The child names files below the storage root. With a root of "/snap", "/snap/home/a" is
    // logged as "/home/a", the path the user knows.
    if (!mStorageRoot.empty() && path.compare(0, mStorageRoot.size(), mStorageRoot) == 0)
        path.erase(0, mStorageRoot.size());
    std::string reason;
    // These are Linux errno values. The ones that mean much the same to a user share a text, and
    // the others are shown as a number.
    switch (error) {
    case 1:
    case 13: reason = " (Permission denied)"; break;
    case 2: reason = " (File does not exist)"; break;
    case 5: reason = " (I/O error)"; break;
    case 12: reason = " (Out of memory)"; break;
    case 16:
    case 26: reason = " (File is busy)"; break;
    default: reason = " (" + std::to_string(error) + ")"; break;
    }
    logFailedFile(path, fields[3] + reason);
}

void CBackupTask::FailedServerXferMsgHandler(const std::vector<std::string>& fields) {
    const long long code = toInt(fields[1]);
    std::string path = fields[2];
    if (!path.empty() && path[0] == '"') {
        path.erase(0, 1);
        // Everything from the last quote on is cut, so text after the closing quote does not end
        // up in the path. Quotes inside the name are kept.
        const size_t quote = path.rfind('"');
        if (quote != std::string::npos) path.erase(quote);
    }
    std::string message = fields[3];
    if (code != 0) message += " (" + fields[4] + ")";
    logFailedFile(path, message);
}

void CBackupTask::logFailedFile(const std::string& path, const std::string& message) {
    std::string folder = path;
    std::string fileName;
    // A path without a folder part is logged as a bare name with an empty folder.
    if (!StringUtils::removeLastElem(folder, '/', fileName)) {
        fileName = path;
        folder.clear();
    }
    // Counts 0 to 99 are logged and the rest are dropped, so a run in which thousands of files
    // fail does not flood the log. The figures in the task status are not affected.
    if (mFailuresLogged++ >= kMaxFailureEvents) return;
    const int retry = mTaskStatus.mRetryCount;
    LogFileSyncFailed(mOpUUID, fileName, folder, RC_FAILURE, message, retry == 0 ? "" : std::to_string(retry), "");
}

bool extractPathAndFileName(const std::string& line, std::string& path, std::string& fileName) {
    std::string text = line;
    while (!text.empty() && strchr("\t\n\v\f\r ", text.back())) text.pop_back();
    // "docs/a.txt" with its line end gives "docs" and "a.txt", and "a.txt" alone gives "/" as its
    // path. A text that ends in a slash names a folder, leaves no file name and is refused.
    if (text.empty()) return false;
    const size_t separator = text.find_last_of("/\\");
    fileName = separator == std::string::npos ? text : text.substr(separator + 1);
    if (fileName.empty()) return false;
    path = separator == std::string::npos ? "/" : text.substr(0, separator);
    return true;
}

void CBackupTask::parseAndLogRsyncLogFile() {
    const std::string logPath = Paths::get(PathId::RsyncLogFile);
    // Never follow a link planted in the log's place.
    int fd = open(logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    FILE* file = fdopen(fd, "r");
    if (!file) {
        // fdopen() did not take over the descriptor, so it is closed by hand. After success
        // fclose() closes both.
        close(fd);
        return;
    }
    char piece[512];
    // A line longer than 511 characters arrives in several pieces, each judged by itself. Pieces
    // without a marker are skipped.
    while (fgets(piece, sizeof piece, file)) {
        const char* status = nullptr;
        std::string path, fileName;
        if (rsyncLogEntry(piece, status, path, fileName))
            LogReplicationFile(fileStatusOrdinal(status), mOpUUID, fileName, path, RC_SUCCESS, "", "");
    }
    fclose(file);
    // Removed after reading, or the next run would report the same files again.
    unlink(logPath.c_str());
}

bool CBackupTask::rsyncLogEntry(const char* piece, const char*& status, std::string& path, std::string& fileName) {
    struct Marker {
        const char* text;
        const char* status;
    };
    static const Marker markers[] = {{"f+++++++++ ", "new"}, {"f.st...... ", "modified"}, {"deleting   ", "deleted"}};
    for (const Marker& marker : markers) {
        const char* found = strstr(piece, marker.text);
        if (!found) continue;
        // All three markers are 11 characters long, padding included, so the name begins at found
        // + 11. A marker of another length would need its own offset. File changes of a kind not
        // listed here are not reported.
        status = marker.status;
        return extractPathAndFileName(found + 11, path, fileName);
    }
    return false;
}

// ---- exit codes ------------------------------------------------------------

void CBackupTask::exitCodeOutcome(unsigned code, std::string& message, E_TaskRunningStatus& status, bool& retryable) {
    struct Row {
        unsigned code;
        const char* message;
        E_TaskRunningStatus status;
        bool retryable;
    };
    // The last column tells whether Clear may try again. Code 30, a timeout, is a failure worth a
    // retry; 101, wrong credentials, is a failure that another try would not cure; 24 gives
    // warnings and no retry. A code without a row fails without a retry.
    static const Row rows[] = {
        {0, "Completed successfully", TASK_STATUS_COMPLETED, false},
        {1, "Internal Error: Rsync Syntax Error", TASK_STATUS_FAILED, false},
        {2, "The remote rsync server is using an incompatible rsync version", TASK_STATUS_FAILED, false},
        {3, "The specified input/output folders are invalid", TASK_STATUS_FAILED, false},
        {4, "An option was used that the server does not support", TASK_STATUS_FAILED, false},
        {5, "Connection failed. This may indicate a network error", TASK_STATUS_FAILED, false},
        {6, "Internal Error: rsync daemon unable to append to log-file", TASK_STATUS_FAILED, false},
        {10, "Error in network connection", TASK_STATUS_FAILED, true},
        {11, "Error during file I/O", TASK_STATUS_FAILED, true},
        {12, "The data connection was terminated. This might indicate network problems", TASK_STATUS_FAILED, true},
        {13, "Errors with program diagnostics", TASK_STATUS_FAILED, false},
        {14, "SSH connection failed", TASK_STATUS_FAILED, true},
        {17, "Failed to establish data connection. This may indicate a network error", TASK_STATUS_FAILED, true},
        {20, "Terminated by signal", TASK_STATUS_FAILED, true},
        {21, "Failed to wait for process id", TASK_STATUS_FAILED, false},
        {22, "Out of memory", TASK_STATUS_FAILED, true},
        {23, "", TASK_STATUS_WARNINGS, false},
        {24, "Some files vanished", TASK_STATUS_WARNINGS, false},
        {25, "Some files were not deleted due to limit", TASK_STATUS_WARNINGS, false},
        {30, "Timeout during sending/receiving data", TASK_STATUS_FAILED, true},
        {100, "No more room on storage device", TASK_STATUS_FAILED, false},
        {101, "Incorrect credentials", TASK_STATUS_FAILED, false},
        {102, "Unauthorized to access share", TASK_STATUS_FAILED, false},
        {103, "Too many concurrent backups", TASK_STATUS_FAILED, false},
        {104, "Disk quota exceeded", TASK_STATUS_FAILED, false},
        {105, "Unauthorized to write to remote share", TASK_STATUS_FAILED, false},
    };
    for (const Row& row : rows) {
        if (row.code != code) continue;
        message = row.message;
        status = row.status;
        retryable = row.retryable;
        return;
    }
    message = "Unknown error";
    status = TASK_STATUS_FAILED;
    retryable = false;
}

// ---- status and server marks -------------------------------------------------

void CBackupTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& description,
                              DataSet& result) {
    status = mTaskStatus.mRunStatus;
    const char* stopping = isRestore() ? "Stopping restore process" : "Stopping backup process";
    // While the storage is being prepared or cleared, rsync has no progress to show, so the
    // storage gives the text and percentage. A pending stop then replaces its text, as the user
    // should see that the request was heard.
    if (mState == State_PrepareStorage || mState == State_ClearStorage) {
        mStorage->getStatus(description, percentage, result, 0);
        if (mStopRequested) {
            description = stopping;
            status = TASK_STATUS_STOPPING;
        }
    } else if (mState == State_Stopping) {
        percentage = mTaskStatus.getPercentage();
        description = stopping;
        status = TASK_STATUS_STOPPING;
    } else {
        percentage = mTaskStatus.getPercentage();
        result = mTaskStatus.getResultDS(true, isRestore(), description);
    }
}

void CBackupTask::updateLogViewerParams(int64_t totalSize, int64_t transferredSize, int64_t files) {
    mTaskStatus.mTotalSize += totalSize;
    mTaskStatus.mBytesDone += transferredSize;
    mTaskStatus.mFilesDone += files;
    // The files count as done and as part of the total, so the two figures stay in step.
    mTaskStatus.mTotalFiles += files;
}

void CBackupTask::markBackupStart() { BackupServerCommands::sendMarkStart("files"); }

void CBackupTask::markBackupEnd(int resultCode, const std::string& resultMsg, int64_t totalFiles, int64_t totalSize,
                                int64_t transferredFiles, int64_t transferredSize,
                                const std::string& resultDisplayMsg) {
    BackupServerCommands::EndParam end;
    end.backupType = "files";
    end.resultCode = enumString("GenericRC", resultCode);
    end.resultMsg = resultMsg;
    end.totalFiles = totalFiles;
    end.totalSize = totalSize;
    end.transferredFiles = transferredFiles;
    end.transferredSize = transferredSize;
    end.resultDisplayMsg = resultDisplayMsg;
    BackupServerCommands::sendMarkEnd(end);
}

// ---- scheduling and commands -------------------------------------------------

long CBackupTask::GetLastRunTime(bool successful) {
    const std::string path = std::string(kPersStatusPath) + (successful ? "/lastSuccessfulRun" : "/lastStartRun");
    DataSet value = readOrNull(mDB, path);
    // 0 stands for no known run, whether the value is missing, empty or cannot be read.
    if (value == DataSet::NullDataSet) return 0;
    const char* text = value.value(nullptr);
    if (!text || !*text) return 0;
    return static_cast<long>(tDateTime(std::string(text)).seconds());
}

void CBackupTask::SetLastRunTime(bool successful, long seconds) {
    const std::string path = std::string(kPersStatusPath) + (successful ? "/lastSuccessfulRun" : "/lastStartRun");
    if (!mDB->setWithTransaction(path, DataSet(tDateTime(seconds))))
        DlogFunc(DLOG_ERROR, "CBackupTask: cannot write %s", path.c_str());
}

CBackupTask::STask* CBackupTask::otherTask(STask* task) const {
    return task == mBackupTask.get() ? mRestoreTask.get() : mBackupTask.get();
}

void CBackupTask::selectTask(STask* task) {
    // The task stays selected through all retries of a run, so a second one can be selected only
    // after unselectTask(). Selecting the same task again changes nothing.
    ZV_ASSERT(mCurrentTask == NULL || mCurrentTask == task);
    if (mCurrentTask == task) return;
    mCurrentTask = task;
    otherTask(task)->setOtherSelected(true);
}

void CBackupTask::unselectTask() {
    if (!mCurrentTask) return;
    STask* other = otherTask(mCurrentTask);
    mCurrentTask = nullptr;
    other->setOtherSelected(false);
}

bool CBackupTask::serverAvailable() const {
    // Checks what a link to the server needs. The port is not among it, since serverPart() can do
    // without one.
    return mConnected && !mServerAddress.empty() && !mSettings.mShare.empty() && !mSettings.mUser.empty() &&
           !mSettings.mPassword.empty();
}

// The first check that fails gives the reason shown to the user, so the order runs from the most
// basic cause to the most particular.
bool CBackupTask::mayBackup(std::string& reason) {
    reason.clear();
    if (!serverAvailable()) {
        reason = "Not connected to service";
        return false;
    }
    if (!mServerStatus.mReady) {
        reason = mServerStatus.mDetails;
        return false;
    }
    if (!mSettings.mEnabled) {
        reason = "Backup is disabled";
        return false;
    }
    if (!mBackupExtStatus.mOk) {
        reason = mBackupExtStatus.mReason;
        return false;
    }
    return true;
}

// Asks for less than a backup: files can be restored while backups are switched off or the server
// reports itself not ready.
bool CBackupTask::mayRestore(std::string& reason) {
    reason.clear();
    if (!serverAvailable()) {
        reason = "Not connected to service";
        return false;
    }
    if (!mRestoreExtStatus.mOk) {
        reason = mRestoreExtStatus.mReason;
        return false;
    }
    return true;
}

void CBackupTask::updateTasksEnabled() {
    std::string reason;
    bool ok = mayBackup(reason);
    mBackupTask->setEnabled(ok, reason);
    ok = mayRestore(reason);
    mRestoreTask->setEnabled(ok, reason);
}

void CBackupTask::checkStart(bool restore) {
    // A run that waits for its retry still has its task selected, so a manual start is refused
    // then as well. All four combinations end in an exception.
    if (mCurrentTask) {
        const bool currentIsRestore = mCurrentTask == mRestoreTask.get();
        if (!currentIsRestore && !restore) throw Exception("Backup is already running", "Backup is already running");
        if (!currentIsRestore && restore)
            throw Exception("Cannot restore while backup is running", "Cannot restore while backup is running");
        if (currentIsRestore && !restore)
            throw Exception("Cannot backup while restore is running", "Cannot backup while restore is running");
        throw Exception("Restore is already running", "Restore is already running");
    }
    std::string reason;
    if (!(restore ? mayRestore(reason) : mayBackup(reason))) throw Exception(reason, reason);
}

void CBackupTask::startBackup() {
    checkStart(false);
    // Set together with the selection before the trigger, because taskTrigerred() lets a manual
    // run pass only for the task already selected. The run itself still begins through the
    // scheduler.
    mManualRun = true;
    selectTask(mBackupTask.get());
    mScheduler->triggerTask(mBackupTask.get(), 0);
}

void CBackupTask::startRestore(const RestoreParams& params) {
    checkStart(true);
    std::string source = params.mPathToRepository;
    // Without a given path the restore reads from where the backup writes, for instance
    // "/share/subdir".
    if (source.empty()) source = "/" + mSettings.mShare + "/" + mSettings.mSubdir;
    // The source goes into the link's address: a text that could move the
    // link (and the password) to another host is refused.
    if (!safeRemotePath(source) || !safeLocalFolder(params.mRestoreRootFolder) || !safeRemoteText(mSettings.mUser))
        throw Exception("Invalid restore source", "Invalid restore source");
    // The parameters are stored only after all checks have passed. They are kept as members
    // because a retry uses them again.
    mRestoreSet = params.mDirectoryTree;
    mRestoreSource = source;
    mRestoreTarget = params.mRestoreRootFolder;
    mAutoRebootGiven = params.mAutomaticRebootGiven;
    mRestoreWholeFiles = params.mWholeFiles;
    mManualRun = true;
    selectTask(mRestoreTask.get());
    mScheduler->triggerTask(mRestoreTask.get(), 0);
}

void CBackupTask::stop() {
    mStartRequested = false;
    mStopRequested = true;
    // Without this a run that is being stopped could still be taken for one with a retry due. A
    // stop during the retry wait finds the machine in Idle, which goes through Clear and ends the
    // run as stopped.
    mWantRetry = false;
    runStateMachine();
}

void CBackupTask::reset() {
    mBackupSinceReset = false;
    mStartRequested = false;
    mWantRetry = false;
    mStopRequested = true;
    // Makes the outcome "stopped" ahead of any other cause. Clearing mBackupSinceReset above lets
    // the server's saved status be loaded again.
    mResetRequested = true;
    runStateMachine();
    mScheduler->unregisterTask(mBackupTask.get());
    registerBackupTask();
}

void CBackupTask::loadPersistentStatus(DataSet data) {
    // The server's record is older than anything that has happened here since the reset, so it
    // must not replace the status of a backup that has run or is running.
    if (mBackupSinceReset || mCurrentTask) return;
    mScheduler->loadPersStatus(mBackupTask->id(), data);
}

void CBackupTask::taskTrigerred(STask* task, bool start) {
    if (start) {
        ZV_ASSERT(mState == State_Idle);
        ZV_ASSERT(!mWantRetry || task == mCurrentTask);
        ZV_ASSERT(!mManualRun || task == mCurrentTask);
        // The tests repeat the assertions as plain returns, so a trigger at the wrong time is
        // dropped rather than starting a second run.
        if (mState != State_Idle) return;
        if ((mWantRetry || mManualRun) && task != mCurrentTask) return;
        // A scheduled run selects its task here. Retries and manual runs come with the task
        // already selected.
        if (!mWantRetry && !mManualRun) selectTask(task);
        ZV_ASSERT(mCurrentTask->isEnabled());
        mStartRequested = true;
        runStateMachine();
        return;
    }
    // The scheduler may end just the task that runs. The rest does the same as stop().
    if (task != mCurrentTask) {
        ZV_ASSERT(task == mCurrentTask);
        return;
    }
    mStartRequested = false;
    mStopRequested = true;
    mWantRetry = false;
    runStateMachine();
}

void CBackupTask::set(const CBackupSettings& settings, const CServerStatus& serverStatus) {
    // These fields take no part in sameButSchedule(), so they are copied first, and a change in
    // them alone reaches the next attempt without ending the present one.
    mSettings.mBackupExtendedAttributes = settings.mBackupExtendedAttributes;
    mSettings.mShareSupportsXattrs = settings.mShareSupportsXattrs;
    mSettings.mLogFilesLevel = settings.mLogFilesLevel;
    // The port and the host name end no run, yet the next attempt must use
    // them: a NAS that comes back on another port is reached there.
    mSettings.mPort = settings.mPort;
    mSettings.mHostName = settings.mHostName;
    bool changed = false;
    bool scheduleChanged = false;
    // A real change replaces the whole record, including the schedule, and ends the current run
    // below. A change of the schedule alone goes to the scheduler and lets the run finish.
    if (!mSettings.sameButSchedule(settings)) {
        mSettings = settings;
        changed = true;
        scheduleChanged = true;
    } else {
        scheduleChanged = !mSettings.sameSchedule(settings);
    }
    if (mServerStatus != serverStatus) {
        mServerStatus = serverStatus;
        changed = true;
    }
    if (scheduleChanged) {
        mSettings.mSchedule = settings.mSchedule;
        TaskSchedule schedule;
        std::string error;
        // toStruct() returns true on error. The half-filled schedule is then replaced by an empty
        // one, which never runs.
        if (mSettings.mSchedule != DataSet::NullDataSet && schedule.toStruct(mSettings.mSchedule, error))
            schedule = TaskSchedule();
        // The scheduler gets the time of the last start along with the plan, so it does not treat
        // the task as one that has never run.
        schedule.mLastRun = GetLastRunTime(false);
        schedule.mLastRunSet = true;
        mScheduler->modifyTask(mBackupTask->id(), &schedule);
    }
    if (changed) {
        updateTasksEnabled();
        // The rest of this run would work with settings that no longer hold.
        if (mCurrentTask) mStopRequested = true;
        runStateMachine();
    }
}

void CBackupTask::setConnStatus(bool connected, bool routeType1, const std::string& serverAddress,
                                const std::string& serverVersion) {
    mConnected = connected;
    mRouteType1 = routeType1;
    mServerAddress = serverAddress;
    mServerVersion = serverVersion;
    updateTasksEnabled();
    // A change of connection does not stop an rsync that is running, whose own exit code will
    // tell. A run that is waiting for its retry is ended here.
    if (mCurrentTask && mWantRetry) mStopRequested = true;
    runStateMachine();
}

void CBackupTask::setExtStatus(const CBackupExternalStatus& backupStatus, const CBackupExternalStatus& restoreStatus) {
    // The listener calls this at the start of each file-level run too. Without this early return
    // the unchanged statuses would reach the stop below, and every backup would end itself.
    if (backupStatus == mBackupExtStatus && restoreStatus == mRestoreExtStatus) {
        mBackupExtStatus = backupStatus;
        mRestoreExtStatus = restoreStatus;
        return;
    }
    mBackupExtStatus = backupStatus;
    mRestoreExtStatus = restoreStatus;
    updateTasksEnabled();
    if (mCurrentTask) mStopRequested = true;
    runStateMachine();
}

// Lets the storage judge an app selection before it is saved. The text set on the transaction is
// what the caller sees as the reason for the refusal. A document without an app selection passes,
// and an exception counts as a refusal.
bool CBackupTask::verify(DB* db, DBTransaction* tx, const std::string&, DataSet data) {
    try {
        if (data == DataSet::NullDataSet || !data.isExist("files")) return true;
        DataSet files = data.getAttribute("files");
        if (files == DataSet::NullDataSet || !files.isExist("appSelection")) return true;
        bool xattrs;
        // The attribute switch comes from the same source that dsToSettings() uses: the remote
        // settings with "useGlobal", otherwise the block itself.
        if (files.getBoolValueIfExist("useGlobal", true)) {
            DataSet global = readOrNull(db, "/config/backup/remote/backupExtendedAttributes");
            xattrs = global != DataSet::NullDataSet && global.boolValue(false);
        } else {
            xattrs = files.getBoolValueIfExist("backupExtendedAttributes", false);
        }
        std::string error;
        if (!mStorage->verifyAppBackupSet(files.getAttribute("appSelection"), xattrs, error)) {
            tx->setError(error.c_str());
            return false;
        }
        return true;
    } catch (const Exception&) {
        DlogFunc(DLOG_ERROR, "BUG CBackupTask - verifying backupset");
        return false;
    }
}

void CBackupTask::apply(DB*, DBTransaction*, const std::string&, DataSet data) {
    try {
        if (data == DataSet::NullDataSet || !data.isExist("files")) return;
        DataSet files = data.getAttribute("files");
        // Missing means true, so "--whole-file" is added only if the switch is turned off. A
        // document without a "files" block leaves the present value as it is.
        if (files != DataSet::NullDataSet) mDeltaXfer = files.getBoolValueIfExist("useDeltaXfer", true);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "CBackupTask::apply: %s", e.what());
    }
}
