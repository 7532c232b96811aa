/*
 * Frees local space by running eviction passes over the cached folders on a background thread. The
 * scheduler or a manual call enters RunTask, which starts at most one worker with its own copies
 * of the folder list and flags. The worker asks the device how much must go, runs the factory's
 * worker on each folder, and moves to the next retention step until a pass has freed enough.
 * EvictorWorkerHelper answers from the sync cache whether a file on disk still matches its synced
 * record. A finished worker stays joinable until the next RunTask reaps it or StopTask joins it.
 */
#include "libcloudBackup/syncTransfer/SyncEvictorManager.h"

#include "common/Exception.h"
#include "common/Threads.h"
#include "common/UptimeWait.h"
#include "db/DBInterface.h"
#include "fileSync/CloudFile.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncTransfer/EvictorTrace.h"
#include "libcloudBackup/syncTransfer/EvictorWorkerFactory.h"
#include "libmodules/ITaskScheduler.h"
#include "libmodules/LogFuncs_sync.h"

#include <algorithm>
#include <ctime>

namespace {
// Rounds down to whole megabytes, so 1.5 MB shows as 1.
long long toMB(unsigned long long bytes) { return static_cast<long long>(bytes >> 20); }
}  // namespace

// ---- Helper

SyncEvictorManager::EvictorWorkerHelper::EvictorWorkerHelper(long long folderId, SyncEvictorManager& manager,
                                                             std::string rootPath)
    : mFolderId(folderId), mManager(manager), mRootPath(std::move(rootPath)) {}

bool SyncEvictorManager::EvictorWorkerHelper::isFileSynced(const std::string& dirPath, const std::string& name,
                                                           const FSUtils::FileInfo& info) {
    // dirPath must lie at or below the root, and the root carries no trailing slash: the +1 skips
    // the separator. With root "/data/a", the folder "/data/a/b/c" becomes "b/c" and the root
    // itself becomes "".
    ZV_ASSERT(dirPath.size() >= mRootPath.size());
    const std::string relative = dirPath.size() > mRootPath.size() ? dirPath.substr(mRootPath.size() + 1) : "";
    EVICTOR_TRACE("%s: Fetching from sync DB %lld %s %s", "EvictorWorkerHelper::isFileSynced", mFolderId,
                  relative.c_str(), name.c_str());
    CloudFile record;
    if (!mManager.reader->getLocalFile(mFolderId, relative, name, record)) {
        EVICTOR_TRACE("%s: Failed fetching from sync DB", "EvictorWorkerHelper::isFileSynced");
        return false;
    }
    if (record.mSyncStatus != FILE_SYNC_IN_SYNC) {
        EVICTOR_TRACE("%s: File not synced", "EvictorWorkerHelper::isFileSynced");
        return false;
    }
    // A time or size other than the recorded one means the file changed after its last sync, so
    // the in-sync status no longer speaks for what is on disk.
    if (record.mFileInfo.writeTime != info.writeTime || record.mFileInfo.size != info.size) {
        EVICTOR_TRACE("Evictor: %s/%s uploading, skipping", dirPath.c_str(), name.c_str());
        return false;
    }
    return true;
}

// ---- Manager

SyncEvictorManager::SyncEvictorManager(DBInterface& database, SyncCacheInfo* cacheInfo, IEvictorDevice& evictorDevice,
                                       ICachingModule* caching, SyncCacheReader* cacheReader,
                                       ITaskScheduler* taskScheduler, IEvictorWorkerFactory* workerFactory,
                                       bool owns)
    : device(evictorDevice),
      db(database),
      reader(cacheReader),
      scheduler(taskScheduler),
      factory(workerFactory),
      ownsHelpers(owns),
      cachingModule(caching) {
    // A reader created here is owned in any case; a reader or factory passed in is taken over only
    // when owns is set, and must otherwise outlive the manager.
    if (!reader) {
        ownedReader = SyncCacheReader::createSyncCacheReader(cacheInfo, false);
        reader = ownedReader.get();
    } else if (ownsHelpers) {
        ownedReader.reset(reader);
    }
    if (ownsHelpers) ownedFactory.reset(factory);
    // Loaded before the registration, which receives a pointer to this member.
    schedule = device.getSchedule();
    device.addListener(this);
    taskId = scheduler->registerTask("EvictorManager", "Evictor", this, &schedule, nullptr, true);
}

