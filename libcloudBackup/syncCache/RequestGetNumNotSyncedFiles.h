#pragma once
// Recounts the files waiting for upload from the counter table into the
// in-memory counter. At most one exists in the process: the flag is set
// from its creation until it is deleted (run, refused or discarded).
#include "libagent/IRequestInQueue.h"

#include <memory>
#include <mutex>

class SyncCacheReader;

class RequestGetNumNotSyncedFiles : public IRequestInQueue {
public:
    // Null when one is pending already; reader borrowed, must outlive it.
    static std::unique_ptr<RequestGetNumNotSyncedFiles> createRequestIfNotRunning(SyncCacheReader* reader);
    static void setIsRunning(bool running);
    static bool isRunning();

    explicit RequestGetNumNotSyncedFiles(SyncCacheReader* reader) : mReader(reader) {}
    ~RequestGetNumNotSyncedFiles() override;
    int execute() override;

    static bool mGetNumNotSyncedFilesRunning;
    static std::mutex mGetNumNotSyncedFilesMutex;

private:
    SyncCacheReader* mReader;
};
