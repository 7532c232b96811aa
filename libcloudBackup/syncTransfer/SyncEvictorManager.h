#pragma once
// The evictor of local copies: a scheduled task ("Evictor") that, in
// caching mode, turns synced, inactive files of the cached folders back
// into stubs until the eviction device is satisfied. Built by the engine
// only when it has an eviction device.
//
// Ownership: the database, device, caching module and scheduler are
// borrowed and outlive the manager; the reader and factory are owned when
// ownsHelpers is set (a reader the manager creates itself is always its
// own); the worker thread is owned.
// Threads: RunTask, RunTaskManually, RunForceTask, StopTask, TermTask,
// resetFolders and scheduleHasChanged on the main loop; the cycles on the
// worker thread, which StopTask interrupts (before each folder, before
// each file, in the pause between cycles, counted on the uptime clock)
// and joins.
#include "libagent/TaskSchedule.h"
#include "libcloudBackup/syncTransfer/EvictorStatistics.h"
#include "libcloudBackup/syncTransfer/EvictorWorker.h"
#include "libcloudBackup/syncTransfer/IEvictorDevice.h"
#include "libmodules/Task.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class DBInterface;
class ICachingModule;
class IEvictorWorkerFactory;
class ITaskScheduler;
class SyncCacheInfo;
class SyncCacheReader;

class SyncEvictorManager : public Task, public IEvictorListener {
public:
    SyncEvictorManager(DBInterface& db, SyncCacheInfo* cacheInfo, IEvictorDevice& device,
                       ICachingModule* cachingModule, SyncCacheReader* reader, ITaskScheduler* scheduler,
                       IEvictorWorkerFactory* factory, bool ownsHelpers);
    ~SyncEvictorManager() override;

    void RunTask() override;
    void TermTask() override;
    void StopTask() override;
    void scheduleHasChanged() override;

    void RunTaskManually();
    void RunForceTask();
    void resetFolders(const std::vector<long long>& folderIds);

    void runThreadWorker(std::vector<long long> folderIds, bool forced, bool dryRun);
    EvictorStatistics runOnAllFolders(const std::vector<long long>& folderIds, int retentionHours, bool forced,
                                      unsigned long long bytesNeeded, bool dryRun);

    int getDelay() const { return delay; }
    int getTaskId() const { return taskId; }
    // Whether a worker thread exists that has not ended.
    bool isRunning() const { return worker && !workerDone; }

private:
    // One folder's side of a pass: the synced check against the sync cache.
    class EvictorWorkerHelper : public IEvictorOwner {
    public:
        EvictorWorkerHelper(long long folderId, SyncEvictorManager& manager, std::string rootPath);
        bool isFileSynced(const std::string& dirPath, const std::string& name,
                          const FSUtils::FileInfo& info) override;
        std::string getRootPath() override { return mRootPath; }

    private:
        long long mFolderId;
        SyncEvictorManager& mManager;
        std::string mRootPath;
    };

    // Joins a worker whose run has ended, so that a new run may start.
    void reapFinishedWorker();

    std::atomic<int> delay{5};
    IEvictorDevice& device;
    DBInterface& db;
    std::vector<long long> cachedFolders;
    SyncCacheReader* reader;
    ITaskScheduler* scheduler;
    TaskSchedule schedule;
    IEvictorWorkerFactory* factory;
    int taskId = -1;
    std::unique_ptr<boost::thread> worker;
    std::atomic<bool> force{false};
    bool manual = false;
    bool ownsHelpers;
    int maxDelay = 320;
    ICachingModule* cachingModule;
    std::unique_ptr<SyncCacheReader> ownedReader;
    std::unique_ptr<IEvictorWorkerFactory> ownedFactory;
    std::atomic<bool> workerDone{false};
};