SyncEvictorManager::~SyncEvictorManager() {
    DlogFunc(DLOG_DEBUG, "SyncEvictorManager: Closing...");
    // The listener goes first, so that no schedule change is reported to an object being torn
    // down. StopTask then joins the worker, which uses the members, before they are destroyed.
    device.removeListener(this);
    StopTask();
    if (taskId != -1) scheduler->unregisterTaskById(taskId);
}

void SyncEvictorManager::scheduleHasChanged() {
    schedule = device.getSchedule();
    scheduler->modifyTask(taskId, &schedule);
}

// Joins only a worker that has set workerDone as its last act, so the caller is hardly held up.
void SyncEvictorManager::reapFinishedWorker() {
    if (worker && workerDone) {
        worker->join();
        worker.reset();
    }
}

void SyncEvictorManager::RunTask() {
    static const char* const self = "SyncEvictorManager::RunTask";
    try {
        bool run = true;
        if (!manual) {
            run = device.shouldRunEvictor();
            EVICTOR_TRACE("%s: Should run Evictor = %d", self, run ? 1 : 0);
        }
        // Used up by this run, so the next scheduled one asks the device again.
        manual = false;
        if (!run) return;
        reapFinishedWorker();
        if (worker) {
            EVICTOR_TRACE("%s: Already running", self);
            return;
        }
        if (cachedFolders.empty()) {
            EVICTOR_TRACE("%s: No cached folders", self);
            return;
        }
        const DataSet flag = db.get("/config/cloudsync/cachingGwDryRun", nullptr, true, false);
        const bool dryRun = flag != DataSet::NullDataSet && flag.boolValue(false);
        // The worker gets copies, so resetFolders can replace the list while a pass is still
        // walking the old one.
        const std::vector<long long> folders = cachedFolders;
        const bool forced = force;
        // Must come before the thread starts: a quick worker could otherwise set it true first and
        // have that overwritten, and would then never be reaped.
        workerDone = false;
        // A new thread inherits its creator's signal mask, so this scope has to be open when the
        // worker is created.
        SignalsBlockedScope blocked;
        worker = std::make_unique<boost::thread>([this, folders, forced, dryRun] {
            runThreadWorker(folders, forced, dryRun);
        });
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s: Uncaught exception %s", self, e.what());
    }
}

void SyncEvictorManager::RunTaskManually() {
    EVICTOR_TRACE("Evictor started manually");
    manual = true;
    RunTask();
}

void SyncEvictorManager::RunForceTask() {
    EVICTOR_TRACE("Evictor started manually");
    // RunTask hands this flag to the worker, which clears it when it ends.
    force = true;
    manual = true;
    RunTask();
}

void SyncEvictorManager::TermTask() { StopTask(); }

// The interrupt takes effect at the worker's next interruption point, at the latest before the
// next folder, so the join can last as long as the work on one folder.
void SyncEvictorManager::StopTask() {
    if (!worker) return;
    worker->interrupt();
    worker->join();
    worker.reset();
}

void SyncEvictorManager::resetFolders(const std::vector<long long>& folderIds) {
    EVICTOR_TRACE("%s: Reset cached folders list", "SyncEvictorManager::resetFolders");
    cachedFolders = folderIds;
    // A running worker still holds the old list, so it is stopped; the new list counts from the
    // next start.
    StopTask();
}

