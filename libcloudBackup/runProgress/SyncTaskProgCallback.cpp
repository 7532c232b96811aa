/*
 * Applies the workers' reports to the shared SyncTaskData and writes the per-file event-log
 * records. Most counting methods work only while the status is RS_SYNC_OK, and the update methods
 * with a return value hand that status back, so a worker learns from its next report that the run
 * has ended. setSyncStatus decides which status sticks and stops the module and the dispatcher;
 * resetSyncStatus opens the run again. The file methods leave the counters alone and only build
 * log records.
 */
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"

#include "common/Uptime.h"
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/runProgress/FolderIdentifier.h"
#include "libcloudBackup/runProgress/RunTransferStop.h"
#include "libmodules/LogEnums.h"
#include "libmodules/LogFuncs_sync.h"

#include <exception>

const char* const SyncTaskProgCallback::kFilesLogLevelPath = "/config/logging/general/backupLogFilesLevel";

namespace {

// Ordinals of the schema enumeration "FilesLogLevel", as enumOrdinalThrows returns them into
// mFilesLogLevel. Failures are logged at 0 and 1, successes and deletions at 0 only.
constexpr int kLogEveryFile = 0;
constexpr int kLogFailures = 1;
constexpr int kLogNothing = 2;

// Fetches the four statistics in one call. They arrive bytes first, while the log records below
// take chunks first, so the order matters when they are passed on.
struct Figures {
    long long totalBytes = 0, requestedBytes = 0, totalChunks = 0, requestedChunks = 0;
    explicit Figures(const FileSyncStatistics& statistics) {
        statistics.getStatistics(totalBytes, requestedBytes, totalChunks, requestedChunks);
    }
};

// Null means the status has no fixed text, and the caller falls back to the message or to "Unknown
// error".
const char* stopText(eRSSyncStatus status) {
    switch (status) {
        case RS_SYNC_TIMED_OUT: return "Timed out";
        case RS_SYNC_PAUSED: return "Paused";
        case RS_SYNC_CANCELLED: return "Canceled";
        default: return nullptr;
    }
}

// RS_SYNC_FAILED is not among them: a failed run is recorded, but its threads and waits are not
// stopped from here.
bool stopsTheRun(eRSSyncStatus status) {
    return status == RS_SYNC_CANCELLED || status == RS_SYNC_PAUSED || status == RS_SYNC_TIMED_OUT;
}

}  // namespace

SyncTaskProgCallback::SyncTaskProgCallback(RunTransferStop* module, DB* db, SyncTaskData* data,
                                           SyncDispatcher* dispatcher, FolderIdentifier* folderIdentifier,
                                           bool cloudSyncMode)
    : mFilesLogLevel(kLogFailures),
      mDB(db),
      mTaskData(data),
      mDispatcher(dispatcher),
      mFolderIdentifier(folderIdentifier),
      mModule(module),
      mCloudSyncMode(cloudSyncMode) {
    // The level is read once, so a later change of the setting reaches only callbacks built after
    // it. A value that cannot be read or is not in the enumeration must not keep the run from
    // starting, so it is logged and failures-only applies.
    try {
        DataSet level = mDB->get(kFilesLogLevelPath, nullptr, false, false);
        mFilesLogLevel = enumOrdinalThrows("FilesLogLevel", level.value());
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "SyncTaskProgCallback: Failed to read %s: %s\n", kFilesLogLevelPath, e.what());
        mFilesLogLevel = kLogFailures;
    }
}

int SyncTaskProgCallback::updateTotal(const std::string& text, int files, long long bytes,
                                      E_BgTaskInternalStatus status) {
    if (running()) {
        // Totals add up over calls, while updateChanged and updateAnalyzed replace their figures:
        // reports of 10 and then 5 files make 15 here but 5 there.
        mTaskData->mTotalFiles += files;
        mTaskData->mTotalSize += bytes;
        mTaskData->setProgString(text);
        mTaskData->mInternalStatus = status;
    }
    return mTaskData->mSyncStatus;
}

int SyncTaskProgCallback::updateChanged(const std::string& text, long long files, long long bytes,
                                        E_BgTaskInternalStatus status) {
    if (running()) {
        mTaskData->mChangedFiles = files;
        mTaskData->mChangedSize = bytes;
        mTaskData->setProgString(text);
        mTaskData->mInternalStatus = status;
    }
    return mTaskData->mSyncStatus;
}

int SyncTaskProgCallback::updateTransferred(const std::string& text, int files, long long bytes,
                                            long long sentBytes) {
    // Shared with eraseTransferred, so a correction cannot fall between the steps of one report.
    // Readers of the atomics do not take this lock and may see a report half applied.
    std::lock_guard<std::recursive_mutex> lock(mTransferLock);
    if (running() && !mCloudSyncMode) {
        mTaskData->mTransferredFiles += files;
        mTaskData->mTransferredSize += bytes;
        mTaskData->mActualTransferredSize += sentBytes;
        if (!text.empty()) {
            mTaskData->setProgString(text);
            // Only this exact text moves the phase; another text changes what is shown and leaves
            // mInternalStatus as it was.
            if (text == "Sync in progress") mTaskData->mInternalStatus = RUN_PHASE_SYNC_IN_PROGRESS;
        }
    }
    return mTaskData->mSyncStatus;
}

