#pragma once
// The progress fan-out and per-file figures of one stepwise download: the
// registered progress callbacks hear about written bytes at most once per
// 102400 bytes, one completed file at the end, and get the reported bytes
// back when the file is to be retried. Threads: the download's writers
// under its write mutex; the figures lock themselves.
#include "common/tBaseTimeDate.h"
#include "fileSync/FileSyncStatistics.h"
#include "libcloudBackup/syncTransfer/CompositeSyncProgCallback.h"

#include <mutex>

class TransferStatistics : public CompositeSyncProgCallback {
public:
    static constexpr long long kReportStep = 102400;

    TransferStatistics();
    void registerProgCallback(SyncProgCallback* callback) { registerCallBack(callback); }
    // Counts bytes written; answers the run status of the report that was
    // due (0 while below the step).
    int registerCloudTransfer(long long bytes);
    // Reports what is pending without the step.
    int updateStatus();
    int updateDownloadComplete();
    void revertTransferUpdate();
    void printStatistics() { mStatistics.printStatistics(); }
    SyncProgCallback* getSyncProgCallback() { return this; }
    FileSyncStatistics& getFileStatistics() { return mStatistics; }
    tDateTime getStartTime();
    // Fresh figures and start time, for a download that starts again.
    void restart();

private:
    int reportPending();

    FileSyncStatistics mStatistics;
    std::mutex mMutex;
    long long mPendingProcessed = 0;
    long long mPendingFetched = 0;
    long long mReported = 0;
    tDateTime mStartTime;
};
