// The download task's frame: construction, run control, stop, metadata
// transactions with their path locks, the portal-knowledge cache and the
// idle tick.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Threads.h"
#include "common/Uptime.h"
#include "common/UptimeWait.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledge.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudStreamRegistry.h"
#include "libcloudBackup/syncTransfer/CloudSyncConflictHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncCounters.h"
#include "libcloudBackup/syncTransfer/DownloadRequestsQueue.h"
#include "libcloudBackup/syncTransfer/OnDemandDownloadsStatus.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"
#include "libmodules/LogEnums.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <ctime>
#include <optional>

// Runs the life of one sync session's download work. The constructor wires the queues and
// registers the idle tick. setRunning, signalStop and term then steer the run through mRunning and
// mStopping, and waiting threads are woken through condition variables. During a run the
// registered transaction thread brackets its work with beginTransaction and commitTransaction,
// which hold the folder lock, mQueueMutex and two database transactions together. Portal knowledge
// is lent out by reference count: a holder leaving the cache moves to a deleted list, and the
// cleanup thread frees it once nobody refers to it.
const boost::thread::id CloudSyncDownloadTask::INVALID_THREAD;
std::atomic<long long> CloudSyncDownloadTask::mOffset{0};

// ---- SyncRequests

SyncRequests::SyncRequests() : mMutex(std::make_unique<std::mutex>()) {}

SyncRequests::~SyncRequests() { clear(); }

void SyncRequests::insert(int sequence, RequestData* data) {
    std::lock_guard<std::mutex> lock(*mMutex);
    auto found = mRequests.find(sequence);
    // A sequence used twice keeps only the newer request: the older entry is freed here, so a
    // pointer to it must not be used after this call.
    if (found != mRequests.end()) {
        delete found->second;
        found->second = data;
        return;
    }
    mRequests.emplace(sequence, data);
}

RequestData* SyncRequests::remove(int sequence) {
    std::lock_guard<std::mutex> lock(*mMutex);
    auto found = mRequests.find(sequence);
    if (found == mRequests.end()) {
        DlogFunc(DLOG_ERROR, "Trying to remove non-existing key (%d) from SyncRequests", sequence);
        return nullptr;
    }
    RequestData* data = found->second;
    // Only the map entry goes; the object itself stays alive for the caller, and a later clear no
    // longer reaches it.
    mRequests.erase(found);
    return data;
}

void SyncRequests::clear() {
    std::lock_guard<std::mutex> lock(*mMutex);
    for (auto& entry : mRequests) delete entry.second;
    mRequests.clear();
}

void SyncRequests::getSequences(std::vector<int>& out) {
    std::lock_guard<std::mutex> lock(*mMutex);
    // The answer replaces whatever out held. It is a snapshot: once the lock is released, other
    // threads may insert or remove sequences, so a number listed here may be gone when remove is
    // called for it.
    out.clear();
    for (const auto& entry : mRequests) out.push_back(entry.first);
}

size_t SyncRequests::size() {
    std::lock_guard<std::mutex> lock(*mMutex);
    return mRequests.size();
}

// ---- Construction