int SyncTaskProgCallback::updateSystemFiles(int files) {
    if (running()) mTaskData->mSystemFiles += files;
    return mTaskData->mSyncStatus;
}

int SyncTaskProgCallback::eraseTransferred(long long bytes) {
    std::lock_guard<std::recursive_mutex> lock(mTransferLock);
    // Takes back only the processed bytes; the file count and mActualTransferredSize stay. After
    // 500 bytes reported and 200 erased, mTransferredSize is 300.
    if (running() && !mCloudSyncMode) mTaskData->mTransferredSize -= bytes;
    return mTaskData->mSyncStatus;
}

int SyncTaskProgCallback::updateDeleted(const std::string& text, E_BgTaskInternalStatus status, long long files) {
    // The gate here is mUpdatedTotal, not running(): until setUpdatedTotal is called, the text,
    // phase and count are dropped.
    if (mTaskData->mUpdatedTotal) {
        mTaskData->setProgString(text);
        mTaskData->mInternalStatus = status;
        mTaskData->mDeletedFiles = files;
    }
    return mTaskData->mSyncStatus;
}

void SyncTaskProgCallback::setSyncStatus(eRSSyncStatus status, const std::string& text, const std::string& error,
                                         int& rc, E_BgTaskInternalStatus internal, bool force) {
    {
        std::lock_guard<std::mutex> lock(mStatusLock);
        const int current = mTaskData->mSyncStatus;
        // The first status other than OK or failed wins. If RS_SYNC_CANCELLED is set and
        // RS_SYNC_TIMED_OUT follows unforced, the second call returns here, so the texts and
        // result code still tell of the cancel and no second stop is sent. A failed run can still
        // become paused or cancelled.
        if (!force && current != RS_SYNC_OK && current != RS_SYNC_FAILED) return;
        mTaskData->mSyncStatus = status;
        // An empty text keeps both the old text and the old phase, so the two stay in step; the
        // error text and result code are replaced in either case, even by an empty error.
        if (!text.empty()) {
            mTaskData->setProgString(text);
            mTaskData->mInternalStatus = internal;
        }
        mTaskData->setErrString(error);
        mTaskData->mResultCode = rc;
    }
    // The lock is released by now, so a worker that reports a status while it is being stopped
    // does not block on mStatusLock.
    if (!stopsTheRun(status)) return;
    if (mModule) mModule->stopBackupThreads();
    if (mDispatcher) mDispatcher->stopWaiting();
}

void SyncTaskProgCallback::updateAnalyzed(long long files) {
    if (running()) mTaskData->mAnalyzedFiles = files;
}

eRSSyncStatus SyncTaskProgCallback::getSyncStatus() { return static_cast<eRSSyncStatus>(mTaskData->mSyncStatus.load()); }

// Returns the error text, not the progress text.
std::string SyncTaskProgCallback::getMsg() { return mTaskData->getErrString(); }

int SyncTaskProgCallback::getRC() { return mTaskData->mResultCode; }

void SyncTaskProgCallback::setUpdatedTotal() { mTaskData->mUpdatedTotal = true; }

int SyncTaskProgCallback::getTotalFiles() { return mTaskData->mTotalFiles; }

int SyncTaskProgCallback::getSystemFiles() { return mTaskData->mSystemFiles; }

void SyncTaskProgCallback::fileEnded(const std::string& snapshot, const std::string& name, const std::string& path,
                                     const tDateTime& start, eRSSyncStatus status, const std::string& message,
                                     const FileSyncStatistics& statistics, const bool& isNew) {
    if (mFilesLogLevel == kLogNothing) return;
    const Figures f(statistics);
    const tDateTime now(rs_calendar_time());
    if (status != RS_SYNC_OK) {
        // A stop status outranks the message here: a cancelled file is logged as "Canceled" even
        // if a message came with it. fileSyncEnded does the reverse and uses the stop text only
        // when the message is empty.
        const char* stopped = stopText(status);
        std::string result = stopped ? stopped : message;
        if (result.empty()) result = "Unknown error";
        LogFileTransferFailed(FILE_STATUS_FAILED, snapshot, name, path,
                              {start, now, 1, result, f.totalChunks, f.requestedChunks, f.totalBytes, f.requestedBytes},
                              "");
        return;
    }
    if (mFilesLogLevel == kLogEveryFile)
        LogFileTransferred(isNew ? FILE_STATUS_NEW : FILE_STATUS_MODIFIED, snapshot, name, path,
                           {start, now, 0, message, f.totalChunks, f.requestedChunks, f.totalBytes, f.requestedBytes},
                           "");
}

