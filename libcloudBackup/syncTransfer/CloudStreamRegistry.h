#pragma once
// The process's register of streamed reads of cloud files. All readers of
// one file version share one streaming task; each gets its own
// ConcurrentCloudFileInputStream; the task is deleted when its last reader
// closes. A newer version of a file gets a new task while the readers of
// the older one keep theirs until they close.
//
// Ownership: the registry owns the handles and through them the tasks;
// callers own their streams and close (or delete) them. The client,
// folder, file system, file sync, manager and counters given to
// getfileStream are borrowed and must outlive the streams made from them.
// Threads: any; the registry mutex covers the tables, never a task's
// deletion. A registry ends after every stream of it has closed.
#include "fileSync/FileGuid.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class CloudFile;
class CloudFolder;
class CloudFS;
class CloudSyncCounters;
class ConcurrentCloudFileInputStream;
class ConcurrentDownloadManager;
class FileSync;
class LocalFS;
class PendingStreamingTask;

// The shared part of one streamed file version.
class StreamHandle {
public:
    explicit StreamHandle(std::unique_ptr<PendingStreamingTask> task);
    ~StreamHandle();

    std::unique_ptr<PendingStreamingTask> task;
    long long readers = 0;
};

class CloudStreamRegistry {
public:
    CloudStreamRegistry() = default;
    ~CloudStreamRegistry();
    CloudStreamRegistry(const CloudStreamRegistry&) = delete;
    CloudStreamRegistry& operator=(const CloudStreamRegistry&) = delete;

    static CloudStreamRegistry& getStreamRegistry();
    // The read-ahead of tasks made from now on.
    static void setStreamReadAheadInKB(int kb) { mStreamReadAheadInKB = kb; }

    // A new reader of the cloud file, owned by the caller, or null when no
    // task could be made and registered or no reader opened.
    ConcurrentCloudFileInputStream* getfileStream(CloudFS* cloudFS, CloudFolder* folder, const std::string& snapshot,
                                                  CloudFile* cloudFile, LocalFS* localFS, FileSync* fileSync,
                                                  ConcurrentDownloadManager* manager, CloudSyncCounters* counters);
    // A stream that closes.
    void remove(ConcurrentCloudFileInputStream* stream);
    // Stops every task: their reads answer -1 from now on; the streams and
    // tasks stay until their readers close.
    void close();

private:
    StreamHandle* createHandle(CloudFS* cloudFS, CloudFolder* folder, const std::string& snapshot,
                               CloudFile* cloudFile, LocalFS* localFS, FileSync* fileSync,
                               ConcurrentDownloadManager* manager);

    static std::atomic<int> mStreamReadAheadInKB;

    std::mutex mMutex;
    std::set<StreamHandle*> mStaleHandles;
    std::set<ConcurrentCloudFileInputStream*> mOpenStreams;
    std::map<FileGuid, StreamHandle*, GuidComp> mCurrentHandles;
    CloudSyncCounters* mCounters = nullptr;
};