CloudSyncDownloadTask::CloudSyncDownloadTask(SyncManager* syncManager, SyncModuleServices* syncModule,
                                             SyncTransferServices* cloudSync, int backgroundDownloads,
                                             int downloadThreads, int streamReadAheadKB, int filesPerIteration,
                                             bool disableTransactions)
    : mTaskMutex(std::make_unique<std::recursive_mutex>()),
      mRunningCond(std::make_unique<boost::condition_variable_any>()),
      mSyncManager(syncManager),
      mSyncModule(syncModule),
      mCloudSync(cloudSync),
      mDownloadManager(downloadThreads > 0 ? downloadThreads : 1),
      mConcurrentDownloadManager(backgroundDownloads > 0 ? static_cast<unsigned long>(backgroundDownloads) : 1, 10000),
      mBackgroundDownloads(backgroundDownloads),
      mStreamReadAheadKB(streamReadAheadKB),
      mFeedCond(std::make_unique<boost::condition_variable_any>()),
      mSyncRequests(std::make_unique<SyncRequests>()),
      mExceptionsQueue(std::make_unique<CloudSyncExcpetionsQueue>()),
      mFilesPerIteration(filesPerIteration > 0 ? filesPerIteration : 1),
      mDisableTransactions(disableTransactions) {
    ManagementModule* management = cloudSync->getManagementModule();
    mConflictHandler = std::make_unique<CloudSyncConflictHandler>(
        this, management ? management->getUserDisplayName() : std::string(), cloudSync->getSyncCacheWriter(),
        cloudSync->getDeviceUuid());
    // These two values replace the defaults of 3600 and 600 set in the class; the version conflict
    // interval keeps its default of 60.
    mSendExceptionsInterval = cloudSync->getSendExceptionsInterval();
    mLockedFolderExceptionsInterval = cloudSync->getSendLockedFolderExceptionsInterval();
    mRequestsQueue = std::make_unique<DownloadRequestsQueue>();
    if (DB* db = cloudSync->getDB()) mOnDemandStatus = std::make_unique<OnDemandDownloadsStatus>(db);
    CloudStreamRegistry::setStreamReadAheadInKB(streamReadAheadKB);
    // Registered last, because IdleHandler uses the exceptions queue and the intervals set above.
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

CloudSyncDownloadTask::~CloudSyncDownloadTask() {
    // Unregistered first, since the idle tick reads members that are torn down below.
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    // Open streams stay with their readers; their tasks leave the manager.
    CloudStreamRegistry::getStreamRegistry().close();
    // term normally joined them; a task dropped without term still ends them.
    if (mDownloadResultsThread) {
        // The results thread waits on the requests queue, so the queue is ended before the join; a
        // join alone would have nothing to wake the thread.
        mRequestsQueue->term(mDownloadResultsThread.get());
        mDownloadResultsThread->join();
    }
    if (mKnowledgeCleanupThread) {
        mStopping = true;
        {
            // The cleanup thread tests mStopping and starts waiting under this same mutex.
            // Notifying with it held means the thread has either seen the flag or is already
            // waiting, so the wake-up cannot fall between the two.
            std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
            mKnowledgeCleanupCond.notify_all();
        }
        mKnowledgeCleanupThread->join();
    }
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    // What is left in the cache joins the deleted list, so that one sweep handles both. A holder
    // with a reference still out is not freed, only counted in the error line.
    for (auto& entry : mPortalKnowledge) mDeletedPortalSyncKnowledgeVector.push_back(entry.second);
    mPortalKnowledge.clear();
    clearDeletedPortalSyncKnowledgeVector();
    if (!mDeletedPortalSyncKnowledgeVector.empty())
        DlogFunc(DLOG_ERROR, "~CloudSyncDownloadTask: mDeletedPortalSyncKnowledgeVector size %d ",
                 static_cast<int>(mDeletedPortalSyncKnowledgeVector.size()));
}

// ---- Run control

void CloudSyncDownloadTask::setRunning(bool running) {
    // Reopens the thread slots that closeQueueThreads shut in the last stop. The inner scope
    // releases mQueueThreadsMutex before mTaskMutex is taken, so the two are never nested here.
    if (running) {
        std::lock_guard<std::mutex> threads(mQueueThreadsMutex);
        mQueueThreadsClosed = false;
    }
    std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
    mRunning = running;
    mStopping = !running;
    // Wakes termRunning, which waits for mRunning to become false.
    if (!running) mRunningCond->notify_all();
}

void CloudSyncDownloadTask::reset() {
    std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
    if (mSyncProgress) mSyncProgress->resetSyncStatus(RS_SYNC_OK, "restart cloud sync", RUN_PHASE_SYNC_IN_PROGRESS);
    mDownloadManager.reset();
}

// Passes the stop on to both download managers only; mStopping and the waiting feed are left to
// signalStop.
void CloudSyncDownloadTask::shouldStop() {
    mDownloadManager.shouldStop();
    mConcurrentDownloadManager.shouldStop();
}

// The flag changes under mTaskMutex, which guards the feed's wait, so a feed thread about to wait
// cannot miss the wake-up. termInternal calls this with the mutex already held, which works
// because it is recursive.
void CloudSyncDownloadTask::signalStop() {
    std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
    mStopping = true;
    mFeedCond->notify_all();
}

void CloudSyncDownloadTask::startDownloadManagers() {
    mConcurrentDownloadManager.reset();
    mRequestsQueue->reset();
    // Downloads cut short by the last stop left their rows queued: they are
    // taken again by this run.
    std::lock_guard<std::recursive_mutex> lock(mQueueMutex);
    mQueueCursor.clear();
    // The offset makes the next-file query skip rows already taken. With 3 left over from
    // downloads that were cut short, the first 3 queued rows would be passed over in this run.
    mOffset = 0;
}

void CloudSyncDownloadTask::stopDownloadManagers() {
    CloudStreamRegistry::getStreamRegistry().close();
    mDownloadManager.term();
    mConcurrentDownloadManager.stop();
}

void CloudSyncDownloadTask::termThread(std::unique_ptr<boost::thread>& thread) {
    if (!thread) return;
    // Interruption takes effect at a Boost interruption point such as a condition wait; a thread
    // busy elsewhere runs on until it reaches one, and the join blocks until then.
    thread->interrupt();
    thread->join();
    thread.reset();
}

void CloudSyncDownloadTask::term(std::string reason) {
    // Takes the queue thread out of its slot and keeps the slot closed, so a feed starting at the
    // same time cannot launch another one behind this stop. The local pointer is what the steps
    // below work on.
    std::unique_ptr<boost::thread> queue = closeQueueThreads();
    termThreadDownloadFromQueueIfWaiting(queue.get());
    mDownloadManager.term();
    mConcurrentDownloadManager.stop();
    termThreadDownloadFromQueueIfWaiting(queue.get());
    termThread(queue);
    termInternal(reason);
    // Ended after the download managers and the queue thread, because finished background
    // downloads are handed over to this thread.
    if (std::unique_ptr<boost::thread> results = takeQueueThread(mDownloadResultsThread)) {
        mRequestsQueue->term(results.get());
        results->join();
    }
    LockPopulatePath::waitForPopulateFiles();
    // On-demand downloads run on their callers' threads, which this task cannot join, so the stop
    // waits until the map of running ones is empty. The lock stays held to the end of term.
    std::unique_lock<std::mutex> downloads(mDownloadsMutex);
    while (!mDownloads.empty()) mDownloadsEmpty.wait(downloads);
    // Retires every cached holder, now that the threads and downloads above have ended. The
    // cleanup thread then makes its last sweep and returns, since mStopping is set.
    clearPortalSyncKnowledge(true);
    if (mKnowledgeCleanupThread) {
        {
            std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
            mKnowledgeCleanupCond.notify_all();
        }
        mKnowledgeCleanupThread->join();
        mKnowledgeCleanupThread.reset();
    }
}

// The lock must hold mTaskMutex exactly once. The wait gives back one level of the recursive
// mutex, so a second level would keep setRunning(false) out and the loop would never end.
void CloudSyncDownloadTask::termRunning(std::string& reason, std::unique_lock<std::recursive_mutex>& lock) {
    if (mSyncProgress) {
        // A run in progress is reported as cancelled with a retryable code and the stopping phase;
        // with no run there is only the cancel mark to set.
        if (mRunning) {
            int rc = RC_RETRYABLE;
            mSyncProgress->setSyncStatus(RS_SYNC_CANCELLED, "stop cloud sync", reason, rc, RUN_PHASE_STOPPING, true);
        } else {
            mSyncProgress->setSyncStatusCancel();
        }
    }
    while (mRunning) mRunningCond->wait(lock);
}

void CloudSyncDownloadTask::termInternal(std::string reason) {
    try {
        {
            std::unique_lock<std::recursive_mutex> lock(*mTaskMutex);
            signalStop();
            termRunning(reason, lock);
        }
        // The wait in termRunning releases mTaskMutex, and setRunning may rewrite the flag
        // meanwhile, so it is set once more before the threads are joined.
        mStopping = true;
        termThread(mResponseThread);
        if (mExceptionsThread) {
            // Wakes the exceptions thread if it is waiting on its queue, before it is interrupted
            // and joined.
            mExceptionsQueue->notify();
            termThread(mExceptionsThread);
        }
        // Cleared after the reply thread has been joined, as that thread takes entries out of this
        // table.
        mSyncRequests->clear();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "termCloudSync failed: %s", e.what());
    }
}

