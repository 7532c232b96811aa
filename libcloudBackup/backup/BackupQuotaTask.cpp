/*
 * Adds up the number and size of the files a backup would take, as a background task. calcQuota
 * does the work on the calling thread: it registers with BgTaskMgr, has the storage list
 * application files, merges these into the backup trees, walks the shares and closes the task.
 * Progress goes through report into mQuotaData, whose runStatus comes back as the answer, so a
 * stop from another thread is noticed at the next report. The storage answers through the storage
 * callbacks, which move mListAppState and wake the waiting calculation. mRunning is not set by
 * calcQuota; it changes through setRunning.
 */
#include "libcloudBackup/backup/BackupQuotaTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "db/Schema.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/backupSets/FilterFilesIterator.h"

#include <algorithm>

namespace {

const char* const kTaskName = "Calculate backup quota";

bool tracing() { return (gDLevel & DBG_BACKUP) != 0; }

}  // namespace

void BackupQuotaData::setText(const std::string& text) {
    // A lock of its own, so that queryBgTask can read the text without taking mMutex.
    std::lock_guard<std::mutex> lock(mTextLock);
    mText = text;
}

std::string BackupQuotaData::text() {
    std::lock_guard<std::mutex> lock(mTextLock);
    return mText;
}

// Starts a run from zero. Setting runStatus back to RS_SYNC_OK also lifts the cancellation of an
// earlier run.
void BackupQuotaData::initialize() {
    totalFiles = 0;
    totalSize = 0;
    bgTaskId = 0;
    taskStatus = TASK_STATUS_WAITING;
    runStatus = RS_SYNC_OK;
    lastEndTime = 0;
    setText(kTaskName);
}

int BackupQuotaTaskProgCallback::updateTotal(const std::string& text, int files, long long bytes,
                                             E_BgTaskInternalStatus) {
    // Files and bytes are increments, not totals: reports of 3 and then 2 files leave 5. Callers
    // therefore reset their own counts after a report.
    mData->totalFiles += files;
    mData->totalSize += bytes;
    mData->setText(text);
    return mData->runStatus;
}

eRSSyncStatus BackupQuotaTaskProgCallback::getSyncStatus() { return static_cast<eRSSyncStatus>(mData->runStatus.load()); }

// The task works with a clone of the storage. Without a storage the listing steps are skipped and
// the walk still runs.
BackupQuotaTask::BackupQuotaTask(SyncModule* module, BackupStorageIface* storage)
    : mProgCallback(std::make_unique<BackupQuotaTaskProgCallback>(&mQuotaData)),
      mSyncModule(module),
      mStorage(storage ? storage->clone() : nullptr) {}

BackupQuotaTask::~BackupQuotaTask() {
    if (mQuotaData.runStatus == RS_SYNC_OK) {
        mQuotaData.taskStatus = TASK_STATUS_STOPPED;
        mQuotaData.runStatus = RS_SYNC_CANCELLED;
    }
    // The registry got this object as a raw pointer in startBgTask, so it must hear that the
    // object is gone; a registry that does not exist yet is not created for that.
    if (BgTaskMgr* registry = BgTaskMgr::instanceIfCreated()) registry->taskerGone(this);
}

void BackupQuotaTask::setRunning(bool running) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mRunning = running;
    if (!running) mCond.notify_all();
}

bool BackupQuotaTask::isRunning() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRunning;
}

// Must not be entered with mMutex already held: the wait releases one level of the recursive lock,
// and setRunning on another thread could then not get in.
void BackupQuotaTask::waitStopped() {
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    mCond.wait(lock, [this] { return !mRunning; });
}

bool BackupQuotaTask::shouldCalcQuota() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mRunning) return false;
    // lastEndTime is also set by failed runs, so these hold off the next one as well. Strictly
    // greater: at exactly kMinInterval the answer is still no.
    return static_cast<long long>(rs_calendar_time()) > mQuotaData.lastEndTime + kMinInterval;
}

void BackupQuotaTask::termCalcQuota() {
    try {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (mRunning) {
            if (tracing()) DlogFunc(DLOG_DEBUG, "Requested to term calculate quota\n");
            if (mQuotaData.runStatus == RS_SYNC_OK || !mProgCallback) {
                mQuotaData.taskStatus = TASK_STATUS_STOPPED;
                mQuotaData.runStatus = RS_SYNC_CANCELLED;
            }
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "termCalcQuota failed: %s\n", e.getFullText().c_str());
    }
    if (tracing()) DlogFunc(DLOG_DEBUG, "Term calculate quota\n");
}

// Sets the flags without waiting and without asking whether a run is active; a calculation notices
// them at its next report.
void BackupQuotaTask::StopTask() {
    if (mQuotaData.runStatus != RS_SYNC_OK) return;
    mQuotaData.taskStatus = TASK_STATUS_STOPPED;
    mQuotaData.runStatus = RS_SYNC_CANCELLED;
}

