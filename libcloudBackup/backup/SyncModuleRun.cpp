// One cloud backup run of the module: from the request through the backup
// thread and startBackup to the end reported to the task.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/Exception.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/SSLConf.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/SyncManager.h"
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libmodules/LogEnums.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Kind = CaughtFailure::Kind;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

// The portal's code for a device without backup folder.
constexpr int kNoBackupFolderCode = 3;

void traceBackup(const char* text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "%s\n", text);
}

// A count of 1 returns `one` whole; any other count, 0 included, is put in front of `many`, which
// therefore has to start with a space. With 3 and " files were skipped" the result is "3 files
// were skipped".
std::string countText(unsigned long long count, const char* one, const char* many) {
    return count == 1 ? std::string(one) : std::to_string(count) + many;
}

// Drops the scheduled backup task on the main loop, if the module still lives.
class UnsetTaskCommand : public GenericCommand {
public:
    // Holding only a weak reference lets the command sit in the queue without keeping the module's
    // handle alive.
    explicit UnsetTaskCommand(std::weak_ptr<SyncModule*> target) : mTarget(std::move(target)) {}
    void operator()() override {
        // The command takes ownership of itself, so it has to be created with new and run at most
        // once. It is deleted when the call ends, even if unsetTask throws.
        std::unique_ptr<UnsetTaskCommand> self(this);
        if (std::shared_ptr<SyncModule*> module = mTarget.lock()) (*module)->getSyncManager()->unsetTask();
    }

private:
    std::weak_ptr<SyncModule*> mTarget;
};

}  // namespace

// Accepts a backup request and returns without waiting for the backup. It stores the parameters in
// members, then either starts the run thread, leaves the run waiting for a connection, or reports
// at once that it cannot start.
void SyncModule::backup(SyncCallback* callback, SyncProgCallback* progress, bool takeSnapshot,
                        bool keepDeletedShares, const std::string& sharePath, const std::string& shareName) {
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        mIdleDisconnect = false;
    }
    // The previous run thread is closed before the members below change, because backup() reads
    // them on that thread without a lock.
    joinRunThread();
    mTakeSnapshot = takeSnapshot;
    mKeepDeletedShares = keepDeletedShares;
    mTargetSharePath = sharePath;
    mTargetShareName = shareName;
    setRunCallbacks(callback, progress);

    // A unique_lock is used because both failure branches release it before they call
    // threadTerminated, so the end is not reported while the connection lock is held. Note the
    // lock order here: startRunThread takes mRunningLock inside mConnectionLock.
    std::unique_lock<std::recursive_mutex> lock(mConnectionLock);
    if (backupLinkTakesRuns()) {
        if (!startRunThread(true)) {
            lock.unlock();
            threadTerminated(RC_FAILURE, "Failed to create backup thread");
        }
    } else if (mPortalLinkUp && mBackupConnector) {
        // Nothing is started or reported in this branch. The flag is set before connect(), so
        // whatever the connect sets off already finds a backup waiting.
        mBackupWaiting = true;
        mBackupConnector->connect();
    } else {
        lock.unlock();
        DlogFunc(DLOG_ERROR, "Cannot start backup (no connection to portal)\n");
        // A missing connection can pass, so the task gets a retryable code here, whereas a thread
        // that could not be created is reported as RC_FAILURE.
        threadTerminated(RC_RETRYABLE, "Cannot start backup (no connection to portal)");
    }
}

// Takes the handle out of the member under the lock, so each handle is closed once and a second
// call finds nothing to do. The close itself happens outside the lock because the run thread takes
// mRunningLock in backup(); waiting for it while holding that lock could block both.
void SyncModule::joinRunThread() {
    ThreadId previous{};
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        previous = mRunThread;
        mRunThread = ThreadId{};
    }
    if (previous != ThreadId{}) CloseThread(previous);
}

