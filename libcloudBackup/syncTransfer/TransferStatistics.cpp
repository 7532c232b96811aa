/*
 * Gathers the bytes written by one download and passes them to the callbacks in lumps.
 * registerCloudTransfer adds to two pending counters, which reportPending empties once a step is
 * full or updateStatus asks. The reported sum is kept so that revertTransferUpdate can take it
 * back. The mutex guards the counters and the start time, and is released before any callback is
 * called.
 */
#include "libcloudBackup/syncTransfer/TransferStatistics.h"

#include "common/Uptime.h"

TransferStatistics::TransferStatistics() : mStartTime(tDateTime(static_cast<long>(rs_calendar_time()))) {}

int TransferStatistics::registerCloudTransfer(long long bytes) {
    mStatistics.incrementTotalChunksSize(static_cast<int>(bytes));
    mStatistics.incrementTotalReqChunksSize(static_cast<int>(bytes));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPendingProcessed += bytes;
        mPendingFetched += bytes;
        // Three writes of 40000 bytes make 40000, 80000 and 120000: the first two return 0, the
        // third reports all 120000.
        if (mPendingProcessed < kReportStep) return 0;
    }
    return reportPending();
}

int TransferStatistics::updateStatus() { return reportPending(); }

int TransferStatistics::reportPending() {
    long long processed, fetched;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        processed = mPendingProcessed;
        fetched = mPendingFetched;
        mReported += processed;
        mPendingProcessed = 0;
        mPendingFetched = 0;
    }
    return updateTransferred("", 0, processed, fetched);
}

int TransferStatistics::updateDownloadComplete() { return updateTransferred("", 1, 0, 0); }

void TransferStatistics::revertTransferUpdate() {
    long long reported;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        reported = mReported;
        // Zeroed under the lock, so a second revert does not take the same bytes back twice.
        mReported = 0;
    }
    if (reported > 0) eraseTransferred(reported);
}

tDateTime TransferStatistics::getStartTime() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStartTime;
}

void TransferStatistics::restart() {
    mStatistics.setTotalChunksSize(0);
    mStatistics.setTotalReqChunksSize(0);
    mStatistics.setErrMsg("");
    std::lock_guard<std::mutex> lock(mMutex);
    mPendingProcessed = 0;
    mPendingFetched = 0;
    mReported = 0;
    mStartTime = tDateTime(static_cast<long>(rs_calendar_time()));
}