void CloudSyncDownloadTask::IdleHandler() {
    try {
        // Intervals on uptime: a wall clock set back must not hold the asks off.
        const long long now = static_cast<long long>(rs_uptime());
        // A stop can clear mRunning in the middle of the tick, so it is tested again before each
        // group of types is added.
        if (mRunning) {
            std::vector<ExceptionsTypes::ExceptionType> types;
            // The times start at 0 and the test is strict. With an interval of 60 and an uptime of
            // 5000, the first tick asks at once and stores 5000; the next ask comes at 5061, not
            // 5060.
            if (mRunning && now - mLastVersionConflictTime > mVersionConflictInterval) {
                mLastVersionConflictTime = now;
                types.push_back(ExceptionsTypes::VersionConflict);
            }
            if (mRunning && now - mLastExceptionsTime > mSendExceptionsInterval) {
                mLastExceptionsTime = now;
                types.push_back(ExceptionsTypes::Temporary);
                types.push_back(ExceptionsTypes::FileIncomplete);
                types.push_back(ExceptionsTypes::FileLocked);
            }
            if (mRunning && now - mLastLockedFolderTime > mLockedFolderExceptionsInterval) {
                mLastLockedFolderTime = now;
                types.push_back(ExceptionsTypes::FolderLocked);
            }
            if (mRunning) {
                // Types requested by other threads are moved out under their own mutex, so each
                // request is passed on once and none added meanwhile is lost.
                std::lock_guard<std::mutex> lock(mRequestedMutex);
                types.insert(types.end(), mRequestedExceptionTypes.begin(), mRequestedExceptionTypes.end());
                mRequestedExceptionTypes.clear();
            }
            if (!types.empty()) {
                mExceptionsQueue->addExceptionTypes(types);
                // With downloads disabled the types are still queued, but the feed is not told
                // that exceptions are needed. While a request is pending the flag is raised
                // without waking the feed.
                if (!mDisableDownload) mNeedExceptions = true;
                if (!mExceptionsRequestPending) mFeedCond->notify_all();
            }
        }
        const long long sent = mWaitForChangesSentTime;
        // Runs whether or not a sync is running. A send stored at 100 is left alone at 114 and
        // handled at 115; storing 0 makes the counters reset once per send.
        if (sent != 0 && now - sent >= 15) {
            mWaitForChangesSentTime = 0;
            if (CloudSyncCounters* counters = mCloudSync->getCloudSyncCounters()) {
                counters->setMetadataCounter(0);
                counters->setMetadataSize(0);
            }
            SyncCacheInfo::mFirstRun = false;
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed notifying Send Exception thread. Error : %s", e.what());
    }
}

// ---- Metadata transactions

bool CloudSyncDownloadTask::isOnTransactionThread() const {
    std::lock_guard<std::mutex> lock(mTransactionThreadLock);
    return mTransactionThread != INVALID_THREAD && mTransactionThread == boost::this_thread::get_id();
}

bool CloudSyncDownloadTask::isInFeedTransactionOf(long long folderId) const {
    // The thread test comes first because the counter and the folder id are plain fields that
    // belong to the transaction thread; another thread must not read them.
    return isOnTransactionThread() && mBeginTransactionCounter > 0 && mTransactionFolderId == folderId;
}

// With or without stubs: the rows a feed batch queues are committed in one
// transaction with the knowledge that covers them, so a crash part-way
// leaves neither a version known but not queued nor a commit per row.
void CloudSyncDownloadTask::registerThreadIdForTransactions(const boost::thread::id& id) {
    std::lock_guard<std::mutex> lock(mTransactionThreadLock);
    // With transactions disabled no thread ever matches, so begin, commit, restart and the path
    // lock calls all return without doing anything.
    mTransactionThread = mDisableTransactions ? INVALID_THREAD : id;
}

void CloudSyncDownloadTask::endTransactionThread() {
    std::lock_guard<std::mutex> lock(mTransactionThreadLock);
    mTransactionThread = INVALID_THREAD;
}

void CloudSyncDownloadTask::beginTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder) {
    if (!isOnTransactionThread()) return;
    // The remembered parent rows hold for one transaction only, so they are dropped at both its
    // begin and its commit.
    mFeedParentRows.forget();
    if (mBeginTransactionCounter >= 0) {
        mTransactionFolderId = folder->getFolderId();
        // Locks are taken in the class's order, folder before queue, and before either database
        // transaction opens. A nested begin takes every one of them again, and commitTransaction
        // gives back one level of each.
        folder->getFolderLock().lock();
        mQueueMutex.lock();
        files->beginTransaction();
        files->getWriter()->beginTransaction();
    }
    ++mBeginTransactionCounter;
}