int BackupQuotaTask::report(const std::string& text, int files, long long bytes, E_BgTaskInternalStatus status) {
    return mProgCallback->updateTotal(text, files, bytes, status);
}

void BackupQuotaTask::calcQuota(CloudTransaction* transaction, DataSet applicationSelection,
                                DataSet externalDBBackup) {
    mTransaction = transaction;
    // Reset before startBgTask, because the registry can call queryBgTask from then on, which
    // reads these fields.
    mQuotaData.initialize();
    mQuotaData.taskStatus = TASK_STATUS_RUNNING;
    // The registry guards itself: a task may be started and ended on any thread.
    mQuotaData.bgTaskId = BgTaskMgr::instance()->startBgTask(kTaskName, this, TASK_STATUS_RUNNING, 0);
    if (tracing()) DlogFunc(DLOG_DEBUG, "Start calc quota... task id = %d\n", mQuotaData.bgTaskId.load());
    FilterRulesVec rules;
    try {
        DataSet include = transaction->getSelection();
        DataSet exclude = transaction->getBackupRules();
        // The merge gets copies, and setBackupTrees gets further copies, so the transaction does
        // not share trees with this function. A null tree stays null.
        include = include == DataSet::NullDataSet ? include : include.clone();
        exclude = exclude == DataSet::NullDataSet ? exclude : exclude.clone();
        getListAppFiles(applicationSelection, externalDBBackup, include, exclude, rules);
        transaction->setBackupTrees(include == DataSet::NullDataSet ? include : include.clone(),
                                    exclude == DataSet::NullDataSet ? exclude : exclude.clone());
        report(kTaskName, 0, 0, RUN_PHASE_PREPARING);

        NetworkSharesHandler* sharesHandler = mStorage ? mStorage->getNetworkSharesHandler() : nullptr;
        int files = 0;
        long long bytes = 0;
        bool reported = false;
        unsigned lastReport = 0;
        for (const auto& share : transaction->shares()) {
            if (tracing()) DlogFunc(DLOG_DEBUG, "Read files in share '%s'\n", share.first.c_str());
            LocalFS* fs = share.second->mShareFS.get();
            if (!fs) continue;
            File top("", fs);
            FilterFilesIterator walk(&top, share.first, transaction->getSelection(), transaction->getBackupRules(),
                                     mProgCallback.get(), transaction, sharesHandler);
            while (File* entry = walk.next()) {
                const FSUtils::fileType type = entry->getInfo().type;
                // Files and links count; other entries, such as folders, add nothing but still
                // pass the report check below.
                if (type == FSUtils::FILE_TYPE || type == FSUtils::LINK_TYPE) {
                    ++files;
                    bytes += static_cast<long long>(entry->getInfo().size);
                }
                const unsigned now = rs_uptime();
                // The first entry is reported at once. After that a report waits until more than
                // kReportFiles files have gathered or kReportSeconds have passed, so a large tree
                // does not report per file, yet a stop is still noticed.
                if (reported && files <= kReportFiles && now - lastReport < kReportSeconds) continue;
                reported = true;
                lastReport = now;
                const int rc = report("Analyzing local files", files, bytes, RUN_PHASE_ANALYZING_LOCAL);
                files = 0;
                bytes = 0;
                if (rc != 0) {
                    // The next share stops at its own first report.
                    if (tracing()) DlogFunc(DLOG_DEBUG, "Calculate quota has been stopped\n");
                    break;
                }
            }
        }
        // Counts gathered since the last report would otherwise be missing from the totals.
        if (files > 0 || bytes > 0) {
            if (report("Analyzing local files", files, bytes, RUN_PHASE_ANALYZING_LOCAL) != 0 && tracing())
                DlogFunc(DLOG_DEBUG, "Calculate quota has been stopped\n");
        }
        // Released before the task is closed. If this throws, the state has already left
        // State_ListAppReady, so the release in the handler does nothing.
        releaseListing(true);
        finishCalcQuota(TASK_STATUS_COMPLETED);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to calc quota. err %s\n", e.getFullText().c_str());
        finishCalcQuota(TASK_STATUS_FAILED);
        releaseListing(false);
        throw;
    } catch (...) {
        DlogFunc(DLOG_ERROR, "Failed to calc quota - general exception\n");
        finishCalcQuota(TASK_STATUS_FAILED);
        releaseListing(false);
        throw;
    }
}

void BackupQuotaTask::releaseListing(bool success) {
    int ready = State_ListAppReady;
    // The exchange lets one caller through, from ready to clearing, so a listing is cleared once
    // however many paths ask. An aborted or unfinished listing is not cleared.
    if (mStorage && mListAppState.compare_exchange_strong(ready, State_ListAppClearing))
        mStorage->clearListAppFiles(success);
}

