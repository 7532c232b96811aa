#pragma once
// Tells the dispatcher which reply sequences the change feed's reply thread
// waits for: those of the requests still outstanding. The table is the
// download task's and outlives the callback; any thread.
#include "fileSync/SequenceCallback.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

class CloudSyncRequestSequenceCallback : public SequenceCallback {
public:
    explicit CloudSyncRequestSequenceCallback(SyncRequests* requests) : mRequests(requests) {}
    void getSequences(std::vector<int>& out) override { mRequests->getSequences(out); }

private:
    SyncRequests* mRequests;
};