// Picks threadBackup for true and threadRestore for false, and returns false if no thread was
// created. The lock is held across BeginThread, so a backup thread that reaches its first
// mRunningLock in backup() waits until the handle is stored.
bool SyncModule::startRunThread(bool backup) {
    std::lock_guard<std::recursive_mutex> lock(mRunningLock);
    mRunThread = BeginThread(backup ? &SyncModule::threadBackup : &SyncModule::threadRestore, this, 0);
    return mRunThread != ThreadId{};
}

// After the move mThreadManager is null, so a stop request that comes later does nothing.
// threadBackup calls this both before and after the run.
void SyncModule::dropThreadManager() {
    std::unique_ptr<BackupThreadManager> manager;
    {
        std::lock_guard<std::mutex> lock(mRunManagerLock);
        manager = std::move(mThreadManager);
    }
    // Its destructor may wait for the run's threads: not under the lock a
    // stop request takes.
    manager.reset();
}

// Does nothing between runs, when no manager exists. The lock stays held during stopAllThreads, so
// dropThreadManager cannot take the manager away in the middle of the call.
void SyncModule::stopBackupThreads() {
    std::lock_guard<std::mutex> lock(mRunManagerLock);
    if (mThreadManager) mThreadManager->stopAllThreads();
}

// Thread entry for a backup. The inner try turns an Exception from backup() into the code reported
// to the task: RC_FAILURE for permanent, RC_WARNINGS for canceled, RC_RETRYABLE for the rest. A
// run that gets through is reported by startBackup itself, so only failures are reported here. The
// outer handlers keep exceptions from leaving the thread function.
void* SyncModule::threadBackup(void* arg) {
    SyncModule* module = static_cast<SyncModule*>(arg);
    try {
        // A manager left over from an earlier run goes first, so a stop request cannot reach it
        // once this run is under way.
        module->dropThreadManager();
        try {
            module->backup();
        } catch (const Exception&) {
            // backup() hands on only Exceptions; anything else is the outer
            // handler's.
            const CaughtFailure failure = CaughtFailure::current();
            const std::string& text = failure.fullText();
            if (failure.kind() == Kind::Permanent) {
                DlogFunc(DLOG_ERROR, "Backup failed: (PermanentBackupFailureEx) %s\n", text.c_str());
                module->threadTerminated(RC_FAILURE, text);
            } else if (failure.kind() == Kind::Canceled) {
                SyncProgCallback* progress = module->getSyncProgCallback();
                DlogFunc(DLOG_ERROR, "Backup failed: %s\n", text.c_str());
                // For a canceled run the progress object's message takes precedence over the
                // exception text, which serves only when no progress callback was set.
                module->threadTerminated(RC_WARNINGS, progress ? progress->getMsg() : text);
            } else {
                DlogFunc(DLOG_ERROR, "Backup failed: %s\n", text.c_str());
                module->threadTerminated(RC_RETRYABLE, text);
            }
        }
        traceBackup("threadBackup finished (1)");
        try {
            // A failure here is only logged, so that the manager is still dropped and the running
            // flag still cleared below.
            module->mSpeedHandler.stop();
        } catch (const Exception& e) {
            DlogFunc(DLOG_WARNING, "Backup: stopping the speed handler failed: %s\n", e.what());
        }
        module->dropThreadManager();
        // Clears the running state after both outcomes, including a run that threw before
        // startBackup set it.
        module->setIsRunning(false);
        traceBackup("threadBackup finished (2)");
        SSLConf::instance().clearThreadStorage();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "threadBackup: Uncaught exception %s\n", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadBackup: Uncaught exception of unknown type\n");
    }
    return nullptr;
}