int BackupQuotaTask::reportStorageStatus() {
    if (!mProgCallback || !mStorage) return 0;
    std::string text;
    int percentage = 0;
    DataSet result;
    mStorage->getStatus(text, percentage, result, 0);
    int internal = 0;
    const DataSet status =
        result == DataSet::NullDataSet ? result : result.getAttributeNoThrow("internalStatus");
    // enumOrdinal gives -1 for a text it does not know; that is reported as 0.
    if (status != DataSet::NullDataSet) internal = std::max(0, enumOrdinal("BgTaskInternalStatus", status.value("")));
    return report(text, 0, 0, internal);
}

// A result of 1 from here leaves both trees as passed in: no storage, a stop or an aborted listing
// ends it before the merge.
int BackupQuotaTask::getListAppFiles(DataSet applicationSelection, DataSet externalDBBackup, DataSet& includeTree,
                                     DataSet& excludeTree, FilterRulesVec& rules) {
    if (!mStorage) return 1;
    // A stop ends the waits: the storage answers on the main loop, which may
    // itself be waiting for this thread.
    while (mListAppState == State_ListAppClearing) {
        if (reportStorageStatus() != 0) return 1;
        waitForListing(State_ListAppClearing);
    }
    // Set before the request, as the answer may arrive before listAppFiles returns and
    // storageReady expects this state.
    mListAppState = State_PrepareListAppFiles;
    const DataSet appTree = applicationSelection == DataSet::NullDataSet
                                ? applicationSelection
                                : applicationSelection.getAttributeNoThrow("directoryTree");
    mStorage->listAppFiles(appTree, externalDBBackup, this);
    while (mListAppState == State_PrepareListAppFiles) {
        if (reportStorageStatus() != 0) return 1;
        waitForListing(State_PrepareListAppFiles);
    }
    if (mListAppState == State_ListAppAborted) return 1;
    DataSet files(DataSet::LIST);
    mStorage->getAdditionalFiles(files);
    return mSyncModule->mergeBackupSetsWithStorageFiles(includeTree, excludeTree, files, rules, false);
}

// The storage's status is reported once a second while it works; its
// answer ends the wait at once.
void BackupQuotaTask::waitForListing(int state) {
    rs_wait_uptime_on(mMutex, mCond, rs_uptime_ms(), 1000, [&] { return mListAppState != state; });
}

// Under the lock, so that no answer falls between the waiter's check and its wait.
void BackupQuotaTask::setListingState(int state) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mListAppState = state;
    }
    mCond.notify_all();
}

void BackupQuotaTask::clearStorage(bool flag, SyncProgCallback*) { releaseListing(flag); }

void BackupQuotaTask::storageReady(const std::string&, const std::vector<BackupStorageIface::Volume>&, bool) {
    ZV_ASSERT(mListAppState == State_PrepareListAppFiles);
    setListingState(State_ListAppReady);
}

void BackupQuotaTask::storageAborted(const std::string& text, bool, bool) {
    if (!text.empty()) DlogFunc(DLOG_ERROR, "Failed to list app: %s\n", text.c_str());
    // After an abort releaseListing has nothing to clear, since it starts from State_ListAppReady
    // alone.
    setListingState(State_ListAppAborted);
}

// Ends the wait with which getListAppFiles begins when an earlier listing is still being cleared.
void BackupQuotaTask::storageClear(bool, const std::string&) { setListingState(State_ListAppCleared); }

void BackupQuotaTask::finishCalcQuota(E_TaskRunningStatus status) {
    DataSet result;
    setResult(result);
    mQuotaData.lastEndTime = static_cast<long long>(rs_calendar_time());
    // Copied first: endBgTask and the trace need the id that is zeroed afterwards.
    const int id = mQuotaData.bgTaskId;
    BgTaskMgr::instance()->endBgTask(id, status, "Calculate backup quota completed", result, false);
    if (tracing()) DlogFunc(DLOG_DEBUG, "Finish calc quota... task id = %d, rc = %d\n", id, status);
    mQuotaData.bgTaskId = 0;
    mQuotaData.taskStatus = status;
}

void BackupQuotaTask::setResult(DataSet& result) {
    result = DataSet(DataSet::OBJ, "BackupQuotaTaskProgress");
    result.setAttribute("totalFilesSize", DataSet(mQuotaData.totalSize.load()));
    result.setAttribute("totalFiles", DataSet(mQuotaData.totalFiles.load()));
}

// Takes no common lock, so totals and text can stem from different reports while a run goes on.
// The percentage is 0 throughout.
void BackupQuotaTask::queryBgTask(int, int& percentage, E_TaskRunningStatus& status, std::string& text,
                                  DataSet& result) {
    percentage = 0;
    status = mQuotaData.taskStatus;
    text = mQuotaData.text();
    setResult(result);
}
