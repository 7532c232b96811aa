/*
 * Resets a run's progress record and guards its texts and start time. The counters and status
 * words are atomics stored one by one, so a reader during initialize can see old and new values
 * mixed; the strings and the start time go through mMutex.
 */
#include "libcloudBackup/runProgress/SyncTaskData.h"

#include "common/Uptime.h"
#include "fileSync/SyncProgCallback.h"

SyncTaskData::SyncTaskData() : mStartTime(rs_calendar_time()) { initialize(); }

void SyncTaskData::initialize() {
    mActualTransferredSize = 0;
    mChangedFiles = 0;
    mChangedSize = 0;
    mTotalFiles = 0;
    mSystemFiles = 0;
    mTotalSize = 0;
    mDeletedFiles = 0;
    mAnalyzedFiles = 0;
    mTransferredFiles = 0;
    mTransferredSize = 0;
    mResultCode = 0;
    // This status lets SyncTaskProgCallback count again, as its running() test compares with
    // RS_SYNC_OK.
    mSyncStatus = RS_SYNC_OK;
    mTaskId = 0;
    mUpdatedTotal = false;
    mRunningStatus = 0;
    mInternalStatus = RUN_PHASE_PREPARING;
    std::lock_guard<std::mutex> lock(mMutex);
    mProgString = "Preparing";
    mErrString.clear();
}

void SyncTaskData::setProgString(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mProgString = text;
}

void SyncTaskData::setErrString(const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mErrString = text;
}

std::string SyncTaskData::getProgString() const {
    // The copy is made under the lock, so the caller's string stays whole while a worker sets a
    // new text.
    std::lock_guard<std::mutex> lock(mMutex);
    return mProgString;
}

std::string SyncTaskData::getErrString() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrString;
}

void SyncTaskData::setStartTime(const tDateTime& start) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStartTime = start;
}

tDateTime SyncTaskData::getStartTime() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStartTime;
}
