#pragma once
// Recounts the queued downloads from the counter table into the in-memory
// counter. At most one exists in the process: the flag is set from its
// creation until it is deleted, and clearing it wakes the callers waiting
// for the recount.
#include "libagent/IRequestInQueue.h"

#include <boost/thread/condition_variable.hpp>

#include <memory>
#include <mutex>

class SyncCacheReader;

class RequestGetNumFilesInDownload : public IRequestInQueue {
public:
    // Null when one is pending already; reader borrowed, must outlive it.
    static std::unique_ptr<RequestGetNumFilesInDownload> createRequestIfNotRunning(SyncCacheReader* reader);
    static void setIsRunning(bool running);
    static bool isRunning();

    explicit RequestGetNumFilesInDownload(SyncCacheReader* reader) : mReader(reader) {}
    ~RequestGetNumFilesInDownload() override;
    int execute() override;

    static bool sGetNumFilesInDownloadRunning;
    static std::mutex sGetNumFilesInDownloadMutex;
    static boost::condition_variable_any sNumDownloadRequestAvailableCond;

private:
    SyncCacheReader* mReader;
};