// Each pass asks for the needed space anew and compares it with that pass's result alone, while
// evictedTotal only feeds the reports. With steps of 72 and 24 hours and 500 MB needed, a first
// pass that frees 200 MB leads at once to a second at 24 hours. A forced run with nothing needed
// makes exactly one pass.
void SyncEvictorManager::runThreadWorker(std::vector<long long> folderIds, bool forced, bool dryRun) {
    static const char* const self = "SyncEvictorManager::runThreadWorker";
    unsigned long long evictedTotal = 0;
    try {
        const std::vector<IEvictorDevice::RetentionStep> steps = device.getRetentionSteps();
        // The first step is read right below, so an empty list has to end the run here.
        if (steps.empty()) throw Exception("the eviction device gave no retention steps");
        size_t step = 0;
        EVICTOR_TRACE("%s: Evictor run. Retention = %d hours", self, steps[step].retentionHours);
        bool first = true;
        for (;;) {
            const unsigned long long needed = device.getSpaceToEvict();
            EVICTOR_TRACE("%s: need to evict %lld", self, toMB(needed));
            if (needed == 0 && !forced) break;
            if (first) {
                DlogFunc(DLOG_INFO,
                         "Starting Evictor Process. Space that needs to evict:%lld. Retention time is %d hours.",
                         toMB(needed), steps[step].retentionHours);
                first = false;
            }
            const clock_t started = clock();
            const EvictorStatistics stats =
                runOnAllFolders(folderIds, steps[step].retentionHours, forced, needed, dryRun);
            evictedTotal += stats.getEvictedSize();
            DlogFunc(DLOG_DEBUG, "Evictor: evicted from all folders %llu MB, accumulated %llu MB, which took %d seconds",
                     static_cast<unsigned long long>(stats.getEvictedSize() >> 20), evictedTotal >> 20,
                     static_cast<int>((clock() - started) / CLOCKS_PER_SEC));
            if (stats.getEvictedSize() >= needed) {
                // Success resets the back-off, which otherwise carries over between runs.
                delay = 5;
                device.evictionDone(evictedTotal);
                EVICTOR_TRACE("%s: evictor cleared enough", self);
                break;
            }
            const bool lastStep = step + 1 >= steps.size();
            // An unforced run waits only when the last step freed nothing; while a pass frees
            // something or a shorter retention remains, the next follows without delay. A forced
            // run waits after each pass that falls short.
            if (forced || (stats.getEvictedSize() == 0 && lastStep)) {
                device.reportStatistics(stats);
                if (device.shouldStop()) break;
                rs_wait_uptime(static_cast<unsigned>(delay.load()));
                // Doubles after each wait up to maxDelay: from 5 come 10, then 20.
                delay = std::min(delay * 2, maxDelay);
            }
            // Past the last step the run stays on it.
            if (!lastStep) ++step;
            DlogFunc(DLOG_INFO,
                     "Evictor Status: need to clear more %lld MB. Next retention time is %d hours. Next delay is %d "
                     "seconds",
                     toMB(needed - stats.getEvictedSize()), steps[step].retentionHours, static_cast<int>(delay));
        }
    } catch (const boost::thread_interrupted&) {
        EVICTOR_TRACE("%s: interrupted!", self);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "%s: Uncaught exception %s", self, e.what());
    }
    // Reached after an interruption or a caught error too, so what was evicted until then is still
    // reported and the worker can be reaped.
    if (evictedTotal != 0) LogEvictorNotification("Evicted " + std::to_string(evictedTotal >> 20) + " MB", "");
    force = false;
    workerDone = true;
}

EvictorStatistics SyncEvictorManager::runOnAllFolders(const std::vector<long long>& folderIds, int retentionHours,
                                                      bool forced, unsigned long long bytesNeeded, bool dryRun) {
    EvictorStatistics total;
    for (long long folderId : folderIds) {
        boost::this_thread::interruption_point();
        EvictorWorkerHelper helper(folderId, *this, device.getFolderRootPath(folderId));
        std::unique_ptr<IFileIterator> iterator(device.createFileIterator(helper.getRootPath(), cachingModule));
        if (!iterator) continue;
        // Each folder is asked only for what the earlier ones left: of 500 MB needed, 200 freed by
        // the first leaves 300 for the second. The comparison keeps the unsigned subtraction from
        // wrapping.
        const unsigned long long remaining =
            bytesNeeded > total.getEvictedSize() ? bytesNeeded - total.getEvictedSize() : 0;
        total += factory->runEvictorWorkerAndGetEvictedStatistics(helper, *iterator, dryRun, retentionHours, forced,
                                                                  remaining, cachingModule);
        // A forced pass visits the remaining folders even when enough has been freed.
        if (!forced && total.getEvictedSize() >= bytesNeeded) break;
    }
    return total;
}