// Builds the selection and the shares for startBackup in one of two ways: for one named share when
// mTargetSharePath is set, otherwise from the configured include and exclude sets. Errors leave as
// exceptions and become the reported end in threadBackup.
void SyncModule::backup() {
    SyncCallback* callback;
    SyncProgCallback* progress;
    {
        // Both pointers are copied once under the lock, so this run passes on one matching pair
        // even if the members are replaced later.
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        callback = mSyncCallback;
        progress = mProgCallback;
    }
    DataSet applicationSelection = getApplicationSelection();
    DataSet externalDBBackup = getExternalDBBackup();
    if (!mTargetSharePath.empty()) {
        if (mTargetShareName.empty()) throw Exception("No share target was defined for the backup");
        // The include tree has a root that is not included and one child, the target share, that
        // is. The exclude tree is a bare root with isIncluded false, so it excludes nothing.
        BackupSelection selection{
            {getEmptyBackupSet(true, mTargetShareName), getEmptyBackupSet(false, "")}, DataSet::NullDataSet,
            DataSet::NullDataSet, {}};
        if (mFSHelper) mFSHelper->updateStorageMap(false);
        BackupShares shares;
        shares.shares[mTargetShareName].mSharePath = mTargetSharePath;
        shares.shares[mTargetShareName].mVolumeName = mTargetShareName;
        shares.volumes[mTargetShareName] = mTargetSharePath;
        {
            std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
            shares.names = mShareList;
        }
        // The list holds the shares in mShareList as well as the target, because startBackup hands
        // it to removeDeletedShares when deleted shares are not kept. A list of the target alone
        // would not mention the shares this run leaves aside.
        shares.names.push_back(mTargetShareName);
        startBackup(selection, shares, callback, progress, mTakeSnapshot, mKeepDeletedShares);
        return;
    }
    BackupSelection selection;
    // The call has two results: it fills selection.rules and returns the configuration from which
    // both sets are built.
    DataSet configuration = createAllFilterRules(selection.rules);
    DataSet includeSet;
    DataSet excludeSet;
    createMainBackupSet(includeSet, memberOf(configuration, "includeSets"));
    createMainBackupSet(excludeSet, memberOf(configuration, "excludeSets"));
    // Checked before the trees are read out of the sets. startBackup then checks the trees
    // themselves, which catches a set that exists but has no directoryTree.
    if (isNull(includeSet) || isNull(excludeSet)) throw Exception("Configuration error: no backup sets configured");
    selection.trees = {includeSet.get("directoryTree"), excludeSet.get("directoryTree")};
    selection.applicationSelection = applicationSelection;
    selection.externalDBBackup = externalDBBackup;
    if (mFSHelper) mFSHelper->updateStorageMap(false);
    copyBackupMaps();
    BackupShares shares{getBackupSharesMap(), getBackupVolumesMap(), {}};
    {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        // A full run takes its names from mBackupShareList, unlike the single-share run above,
        // which starts from mShareList.
        shares.names = mBackupShareList;
    }
    startBackup(selection, shares, callback, progress, mTakeSnapshot, mKeepDeletedShares);
}

// Builds a minimal tree in the form of a configured backup set. Without a name the root itself
// carries `included`. With a name the root gets the opposite value and a single child carries
// `included`: (true, "docs") gives a root that is not included and a child "docs" that is.
DataSet SyncModule::getEmptyBackupSet(bool included, const std::string& name) {
    DataSet set(DataSet::OBJ, "BackupSet");
    set.setAttribute("name", DataSet("root"));
    DataSet children(DataSet::LIST, "name", nullptr, true);
    set.setAttribute("filterRules", DataSet::NullDataSet);
    if (name.empty()) {
        set.setAttribute("isIncluded", DataSet(included));
    } else {
        set.setAttribute("isIncluded", DataSet(!included));
        DataSet entry(DataSet::OBJ, "DirEntry");
        entry.setAttribute("name", DataSet(name.c_str()));
        entry.setAttribute("isIncluded", DataSet(included));
        entry.setAttribute("children", DataSet(DataSet::LIST));
        entry.setAttribute("filterRules", DataSet::NullDataSet);
        children.add(entry);
    }
    set.setAttribute("children", children);
    return set;
}

// Asks the task's callback to check the finished backup. It returns false when there is no
// callback or the callback throws an Exception, and `error` may then be empty. The pointer is
// copied under the lock and called outside it, so mRunningLock is not held by this method during
// the check.
bool SyncModule::validateBackupBeforeTerminate(DataSet endResult, std::string& error) {
    SyncCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        callback = mSyncCallback;
    }
    if (!callback) return false;
    try {
        return callback->validateTask(endResult, error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "SyncModule - Backup callback terminated failed with exception %s\n",
                 e.getFullText().c_str());
        return false;
    }
}

