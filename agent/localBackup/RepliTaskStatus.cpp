/*
 * Turns the counters of a run into a percentage, a result code and a result object with readable
 * text. The counters cover the current attempt, while mPrevFiles and mPrevBytes hold what earlier
 * attempts transferred; clear() resets only the former, so the totals of a retried run keep adding
 * up. getResultDS() chooses its wording from mCollecting while the run is in progress and from
 * mRunStatus afterwards.
 */
#include "agent/localBackup/RepliTaskStatus.h"

#include "common/StringUtils.h"
#include "db/Schema.h"
#include "fileSync/SyncProgCallback.h"

namespace {

std::string count(int64_t n) { return StringUtils::humanReadableNum(n, 1, 0); }
// Negative sizes are shown as zero, which covers a remaining size when more bytes were synced than
// the total announced.
std::string size(int64_t n) { return StringUtils::bytes2s(static_cast<unsigned long long>(n < 0 ? 0 : n)); }
const char* plural(int64_t n) { return n == 1 ? "" : "s"; }
DataSet number(int64_t n) { return DataSet(static_cast<long long>(n)); }

}  // namespace

void RepliTaskStatus::clear() {
    mCollecting = false;
    mFinished = false;
    mRebootRequired = false;
    mFilesDone = mTotalFiles = mBytesDone = mTotalSize = mFailedFiles = mSyncedFiles = mSyncedBytes = 0;
    mSyncId.clear();
}

// Changes mTotalSize as a side effect, so a later getResultDS() reports the raised total. With 200
// bytes total, 250 done and 50 synced, the total becomes 250 and the result is 20.
int RepliTaskStatus::getPercentage() {
    if (mFinished) return 100;
    if (mCollecting) return 0;
    if (mTotalSize < mBytesDone) mTotalSize = mBytesDone;
    // Keeps the division below from dividing by zero when nothing has been counted yet.
    if (mTotalSize == 0) mTotalSize = 1;
    return static_cast<int>(mSyncedBytes * 100 / mTotalSize);
}

// retryable matters for a failed run only. Statuses without a case of their own, a running one
// included, map to RC_SUCCESS.
int RepliTaskStatus::resultCode(E_TaskRunningStatus status, bool retryable) {
    switch (status) {
    case TASK_STATUS_FAILED:
        return retryable ? RC_RETRYABLE : RC_FAILURE;
    case TASK_STATUS_STOPPED:
        return RC_STOPPED;
    case TASK_STATUS_WARNINGS:
        return RC_WARNINGS;
    default:
        return RC_SUCCESS;
    }
}

DataSet RepliTaskStatus::getResultDS(bool inProgress, bool isRestore, std::string& statusText) const {
    // Sums over all attempts: 40 files from earlier attempts and 5 from this one give 45. The
    // progress texts below use the current attempt's counters instead.
    const int64_t transferredFiles = mPrevFiles + mFilesDone;
    const int64_t transferredSize = mPrevBytes + mBytesDone;
    std::string displayMsg;
    int internal = RUN_PHASE_NONE;
    if (inProgress) {
        if (mCollecting) {
            statusText = "Collecting information";
            displayMsg = count(mTotalFiles) + " files, " + size(mTotalSize);
            internal = RUN_PHASE_COLLECTING;
        } else if (!isRestore) {
            // Files still to go count from the synced files, not from the transferred ones: 10 in
            // total with 4 synced leaves 6, however many of the 4 had to be sent.
            const int64_t leftFiles = mTotalFiles - mSyncedFiles;
            statusText = "Backing up files";
            displayMsg = count(mSyncedFiles) + " file" + plural(mSyncedFiles) + ", " + size(mSyncedBytes) +
                         " backed up (" + count(leftFiles) + " file" + plural(leftFiles) + ", " +
                         size(mTotalSize - mSyncedBytes) + " remaining)";
            internal = RUN_PHASE_BACKING_UP;
        } else {
            statusText = "Restoring files";
            displayMsg = "Restored " + std::to_string(mFilesDone) + " files, " + size(mBytesDone);
            internal = RUN_PHASE_RESTORING;
        }
    } else {
        const std::string kind = isRestore ? "Restore " : "Backup ";
        // The stored message is the default text. Completion replaces it with the transfer
        // summary, and a run with warnings builds a text from the failed files only when the
        // message is empty.
        displayMsg = mMessage;
        switch (mRunStatus) {
        case TASK_STATUS_COMPLETED:
            statusText = "Completed successfully";
            displayMsg = std::string(isRestore ? "Restored " : "Backed up ") + count(transferredFiles) + " file" +
                         plural(transferredFiles) + " out of " + count(mTotalFiles) + ". Transferred " +
                         size(transferredSize);
            break;
        case TASK_STATUS_FAILED:
            statusText = kind + "failed";
            break;
        case TASK_STATUS_STOPPED:
            statusText = kind + "stopped at user's request";
            break;
        case TASK_STATUS_WARNINGS:
            statusText = "completed with warnings";
            if (displayMsg.empty())
                displayMsg = std::string("Failed ") + (isRestore ? "restoring " : "backing up ") +
                             count(mFailedFiles) + " file" + plural(mFailedFiles);
            break;
        default:
            statusText = "Idle";
            break;
        }
        // Once the run has ended, the phase tells only whether a reboot is pending; the outcome
        // itself is in statusText, which goes to the caller and not into the result object.
        internal = mRebootRequired ? RUN_PHASE_REBOOT_REQUIRED : RUN_PHASE_NONE;
    }

    DataSet result(DataSet::OBJ, "ReplicationTaskResult");
    result.setAttribute("transferredFiles", number(transferredFiles));
    result.setAttribute("totalFiles", number(mTotalFiles));
    result.setAttribute("transferredSize", number(transferredSize));
    result.setAttribute("totalSize", number(mTotalSize));
    result.setAttribute("syncid", DataSet(mSyncId.c_str()));
    result.setAttribute("displayMsg", DataSet(displayMsg.c_str()));
    // The message doubles as the reboot reason, so it still reaches the result when the completion
    // summary has replaced it in displayMsg.
    if (mRebootRequired) result.setAttribute("rebootRequiredFor", DataSet(mMessage.c_str()));
    result.setAttribute("internalStatus", DataSet(enumString("BgTaskInternalStatus", internal).c_str()));
    // Present only during a run, so readers of a final result must not expect these two
    // attributes.
    if (inProgress) {
        result.setAttribute("syncedFiles", number(mSyncedFiles));
        result.setAttribute("syncedBytes", number(mSyncedBytes));
    }
    return result;
}