void SyncTaskProgCallback::fileDeleted(const std::string& snapshot, const std::string& name, const std::string& path,
                                       long long& size) {
    if (mFilesLogLevel != kLogEveryFile) return;
    const tDateTime now(rs_calendar_time());
    // A deletion has no duration, so start and end are the same moment; the file's size goes into
    // the total bytes, with nothing requested and no chunks.
    LogFileTransferred(FILE_STATUS_DELETED, snapshot, name, path, {now, now, 0, "", 0, 0, size, 0}, "");
}

// Without an identifier the record carries an empty folder name next to the folder's id.
std::string SyncTaskProgCallback::folderName(long long folderId) {
    return mFolderIdentifier ? mFolderIdentifier->getFolderName(folderId) : std::string();
}

// Unlike fileEnded, this does not consult mFilesLogLevel: each call writes one record, a failure
// or a success.
void SyncTaskProgCallback::fileSyncEnded(const SyncedFolderRef& folder, const std::string& name,
                                         const std::string& path, const tDateTime& start, eRSSyncStatus status,
                                         const std::string& message, const FileSyncStatistics& statistics,
                                         const bool& isNew, eSyncDirection direction) {
    const Figures f(statistics);
    const tDateTime now(rs_calendar_time());
    const E_BackupFileStatus fileStatus = isNew ? FILE_STATUS_NEW : FILE_STATUS_MODIFIED;
    // Every non-zero direction is logged as 1.
    const E_CloudSyncDirection written = direction != 0 ? 1 : 0;
    if (status != RS_SYNC_OK) {
        std::string result = message;
        if (result.empty()) {
            const char* stopped = stopText(status);
            result = stopped ? stopped : "Unknown error";
        }
        // A failed file keeps its new or modified status; the failure shows in the log function
        // used and in the result code 1, whereas fileEnded passes FILE_STATUS_FAILED.
        LogCloudSyncFileTransferFailed(
            fileStatus, written, {folder.folderId, folderName(folder.folderId), folder.owner}, name, path,
            {start, now, 1, result, f.totalChunks, f.requestedChunks, f.totalBytes, f.requestedBytes}, "");
        return;
    }
    LogCloudSyncFileTransferred(
        fileStatus, written, {folder.folderId, folderName(folder.folderId), folder.owner}, name, path,
        {start, now, 0, message, f.totalChunks, f.requestedChunks, f.totalBytes, f.requestedBytes}, "");
}

void SyncTaskProgCallback::fileSyncDeleted(long long folderId, const std::string& name, const std::string& path,
                                           long long size, const std::string& message, eSyncDirection direction,
                                           const std::string& folderOwner) {
    const tDateTime now(rs_calendar_time());
    LogCloudSyncFileTransferred(FILE_STATUS_DELETED, direction != 0 ? 1 : 0,
                                {folderId, folderName(folderId), folderOwner}, name, path,
                                {now, now, 0, message, 0, 0, size, 0}, "");
}

void SyncTaskProgCallback::fileSyncDeletedFailed(long long folderId, const std::string& name,
                                                 const std::string& path, long long size,
                                                 const std::string& message, eSyncDirection direction,
                                                 const std::string& folderOwner) {
    const tDateTime now(rs_calendar_time());
    // Differs from fileSyncDeleted in the log function and the result code 1; the status stays
    // FILE_STATUS_DELETED, and an empty message is passed on as it is.
    LogCloudSyncFileTransferFailed(FILE_STATUS_DELETED, direction != 0 ? 1 : 0,
                                   {folderId, folderName(folderId), folderOwner}, name, path,
                                   {now, now, 1, message, 0, 0, size, 0}, "");
}

// Leaves the sync status untouched, so running() does not change and counting goes on; only the
// dispatcher's waits are ended.
void SyncTaskProgCallback::setSyncStatusCancel() {
    if (mDispatcher) mDispatcher->cancelWaitForReply();
}

void SyncTaskProgCallback::resetSyncStatus(eRSSyncStatus status, const std::string& text,
                                           E_BgTaskInternalStatus internal) {
    {
        std::lock_guard<std::mutex> lock(mStatusLock);
        // No check of the current status, so this also replaces a final one; passing RS_SYNC_OK
        // makes the counting methods work again. The counters keep their values, so the run goes
        // on from where it was.
        mTaskData->mSyncStatus = status;
        if (!text.empty()) {
            mTaskData->setProgString(text);
            mTaskData->mInternalStatus = internal;
        }
        mTaskData->setErrString("");
        mTaskData->mResultCode = 0;
    }
    // Undoes the stopWaiting of setSyncStatus, after the new status is in place. The module's
    // backup threads are not started again here.
    if (mDispatcher) mDispatcher->restartWaiting();
}