// Ends the portal's snapshot and reports failure by return value: a null DataSet, with the reason
// in *failure if the caller gave one. Exceptions from the portal call are absorbed, which lets
// startBackup use this inside its own catch block. On success *failure is left untouched, and
// startBackup takes an empty string as confirmation.
DataSet SyncModule::EndSnapshotTransaction(E_GenericRC rc, const std::string& text, bool compare,
                                           std::string* failure) {
    const auto fail = [failure](const std::string& reason) {
        if (failure) *failure = reason;
        return DataSet::NullDataSet;
    };
    // After a stop request the portal is not contacted at all. The caller sees this as a failure
    // with a reason, like a lost connection.
    if (mStopNow) return fail("the backup module was stopped");
    try {
        CloudFS* cloudFS;
        CloudFolder* folder;
        {
            // The lock covers only the reading of the pointers, so the portal call below does not
            // hold up others who need mConnectionLock.
            std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
            cloudFS = mBackupCloudFS.get();
            folder = mBackupFolder.get();
        }
        if (!cloudFS || !folder) return fail("no connection to the portal");
        return cloudFS->EndSnapshotTransaction(folder, enumString("GenericRC", rc), text, compare);
    } catch (...) {
        const CaughtFailure caught = CaughtFailure::current();
        if (!caught.isException()) return fail("unknown error");
        DlogFunc(DLOG_ERROR, "End of snapshot transaction failed: %s\n", caught.fullText().c_str());
        if (caught.kind() == Kind::Connection) return fail("the connection to the portal was lost");
        // The short message is preferred, with the full text as fallback, because an empty reason
        // would look like success to startBackup.
        return fail(caught.message().empty() ? caught.fullText() : caught.message());
    }
}