void CloudSyncDownloadTask::commitTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder) {
    if (!isOnTransactionThread()) return;
    mFeedParentRows.forget();
    // The level counts as ended before anything can fail, so loops that commit until the counter
    // reaches 0 finish even when a commit goes wrong.
    const int before = mBeginTransactionCounter--;
    // Nothing was begun at this level, so there are no locks to release and no transaction to end.
    if (before <= 0) {
        DlogFunc(DLOG_ERROR, "CloudSyncDownloadTask::commitTransaction called too many times: mBeginTransactionCounter = %d",
                 mBeginTransactionCounter);
        return;
    }
    SyncCacheWriter* writer = files->getWriter();
    bool committed = false;
    bool filesEnded = false;
    try {
        try {
            // Saved through the writer while its transaction is still open, so the knowledge and
            // the rows it covers are committed or rolled back together.
            folder->saveCloudSyncKnowledge(writer);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "commitTransaction: saving knowledge failed: %s", e.what());
            writer->rollbackTransaction(false);
        }
        // The writer's answer decides for files as well: true leads to its commit, false to its
        // rollback.
        if (writer->commitTransaction(false)) {
            // Set before the call, not after it. If the writer's commit throws, the flag is still
            // false and the handler rolls files back; if the commit of files itself throws, it is
            // not ended a second time.
            filesEnded = true;
            committed = files->commitTransaction(false);
        } else {
            filesEnded = true;
            files->rollbackTransaction(false);
        }
    } catch (const std::exception& e) {
        // A commit or rollback that fails (a stop interrupts the database)
        // still ends this level: the feed thread leaves after it, and locks
        // it kept would hold the stop and every download for good.
        DlogFunc(DLOG_ERROR, "commitTransaction: ending the transaction failed: %s", e.what());
        if (!filesEnded) {
            try {
                files->rollbackTransaction(false);
            } catch (const std::exception&) {
                // Its level ends whatever SQLite answers.
            }
        }
    }
    folder->getFolderLock().unlock();
    mQueueMutex.unlock();
    // Path locks are dropped only after the rows have been committed or rolled back. This happens
    // at the end of a nested level too, so no path stays locked across a commit.
    clearHandleFilesPathVector();
    if (committed) {
        mTransactionFiles = 0;
        mTransactionBytes = 0;
        return;
    }
    // By now the level is closed and its locks are released. A caller that catches this must not
    // commit the same level again, and must begin anew before writing more.
    mRolledBack = true;
    throw Exception("CloudSyncDownloadTask::commitTransaction: rollback was called on DB");
}

