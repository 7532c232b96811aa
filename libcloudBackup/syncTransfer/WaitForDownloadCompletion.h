#pragma once
// A caller that waits for the end of a file's download: the download side
// calls downloadCompleted, the waiting thread blocks in waitForResult.
#include "libcloudBackup/syncTransfer/DownloadCompletionCallback.h"
#include "common/Future.h"

class WaitForDownloadCompletion : public DownloadCompletionCallback {
public:
    void downloadCompleted(bool ok) override { mFuture.set(ok); }
    bool waitForResult() { return mFuture.get(); }

private:
    Future<bool> mFuture;
};