// Carries out the run on the backup thread: optional local snapshot, portal transaction, worker
// threads, end of the transaction, verification, removal of the snapshot. If all that completes,
// even with a bad status, it reports the end through threadTerminated. If something throws, it
// cleans up and throws on, and threadBackup reports instead.
void SyncModule::startBackup(BackupSelection& selection, BackupShares& shares, SyncCallback* callback,
                             SyncProgCallback* progress, bool takeSnapshot, bool keepDeletedShares) {
    DataSet& includeTree = selection.trees.include;
    DataSet& excludeTree = selection.trees.exclude;
    if (isNull(includeTree) || isNull(excludeTree)) throw Exception("Configuration error: no backup sets configured");
    trySetIsRunning(true);
    {
        std::lock_guard<std::recursive_mutex> lock(mClosedLock);
        if (mClosed) throw Exception("Backup module in closed state");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        // "0" stands until the portal has opened a snapshot and its id is known.
        mSyncId = "0";
    }
    // A stop left over from an earlier run has to be cleared, or EndSnapshotTransaction would
    // refuse to end this run's snapshot.
    mStopNow = false;

    int status = RS_SYNC_OK;
    std::string finalText;
    E_GenericRC finalRC = RC_RETRYABLE;
    // True only from a successful StartSnapshotTransaction until the end has been sent. The catch
    // block relies on it to end an open snapshot, and not to end one twice.
    bool transactionExists = false;
    bool inTerminated = false;
    // Released before the end is reported.
    std::unique_ptr<CloudCacheWrapper> caches;
    // Declared after `caches` and so destroyed before it when an exception unwinds, the same order
    // as the explicit resets on the normal path. The transaction is given a map built from those
    // caches.
    std::unique_ptr<CloudTransaction> transaction;
    CloudFS* cloudFS = nullptr;
    FileSync* fileSync = nullptr;
    CloudFolder* folder = nullptr;

    auto record = [&](const std::string& text, int rc) {
        if (progress) progress->setSyncStatus(static_cast<eRSSyncStatus>(status), "Backup failure", text, rc,
                                              RUN_PHASE_FAILED, true);
    };
    auto releaseSnapshot = [&] {
        if (takeSnapshot) deleteSnapshot(false);
    };
    auto endTransaction = [&](const std::string& text) {
        if (transactionExists) EndSnapshotTransaction(RC_RETRYABLE, text, false);
    };
    try {
        if (progress) progress->updateTotal("Starting backup", 0, 0, RUN_PHASE_BACKING_UP);
        traceBackup("SyncModule: start backup");
        checkBackupModuleUp();
        DlogFunc(DLOG_INFO, "Starting cloud backup\n");
        {
            std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
            cloudFS = mBackupCloudFS.get();
            fileSync = mBackupFileSync.get();
            folder = mBackupFolder.get();
            SyncDispatcher* dispatcher = mBackupConnector ? mBackupConnector->getSyncDispatcher() : nullptr;
            // Without a dispatcher the handler starts with a null output. threadBackup stops it
            // after the run, whether the run succeeded or threw an Exception.
            mSpeedHandler.start(nullptr, dispatcher ? dispatcher->getConnectionOutput() : nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(mStorageAbortLock);
            // Cleared before createSnapshot, so a message read afterwards was set during this run.
            mStorageAbortMessage.clear();
        }
        status = takeSnapshot ? createSnapshot(includeTree, excludeTree, selection.applicationSelection,
                                               selection.externalDBBackup, progress, selection.rules)
                              : RS_SYNC_OK;
        // createSnapshot also receives the progress object and may have moved it to another phase,
        // so the phase is set again.
        if (progress) progress->updateTotal("Starting backup", 0, 0, RUN_PHASE_BACKING_UP);

        bool fatalAbort;
        std::string abortMessage;
        {
            std::lock_guard<std::mutex> lock(mStorageAbortLock);
            fatalAbort = mStorageAbortFatal;
            abortMessage = mStorageAbortMessage;
        }
        // These results end the run before the portal hears of it. A snapshot that failed without
        // a fatal abort is not among them: the run goes on in the other branch, and its status is
        // replaced by that of StartSnapshotTransaction.
        if (status == RS_SYNC_CANCELLED || status == RS_SYNC_PAUSED || status == RS_SYNC_TIMED_OUT ||
            (status == RS_SYNC_FAILED && fatalAbort)) {
            const std::string text = status == RS_SYNC_FAILED && !abortMessage.empty() ? abortMessage
                                                                                     : "Backup has been stopped";
            record(text, RC_FAILURE);
            // getFinalRC returns the text to report and sets finalRC through its last argument,
            // here and at the calls below.
            finalText = getFinalRC(static_cast<eRSSyncStatus>(status), text, finalRC);
        } else {
            caches = std::make_unique<CloudCacheWrapper>(shares.volumes, mConfigFolder, "cloudCache.db", false);
            placeCacheTempFiles(*caches, shares.volumes);
            const CloudCacheMap cacheMap = CloudTransaction::cacheMapOf(caches->caches());
            // An empty path means that the copy could not be written. The transaction is then told
            // there is none, and the backup goes on without it.
            const std::string configCopy = writeConfigurationCopy();
            {
                std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
                ShareMap withoutNested;
                createSharesMapWithoutNestedShares(shares.shares, withoutNested);
                // The transaction gets the shares without nested ones but the full volume map, and
                // its own clones of both trees.
                transaction = std::make_unique<CloudTransaction>(
                    TransactionShares{withoutNested, shares.volumes, &cacheMap, shouldUseShareAsWorkDir()},
                    SelectionTrees{includeTree.clone(), excludeTree.clone()}, this,
                    mStorage ? mStorage->getBackupStorageFilesInterface() : nullptr, false, !configCopy.empty(),
                    configCopy, isXAttrBackedUp(), keepDeletedShares);
            }
            status = cloudFS->StartSnapshotTransaction(folder, transaction.get(), progress);
            if (status != RS_SYNC_OK) {
                finalText = getFinalRC(static_cast<eRSSyncStatus>(status), "Backup unknown error", finalRC);
                if (takeSnapshot) deleteSnapshot(finalRC == 0 || finalRC == 3);
            } else {
                // Only a snapshot the portal opened is ended.
                transactionExists = true;
                std::string syncId;
                {
                    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
                    mSyncId = transaction->getSnapshotId();
                    // The local copy lets the rest of the run use the id without taking
                    // mShareMapLock again.
                    syncId = mSyncId;
                }
                if (progress) progress->updateTotal("Analyzing local files", 0, 0, RUN_PHASE_ANALYZING_LOCAL);
                DataSet fileTypes = DataSet::NullDataSet;
                // The list is optional. If it is missing or cannot be read, fileTypes stays null
                // and the run continues.
                try {
                    DataSet modified = mDB->get("/defaults/ModifiedFileTypesList", nullptr, false, false);
                    DataSet list = memberOf(modified, "filesList");
                    if (!isNull(list)) fileTypes = list;
                } catch (const Exception& e) {
                    DlogFunc(DLOG_DEBUG, "Backup: no modified file types list: %s\n", e.what());
                }
                if (!keepDeletedShares)
                    cloudFS->removeDeletedShares(transaction.get(), folder, syncId, shares.names, progress);
                // The prefix is joined without adding a slash: a folder of "/cfg/" gives
                // "/cfg/.zovra". Without a configuration folder the prefix is empty.
                transaction->createTempFiles(mConfigFolder.empty() ? std::string() : mConfigFolder + ".zovra");
                caches->createIndexes(true);
                // Temp files, indexes and this environment are all set up before startThreads,
                // since the workers are given this transaction.
                transaction->setBackupEnv(folder, fileSync, cloudFS, progress);
                BackupThreadManager* manager;
                {
                    // The manager is published under the lock because stopBackupThreads may look
                    // for it from another thread. Starting and waiting go through the plain
                    // pointer outside the lock, so a stop request can get in during the run. The
                    // pointer stays valid because threadBackup drops the manager only after
                    // backup() has returned.
                    std::lock_guard<std::mutex> lock(mRunManagerLock);
                    mThreadManager = std::make_unique<BackupThreadManager>(
                        cloudFS, fileSync, transaction.get(), progress, syncId, this,
                        mStorage ? mStorage->getNetworkSharesHandler() : nullptr);
                    manager = mThreadManager.get();
                }
                std::string text = "Backup failed: unknown error";
                manager->startThreads(fileTypes);
                manager->waitForThreads();
                status = manager->getStatus();
                // An error text from the workers makes the run a failure, even if their status
                // says RS_SYNC_OK.
                if (!manager->getErrorText().empty()) {
                    status = RS_SYNC_FAILED;
                    text = manager->getErrorText();
                }
                if (status == RS_SYNC_OK) summarize(*manager, *transaction, progress, text, status);
                finalText = getFinalRC(static_cast<eRSSyncStatus>(status), text, finalRC);
                std::string endFailure;
                DataSet endResult =
                    EndSnapshotTransaction(finalRC, finalText, mSupportComparingFilesAtEndOfBackup, &endFailure);
                // Cleared whether or not the portal confirmed the end, so an exception in the
                // verification or snapshot removal below does not send a second end.
                transactionExists = false;
                // What was sent is a backup only once the portal holds it as a
                // snapshot: a run the portal did not confirm is tried again.
                const bool ranToItsEnd = status == RS_SYNC_OK || status == RS_SYNC_FAILED_LOCAL_FILE;
                // Only a run that got to its end has its result replaced. A failed or canceled run
                // keeps its own code and text, which say more than the failed commit. A lost
                // connection after a good run gives "Backup failed: the portal did not commit the
                // snapshot (the connection to the portal was lost)".
                if (!endFailure.empty() && ranToItsEnd) {
                    DlogFunc(DLOG_ERROR, "Backup: the portal did not commit snapshot %s: %s\n", syncId.c_str(),
                             endFailure.c_str());
                    finalRC = RC_RETRYABLE;
                    finalText = "Backup failed: the portal did not commit the snapshot (" + endFailure + ")";
                }
                if (mStorage && mStorage->wasSnapshotTaken() && mStorageIfaceState == State_StorageIfaceReady &&
                    finalRC == 0 && mSupportComparingFilesAtEndOfBackup) {
                    std::string reason;
                    // Verification can only lower a clean result to a warning. The portal has
                    // already been given the earlier code, so this change reaches only the task.
                    if (!validateBackupBeforeTerminate(endResult, reason)) {
                        finalRC = RC_WARNINGS;
                        finalText = "Verification failed: " + reason;
                    }
                }
                // The snapshot is kept until verification is over. If removing it fails, that
                // failure replaces the code and text the run had so far.
                if (takeSnapshot && deleteSnapshot(finalRC == 0 || finalRC == 3) == RS_SYNC_FAILED)
                    finalText = getFinalRC(RS_SYNC_FAILED, getStorageAbortMessage(), finalRC);
            }
        }
        transaction.reset();
        caches.reset();
        // Set before the call, so that an exception thrown while reporting does not make
        // threadBackup report the same run again.
        inTerminated = true;
        if (callback) threadTerminated(finalRC, finalText);
    } catch (...) {
        // One path for every failure: record it, release the snapshot, end
        // the portal's transaction, and hand the thread a normalised exception.
        const CaughtFailure failure = CaughtFailure::current();
        const Kind kind = failure.kind();
        const bool canceled = kind == Kind::Canceled;
        // The codes follow the same mapping as in threadBackup, so the progress record and the
        // reported end agree.
        record(canceled ? "Canceled by user" : failure.message(),
               kind == Kind::Permanent ? RC_FAILURE : canceled ? RC_WARNINGS : RC_RETRYABLE);
        releaseSnapshot();
        if (kind == Kind::Permanent) {
            // A permanent failure ends the snapshot with RC_FAILURE, while endTransaction tells
            // the portal that the run can be retried.
            if (transactionExists) EndSnapshotTransaction(RC_FAILURE, failure.fullText(), false);
            if (failure.code() == kNoBackupFolderCode) {
                setBackupConfStatus(kConfNoFolder);
                {
                    std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
                    if (mBackupFolder) mBackupFolder->term();
                }
                // The task is dropped later through the dispatcher, not on this run thread. The
                // command deletes itself once it has run, and does nothing if the module is gone
                // by then.
                ServiceDispatcher::instance()->execLater(new UnsetTaskCommand(mRunTarget));
            }
        } else if (kind != Kind::Connection) {
            // After a lost connection no end is sent, since there is no link to send it over.
            endTransaction(failure.fullText());
        }
        // The end was already being reported when this exception came, so it stops here after the
        // cleanup.
        if (inTerminated) return;
        switch (kind) {
        case Kind::Connection:
            throw IOException("Connection to the Portal was lost");
        case Kind::Permanent:
        case Kind::Canceled:
            // These two kinds are passed on as they are because threadBackup chooses its code by
            // them. The remaining kinds leave as an Exception, the only type its inner handler
            // catches.
            failure.rethrow();
        case Kind::Refused:
        case Kind::Failure:
        case Kind::Locking:
        case Kind::Interrupted:
        case Kind::Unknown:
            throw failure.asException();
        }
    }
}

// Called only for a run whose status is RS_SYNC_OK, to find out whether it was really complete.
// The first matching case wins, so the order is one of importance. Failed shares and file systems
// are then handled on top and may change text and status again.
void SyncModule::summarize(BackupThreadManager& manager, CloudTransaction& transaction, SyncProgCallback* progress,
                           std::string& text, int& status) {
    const unsigned long long failed = manager.getFailedFiles();
    const unsigned long long skippedFiles = manager.getSkippedFiles();
    const unsigned long long skippedFolders = manager.getSkippedFolders();
    if (failed > 0) {
        DlogFunc(DLOG_INFO, "Backup: %llu files failed during backup\n", failed);
        // Failed files are the one case here that sets RS_SYNC_FAILED. The others set
        // RS_SYNC_FAILED_LOCAL_FILE, which startBackup still counts as a run that reached its end.
        status = RS_SYNC_FAILED;
        text = countText(failed, "One file was not backed up", " files were not backed up");
    } else if (skippedFiles > 0 && skippedFolders > 0) {
        DlogFunc(DLOG_INFO, "Backup: %llu files were skipped and %llu folders skipped during backup\n", skippedFiles,
                 skippedFolders);
        // Each noun gets its plural separately: 2 files and 1 folder give "2 files and 1 folder
        // were skipped".
        text = std::to_string(skippedFiles) + " file" + (skippedFiles > 1 ? "s" : "") + " and " +
               std::to_string(skippedFolders) + " folder" + (skippedFolders > 1 ? "s" : "") + " were skipped";
        status = RS_SYNC_FAILED_LOCAL_FILE;
    } else if (skippedFiles > 0) {
        DlogFunc(DLOG_INFO, "Backup: %llu files were skipped during backup\n", skippedFiles);
        text = countText(skippedFiles, "One file was skipped", " files were skipped");
        status = RS_SYNC_FAILED_LOCAL_FILE;
    } else if (skippedFolders > 0) {
        DlogFunc(DLOG_INFO, "Backup: %llu folders were skipped during backup\n", skippedFolders);
        text = countText(skippedFolders, "One folder was skipped", " folders were skipped");
        status = RS_SYNC_FAILED_LOCAL_FILE;
    } else if (progress && progress->getTotalFiles() == progress->getSystemFiles()) {
        // Reached when the total equals the number of system files, meaning that nothing else was
        // counted for this run.
        DlogFunc(DLOG_INFO, "Backup: No files were selected for backup\n");
        text = "No files selected for backup. Backed up configuration only.";
        status = RS_SYNC_FAILED_LOCAL_FILE;
    } else if (mSnapshotError) {
        // Comes last, so a snapshot error shows up only when no failed, skipped or missing files
        // explain the result.
        text = "An error has occurred while taking snapshot.";
        status = RS_SYNC_FAILED_LOCAL_FILE;
    }
    // The handlers change an eRSSyncStatus, while the caller's status is an int, so a typed copy
    // is used and written back at the end.
    eRSSyncStatus runStatus = static_cast<eRSSyncStatus>(status);
    ShareMap unresolved = transaction.unresolvedShares();
    handleFailedShares(text, &unresolved, runStatus);
    const auto scans = transaction.failedShareScans();
    std::map<std::string, std::string> failedScans(scans.begin(), scans.end());
    handleFailedFSs(text, &failedScans, runStatus);
    status = runStatus;
}

// Writes the configuration as XML into the cache folder and returns its path, or an empty string
// on failure. Errors are logged and not thrown, so a missing copy does not stop the backup.
std::string SyncModule::writeConfigurationCopy() {
    try {
        // Read masked: no password-typed value leaves the device.
        DataSet config = mDB->get("/config", nullptr, false, true);
        const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<db id=\"config\" version=\"1\">\n" +
                                 DataSet::toXML(config, false, true) + "</db>\n";
        // Only the file name is kept: "/etc/app/config.xml" gives "config.xml", and a name without
        // a slash is used whole.
        const size_t slash = mConfigFile.rfind('/');
        const std::string name = slash == std::string::npos ? mConfigFile : mConfigFile.substr(slash + 1);
        const std::string path = Paths::get(PathId::DeviceConfigCacheDir) + "/" + name;
        std::string previous;
        // An identical copy is left alone, which saves a write on each run with an unchanged
        // configuration. A copy that is missing or unreadable is written anew.
        if (FileUtils::readFile(path, previous, false, 0) && previous == text) return path;
        const DurableFile::Result written = DurableFile::write(path, text);
        if (!written) {
            DlogFunc(DLOG_ERROR, "Failed to write the configuration copy %s: %s\n", path.c_str(),
                     written.describe().c_str());
            return std::string();
        }
        return path;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to write the configuration copy: %s\n", e.getFullText().c_str());
        return std::string();
    }
}