void CloudSyncDownloadTask::restartTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder) {
    if (!isOnTransactionThread()) return;
    // Ends one level and opens it again, which gives other threads a chance at the folder lock and
    // mQueueMutex. When the commit throws, nothing is begun and the level stays closed.
    commitTransaction(files, folder);
    beginTransaction(files, folder);
}

void CloudSyncDownloadTask::addToHandleFilesPathVector(SyncCacheDownloadFiles* files, TransferFolder* folder,
                                                       const std::string& path) {
    if (!isOnTransactionThread()) return;
    auto* pathLock = new LockPopulatePath(path, false);
    if (!pathLock->isLocked()) {
        // Never wait for a path while a transaction is open: a population
        // of that path may wait for our transaction.
        const int depth = mBeginTransactionCounter;
        // These commits also release the path locks taken earlier, so the thread waits without
        // holding any. The new lock is not in the vector yet and survives them; if a commit
        // throws, it is freed here.
        try {
            while (mBeginTransactionCounter > 0) commitTransaction(files, folder);
        } catch (...) {
            delete pathLock;
            throw;
        }
        pathLock->lock();
        while (mBeginTransactionCounter < depth) beginTransaction(files, folder);
    }
    // From here the vector owns the lock, and the next commit frees it.
    mHandleFilesPathVector.push_back(pathLock);
}

void CloudSyncDownloadTask::clearHandleFilesPathVector() {
    // The vector has no mutex of its own; keeping it to the transaction thread is what protects
    // it.
    if (!isOnTransactionThread()) return;
    for (LockPopulatePath* pathLock : mHandleFilesPathVector) delete pathLock;
    mHandleFilesPathVector.clear();
}

// ---- Portal-knowledge cache

void CloudSyncDownloadTask::deletePortalSyncKnowledge(unsigned long long folderId) {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    auto found = mPortalKnowledge.find(folderId);
    if (found == mPortalKnowledge.end()) return;
    // The holder may still be in use, so it is set aside rather than freed. The next lookup of
    // this folder finds no entry and loads a fresh one.
    mDeletedPortalSyncKnowledgeVector.push_back(found->second);
    mPortalKnowledge.erase(found);
    mKnowledgeCleanupCond.notify_all();
}

void CloudSyncDownloadTask::clearPortalSyncKnowledge(bool all) {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    for (auto entry = mPortalKnowledge.begin(); entry != mPortalKnowledge.end();) {
        // Without all, only holders nobody refers to are retired, in folder id order.
        if (all || entry->second->getRefCount() < 1) {
            mDeletedPortalSyncKnowledgeVector.push_back(entry->second);
            entry = mPortalKnowledge.erase(entry);
        } else {
            ++entry;
        }
        // Trimming stops as soon as fewer than 10 remain. With 10 entries of which the first two
        // are in use, those are skipped, the third is retired and the loop ends at 9.
        if (!all && mPortalKnowledge.size() < 10) break;
    }
    mKnowledgeCleanupCond.notify_all();
}

void CloudSyncDownloadTask::clearDeletedPortalSyncKnowledgeVector() {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    std::vector<PortalSyncKnowledgeData*> kept;
    // Holders still referenced are carried over to the next sweep. The mutex is held throughout,
    // so no lookup can raise a count between the test and the delete.
    for (PortalSyncKnowledgeData* holder : mDeletedPortalSyncKnowledgeVector) {
        if (holder->getRefCount() < 1)
            delete holder;
        else
            kept.push_back(holder);
    }
    mDeletedPortalSyncKnowledgeVector.swap(kept);
}

void CloudSyncDownloadTask::clearPortalKnowledgeAndDB(SyncCacheDownloadFiles* files) {
    files->clearPortalChangedFilesTable();
}

PortalSyncKnowledgeData* CloudSyncDownloadTask::getPortalSyncKnowledge(unsigned long long folderId,
                                                                       SyncCacheReader* reader) {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    auto found = mPortalKnowledge.find(folderId);
    if (found != mPortalKnowledge.end()) {
        // Raised before the mutex is released; otherwise a trim and a sweep could free the holder
        // before the caller received it.
        found->second->increaseRefCount();
        return found->second;
    }
    // Makes room for one more, but 10 is not a hard limit: when every holder is in use none is
    // retired and the cache grows past it.
    if (mPortalKnowledge.size() >= 10) clearPortalSyncKnowledge(false);
    // Built before it enters the map, so a constructor that throws leaves no entry behind. Other
    // lookups wait on the mutex meanwhile, which prevents two holders for one folder.
    auto* holder = new PortalSyncKnowledgeData(folderId, reader);
    mPortalKnowledge.emplace(folderId, holder);
    BACKUP_TRACE("getPortalSyncKnowledge: insert folder id %lld portal knowledge to map. map size %d",
                 static_cast<long long>(folderId), static_cast<int>(mPortalKnowledge.size()));
    holder->increaseRefCount();
    return holder;
}

size_t CloudSyncDownloadTask::getPortalKnowledgeCacheSize() {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    return mPortalKnowledge.size();
}

size_t CloudSyncDownloadTask::getDeletedPortalKnowledgeSize() {
    std::lock_guard<std::recursive_mutex> lock(mPortalKnowledgeMutex);
    return mDeletedPortalSyncKnowledgeVector.size();
}

void CloudSyncDownloadTask::startKnowledgeCleanupThread() {
    if (mKnowledgeCleanupThread) return;
    // A new thread inherits the signal mask of its creator, so the scope has to surround the
    // creation.
    SignalsBlockedScope blocked;
    mKnowledgeCleanupThread = std::make_unique<boost::thread>([this] { threadDeletePortalSyncKnowledgeHandler(); });
}

void CloudSyncDownloadTask::threadDeletePortalSyncKnowledgeHandler() {
    // On the uptime clock, so that setting the wall clock back holds up no cleanup.
    std::optional<unsigned> lastMs;
    for (;;) {
        try {
            std::unique_lock<std::recursive_mutex> lock(mPortalKnowledgeMutex);
            // With nothing to free the thread sleeps until a holder is retired or a stop notifies
            // it. It returns from here only when a stop has begun.
            if (mDeletedPortalSyncKnowledgeVector.empty()) {
                if (mCloudSync->shouldTerm() || mStopping) return;
                mKnowledgeCleanupCond.wait(lock);
                continue;
            }
            bool stopping = mCloudSync->shouldTerm() || mStopping;
            const unsigned pauseMs = stopping ? 1000u : 60000u;
            // The first sweep runs at once because lastMs is unset. After one at 10000 ms, a
            // holder found at 30000 ms waits until 70000 ms; if a stop begins meanwhile, the pause
            // shrinks to 1000 ms, which has already passed, and the sweep runs.
            if (lastMs && rs_uptime_ms() - *lastMs < pauseMs) {
                // The timed wait works on the mutex itself. Since it is recursive, a level kept
                // here would stay held during the wait and shut out every lookup.
                lock.unlock();
                // A stop shortens the pause.
                rs_wait_uptime_on(mPortalKnowledgeMutex, mKnowledgeCleanupCond, *lastMs, pauseMs,
                                  [&] { return stopping != (mCloudSync->shouldTerm() || mStopping); });
                continue;
            }
            clearDeletedPortalSyncKnowledgeVector();
            // Read again because a stop may have begun during the sweep, in which case that sweep
            // counts as the last. Holders still referenced are left in the list, and the
            // destructor tries them once more.
            stopping = mCloudSync->shouldTerm() || mStopping;
            if (stopping) {
                if (!mDeletedPortalSyncKnowledgeVector.empty())
                    DlogFunc(DLOG_WARNING,
                             "threadDeletePortalSyncKnowledgeHandler terminated: mDeletedPortalSyncKnowledgeVector size %d ",
                             static_cast<int>(mDeletedPortalSyncKnowledgeVector.size()));
                return;
            }
            lastMs = rs_uptime_ms();
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            // An interruption ends the thread; any other failure is logged and the loop goes on,
            // so one bad pass does not end the cleanup for the session.
            if (failure.kind() == CaughtFailure::Kind::Interrupted) return;
            if (failure.is<std::exception>())
                DlogFunc(DLOG_DEBUG, "threadDeletePortalSyncKnowledgeHandler: %s", failure.what().c_str());
            else
                DlogFunc(DLOG_WARNING, "threadDeletePortalSyncKnowledgeHandler unknown exception");
        }
    }
}
