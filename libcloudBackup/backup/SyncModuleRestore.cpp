// One restore of the module: from the request through the restore thread to
// the end reported to the task; the shaping of a restore selection; single
// cloud files opened for reading.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "common/SSLConf.h"
#include "common/uuidString.h"
#include "db/DB.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFileInputStream.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncProgCallback.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/backupSets/CloudCacheWrapper.h"
#include "libcloudBackup/backupSets/CloudTransaction.h"
#include "libcloudBackup/backupSets/RestoreFailures.h"
#include "libcloudBackup/backupSets/SyncCallback.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libmodules/LogEnums.h"


namespace {

// Carries out a restore on its own thread and reports its end through threadTerminated. The
// request is stored in mRestoreRequest, then the thread is started or left waiting for the link.
// The thread claims the module, has the storage prepared, merges the storage's files into the
// selection, builds a cache of the cloud files, downloads them and has the storage cleared before
// it reports. mRestoreClaimed and mRestoreStoragePrepared record what the thread must undo after a
// failure. Apart from that, openFile and readFile give access to single cloud files without a run.
constexpr long long kBackupFolderId = -1;
// Without a setting the plain downloads of a restore run four at once.
constexpr int kDefaultRestoreThreads = 4;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

void traceBackup(const char* text) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "%s\n", text);
}

// Gives null for whatever is not an object with children, so callers need a single null test.
DataSet childrenOf(const DataSet& entry) {
    if (isNull(entry) || !entry.isType(DataSet::OBJ) || !entry.isExist("children")) return DataSet::NullDataSet;
    return entry.get("children");
}

std::string nameOf(const DataSet& entry) {
    return entry.isExist("name") ? std::string(entry.get("name").value("")) : std::string();
}

// The end text of a restore that placed everything but could not set all it
// had; empty when it set everything.
std::string notSetText(int files, int foldersOwned, int foldersTimed) {
    // With files, folders and 3 untimed folders the text reads "the attributes of [files] and
    // [folders], and the times of 3 folders". With one untimed folder alone it is "the time of 1
    // folder could not be set" after the common opening.
    std::string attributes;
    if (files > 0) attributes = RestoreFailures::filesText(files);
    if (files > 0 && foldersOwned > 0) attributes += " and ";
    if (foldersOwned > 0) attributes += RestoreFailures::foldersText(foldersOwned);
    std::string text = attributes.empty() ? attributes : "the attributes of " + attributes;
    // The comma is needed only when the attribute part already contains an "and" of its own.
    if (!text.empty() && foldersTimed > 0) text += files > 0 && foldersOwned > 0 ? ", and " : " and ";
    if (foldersTimed == 1) text += "the time of 1 folder";
    if (foldersTimed > 1) text += "the times of " + std::to_string(foldersTimed) + " folders";
    return text.empty() ? text : "Completed with warnings: " + text + " could not be set";
}

bool isDirEntry(const DataSet& entry) {
    const char* cls = entry.getClass();
    return cls && std::string(cls) == "DirEntry";
}

// A missing mark counts as not included, so normalizeRestoreTree has to fill the marks in before a
// selection is read this way.
bool includedOf(const DataSet& entry) {
    return entry.isExist("isIncluded") && entry.get("isIncluded").boolValue(false);
}

}  // namespace

// Accepts a request and returns without waiting for the restore. It either starts the thread,
// leaves the restore waiting for a connection, or reports through threadTerminated that it cannot
// start.
void SyncModule::restore(SyncCallback* callback, SyncProgCallback* progress, RestoreRequest request) {
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        mIdleDisconnect = false;
    }
    // The restore thread reads mRestoreRequest without a lock, so an earlier thread must have
    // ended before the request is replaced below.
    joinRunThread();
    setRunCallbacks(callback, progress);
    DataSet children = childrenOf(request.tree);
    // The marks must be set before the request is handed over, because the thread builds its
    // folder and file lists from them.
    normalizeRestoreTree(&children);
    mRestoreRequest = std::move(request);

    // Held from the test of the link to the start or the waiting mark, so the connection state
    // used for the choice cannot be changed in between by another holder of the lock.
    std::unique_lock<std::recursive_mutex> lock(mConnectionLock);
    if (backupLinkTakesRuns()) {
        if (!startRunThread(false)) {
            // Released first, so that the end is not reported with the connection lock held.
            lock.unlock();
            threadTerminated(RC_FAILURE, "Failed to create restore thread");
        }
    } else if (mPortalLinkUp && mBackupConnector) {
        // Set before connect(), so the mark is already there if the connection comes up at once.
        mRestoreWaiting = true;
        mBackupConnector->connect();
    } else {
        lock.unlock();
        DlogFunc(DLOG_ERROR, "Cannot start restore (no connection to portal)\n");
        // Reported as retryable, unlike a thread that could not be created.
        threadTerminated(RC_RETRYABLE, "Cannot start restore (no connection to portal)");
    }
}

// No exception may leave a thread function, hence the nested handlers: the inner ones let the
// later cleanup steps still run, the outer ones catch what is left.
void* SyncModule::threadRestore(void* arg) {
    SyncModule* module = static_cast<SyncModule*>(arg);
    try {
        // Reset before the attempt, so a refused restore does not inherit the value of an earlier
        // one.
        module->mRestoreClaimed = false;
        try {
            module->restore();
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Restore failed: %s\n", e.getFullText().c_str());
            try {
                // The end is reported before the storage is cleared, so the task learns of the
                // failure even if the clearing throws.
                module->threadTerminated(RC_FAILURE, e.getFullText());
                // The storage is cleared only when this run got as far as preparing it, and false
                // tells it that the restore did not succeed.
                if (module->mRestoreStoragePrepared && module->mStorage) module->mStorage->clearStorage(false);
            } catch (...) {
                DlogFunc(DLOG_ERROR, "Restore: cleaning up after the failure failed as well\n");
            }
        }
        traceBackup("threadRestore finished (1)");
        try {
            // Has its own handler so that an Exception from stopping does not keep the claim below
            // from being released.
            module->mSpeedHandler.stop();
        } catch (const Exception& e) {
            DlogFunc(DLOG_WARNING, "Restore: stopping the speed handler failed: %s\n", e.what());
        }
        // A restore refused because another run holds the module leaves
        // that run's claim alone.
        if (module->mRestoreClaimed) module->setIsRunning(false);
        traceBackup("threadRestore finished (2)");
        SSLConf::instance().clearThreadStorage();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "threadRestore: Uncaught exception %s\n", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadRestore: Uncaught exception of unknown type\n");
    }
    return nullptr;
}

// The restore itself, on the restore thread. It reports its end once: either here through
// threadTerminated followed by a return, or by throwing, in which case threadRestore reports it.
void SyncModule::restore() {
    SyncProgCallback* progress;
    {
        std::lock_guard<std::recursive_mutex> lock(mRunningLock);
        progress = mProgCallback;
    }
    trySetIsRunning(false);
    // Reached only if the claim did not throw. From here on threadRestore has to give the claim
    // back, which is also why both lines stand before the try.
    mRestoreClaimed = true;
    try {
        if (progress) progress->updateTotal("Starting restore", 0, 0, RUN_PHASE_RESTORING);
        DlogFunc(DLOG_DEBUG, "SyncModule: start restore\n");
        checkBackupModuleUp();

        ShareMap shares;
        VolumeMap volumes;
        {
            std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
            // The run works on its own copies, so the lock is not held for the length of a
            // restore.
            shares = mShareMap;
            volumes = mVolumeMap;
        }
        if (!mRestoreRequest.shareName.empty()) {
            // Added to the copy only, or replacing that share's entry there; the module's own
            // share map does not learn of it.
            shares[mRestoreRequest.shareName].mSharePath = mRestoreRequest.sharePath;
            shares[mRestoreRequest.shareName].mVolumeName = mRestoreRequest.shareName;
        }
        DataSet selection(DataSet::OBJ);
        if (mRestoreRequest.shareName.empty()) {
            DataSet storageChildren(DataSet::LIST);
            DataSet children = childrenOf(mRestoreRequest.tree);
            if (!isNull(children)) {
                // The applications branch is taken out of the children and given to the storage,
                // which later supplies the files that stand for it. A request that names a share
                // skips this and hands over a selection without children.
                DataSet applications = children.removeByName("Applications");
                if (!isNull(applications)) storageChildren.add(applications);
            }
            selection.setAttribute("children", storageChildren);
        }
        // Set before the call, since this object is passed as the listener and an answer may
        // arrive before prepareForRestore returns.
        mStorageIfaceState = State_PrepareStorage;
        // Also set ahead of the call, so that a preparation that throws halfway is still cleared
        // by threadRestore.
        mRestoreStoragePrepared = true;
        mStorage->prepareForRestore(selection, this, "", false);
        if (waitForStorage(State_PrepareStorage, progress) != 0) {
            mStorageIfaceState = State_StorageIfaceClearing;
            mStorage->clearStorage(false);
            // The progress object knows why the wait ended, so its code and message are passed on.
            // The return avoids the exception path, which would clear the storage a second time.
            threadTerminated(progress ? progress->getRC() : RC_FAILURE, progress ? progress->getMsg() : "");
            return;
        }
        // The wait can succeed although the storage gave up, so its state is tested separately.
        if (mStorageIfaceState == State_StorageIfaceAborted) {
            threadTerminated(RC_FAILURE, getStorageAbortMessage());
            return;
        }
        // Used when the run fails without a more exact text from the transaction or the progress.
        std::string failure = "Restore failed: unknown error";
        std::string warning;
        {
            DataSet files = storageFiles();
            DataSet noExclude = DataSet::NullDataSet;
            FilterRulesVec rules;
            // Puts the files reported by the storage into the request's tree, so it must follow
            // the preparation and precede both the transaction and the lists built from that tree.
            mergeBackupSetsWithStorageFiles(mRestoreRequest.tree, noExclude, files, rules, true);
        }
        if (progress) progress->updateTotal("Analyzing cloud files", 0, 0, RUN_PHASE_ANALYZING_CLOUD);

        uuidString uuid;
        uuid.generate();
        // If lastPart(4) gives ab12 and the snapshot is s7, the id is ab12Rs7. The random part
        // keeps two restores of the same snapshot apart.
        const std::string restoreId = uuid.lastPart(4) + "R" + mRestoreRequest.snapshot;
        {
            std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
            mSyncId = restoreId;
        }
        mRestoreHistory.setAttribute("uniqueID", DataSet(restoreId.c_str()));

        CloudFS* cloudFS;
        FileSync* fileSync;
        CloudFolder* folder;
        {
            // All three are read under one lock so that they belong to the same connection. If one
            // is missing the link is gone and the restore ends before touching the cache.
            std::lock_guard<std::recursive_mutex> lock(mConnectionLock);
            cloudFS = mBackupCloudFS.get();
            fileSync = mBackupFileSync.get();
            folder = mBackupFolder.get();
        }
        if (!cloudFS || !fileSync || !folder) throw IOException("Connection to portal was terminated");

        int status = 0;
        int skipped = 0;
        int failed = 0;
        {
            // The restore uses a cache name of its own. The caches and cacheMap are declared
            // before the transaction because it is given a pointer to the map: they have to
            // outlive it.
            auto caches = std::make_unique<CloudCacheWrapper>(volumes, mConfigFolder, "cloudCache.db.restore", true);
            placeCacheTempFiles(*caches, volumes);
            const CloudCacheMap cacheMap = CloudTransaction::cacheMapOf(caches->caches());
            std::unique_ptr<CloudTransaction> transaction;
            {
                std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
                // Built under the share map lock. The selection is cloned, so the transaction has
                // its own tree while the lists below are read from the request's.
                transaction = std::make_unique<CloudTransaction>(
                    this, TransactionShares{shares, volumes, &cacheMap, shouldUseShareAsWorkDir()},
                    SelectionTrees{mRestoreRequest.tree.clone(), DataSet::NullDataSet}, this,
                    mStorage ? mStorage->getBackupStorageFilesInterface() : nullptr, false,
                    isXAttrBackedUp() && mRestoreRequest.xattr, cloudFS);
            }
            transaction->setSnapshotId(mRestoreRequest.snapshot);
            transaction->setRestoreId(restoreId);

            std::vector<std::string> folders;
            std::vector<std::string> files;
            DataSet children = childrenOf(mRestoreRequest.tree);
            if (isNull(children))
                folders.push_back("/");
            else
                fillDirectoriesAndFiles(folders, files, "", children);
            caches->createLocalFilesTables();
            std::string snapshot = mRestoreRequest.snapshot;
            const std::string& root = mRestoreRequest.rootFolder;
            // A status other than 0 skips the download, but the storage is still cleared and
            // waited for before the end is reported. A root folder of "/" is passed as null,
            // meaning no special root.
            status = cloudFS->buildCache(folder, transaction.get(), progress, snapshot, folders, files, false, &failed,
                                         root == "/" ? nullptr : root.c_str());
            if (status == 0) {
                if (progress) progress->setUpdatedTotal();
                caches->createIndexes(false);
                int threads = kDefaultRestoreThreads;
                DataSet configured = readOrNull(mBackupSettingsPath + "/numberOfRestoreThreads");
                // Only a positive setting replaces the default: 8 gives eight threads, while 0 or
                // a missing value keeps four.
                if (!isNull(configured) && configured.intValue(0) > 0) threads = configured.intValue(0);
                const E_OverwriteMode overwrite = mRestoreRequest.overwrite;
                // Values outside 0 to 3 fall back to mode 0: 2 stays 2, while 4 and -1 both become
                // 0.
                const eOverwriteMode mode = static_cast<eOverwriteMode>(overwrite > 3 || overwrite < 0 ? 0 : overwrite);
                status = transaction->getFilesFromCloud(
                    folder, fileSync, progress, &skipped, &failed,
                    RestoreDestination{mRestoreRequest.rootFolder, mRestoreRequest.skipPath, mode}, threads);
                // Recorded whatever the status is, so a run that was broken off still shows that
                // files had failed.
                if (failed > 0) mRestoreHistory.setAttribute("hasFileErrors", DataSet(true));
                if (status == 0 && failed > 0) {
                    DlogFunc(DLOG_DEBUG, "Restore: %d files failed during restore\n", failed);
                    // 3 and 4 are used only inside this method to mark a download that ran through
                    // but left files out. Both end as RC_FAILURE with the text set here.
                    status = 3;
                    // Failures take precedence over skips, but the count covers both: 2 failed and
                    // 3 skipped files are reported as 5.
                    failure = transaction->notRestored().text(failed + skipped);
                } else if (status == 0 && skipped > 0) {
                    DlogFunc(DLOG_DEBUG, "Restore: %d files skipped during restore\n", skipped);
                    status = 4;
                    failure = transaction->notRestored().text(skipped);
                }
            }
            if (status == 0)
                warning = notSetText(transaction->filesWithoutAttributes(), transaction->foldersWithoutAttributes(),
                                     transaction->foldersWithoutTime());
            // The storage is told whether the files arrived. This happens while the transaction,
            // which was given the storage's file interface, still exists.
            if (mRestoreStoragePrepared) mStorage->clearStorage(status == 0);
            transaction.reset();
        }
        // The end may be reported only after the storage has finished clearing, since its final
        // state can still turn a success into a warning.
        if (waitForStorage(State_StorageIfaceReady, progress) != 0) {
            threadTerminated(progress ? progress->getRC() : RC_FAILURE, progress ? progress->getMsg() : "");
            return;
        }
        if (status == 1)
            threadTerminated(progress ? progress->getRC() : RC_FAILURE, progress ? progress->getMsg() : failure);
        else if (status != 0)
            threadTerminated(RC_FAILURE, failure);
        else if (mStorageIfaceState == State_StorageIfaceCleared + 2)
            threadTerminated(RC_WARNINGS, "Completed with warnings");
        else if (!warning.empty())
            threadTerminated(RC_WARNINGS, warning);
        else
            threadTerminated(RC_SUCCESS, "Completed successfully");
    } catch (...) {
        // The thread sees a broken link as such and every other failure as
        // a plain Exception with its texts.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Connection) throw IOException("Connection to portal was terminated");
        throw failure.asException();
    }
}

// Fills in missing isIncluded marks. A folder with children becomes false and its children are
// visited; everything else becomes true. For an unmarked docs holding a.txt, docs gets false and
// a.txt true, so only the file is restored and not all of docs.
void SyncModule::normalizeRestoreTree(DataSet* children) {
    if (!children || isNull(*children)) return;
    for (DataSet::Iterator it = children->begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        if (!entry.isType(DataSet::OBJ)) continue;
        // A mark set by the requester is final, and nothing below such an entry is filled in. A
        // mark that is null counts as missing.
        if (entry.isExist("isIncluded") && !isNull(entry.get("isIncluded"))) continue;
        DataSet sub = childrenOf(entry);
        if (isDirEntry(entry) && !isNull(sub)) {
            entry.setAttribute("isIncluded", DataSet(false));
            normalizeRestoreTree(&sub);
        } else {
            entry.setAttribute("isIncluded", DataSet(true));
        }
    }
}

// Turns the marked tree into folders, taken whole, and files, taken singly. Unmarked docs with
// a.txt gives the files "docs/a.txt/" and "docs/" and no folders. The result is true only if this
// very level held a wildcard; one found deeper is not passed up.
bool SyncModule::fillDirectoriesAndFiles(std::vector<std::string>& folders, std::vector<std::string>& files,
                                         const std::string& parentPath, DataSet children) {
    if (isNull(children)) return false;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        // Checked for the whole level before an entry is added: with one wildcard the parent
        // folder is listed in full and its other children need no entries. A child *.txt of docs
        // gives the folder "docs/".
        if (nameOf(*it).find('*') != std::string::npos) {
            folders.push_back(parentPath + "/");
            return true;
        }
    }
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string name = nameOf(entry);
        // At the top the parent is empty and docs stays "docs"; below it a.txt becomes
        // "docs/a.txt". A parent of "/" must not get a second slash.
        const std::string path = parentPath == "/" || parentPath.empty() ? parentPath + name : parentPath + "/" + name;
        if (isDirEntry(entry)) {
            const bool included = includedOf(entry);
            if (included) folders.push_back(path + "/");
            DataSet sub = childrenOf(entry);
            if (!isNull(sub)) {
                const bool wildcard = fillDirectoriesAndFiles(folders, files, path, sub);
                // A folder passed through on the way to its children is listed as a single entry,
                // unless a wildcard has already put it among the folders.
                if (!included && !wildcard) files.push_back(path + "/");
            }
        } else if (includedOf(entry)) {
            // Entries in this list end with a slash even when they are plain files.
            files.push_back(path + "/");
        }
    }
    return false;
}

// Stops at the first share that does not exist and names it in missing. Without children or
// without a file system helper nothing can be checked and the answer is true.
bool SyncModule::checkSharesExistInTree(DataSet& tree, std::string& missing) {
    DataSet children = childrenOf(tree);
    if (isNull(children) || !mFSHelper) return true;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        const std::string name = nameOf(*it);
        if (!mFSHelper->checkIfShareExist(name)) {
            missing = name;
            return false;
        }
    }
    return true;
}

CloudFileInputStream* SyncModule::openFile(const std::string& path, const std::string& snapshot) {
    return openFile(kBackupFolderId, path, snapshot);
}

// Returns null when the folder is unknown and throws "open file failed" when something goes wrong.
// The caller owns the stream and has to delete it, as readFile does through its unique_ptr.
CloudFileInputStream* SyncModule::openFile(long long folderId, const std::string& path, const std::string& snapshot) {
    try {
        CloudFolder* folder = nullptr;
        FileSync* fileSync = nullptr;
        if (folderId == kBackupFolderId) {
            folder = mBackupFolder.get();
            fileSync = mFileSync.get();
        } else {
            if (!mCloudSync || !mCloudSync->findSyncedFolder(folderId, folder)) {
                DlogFunc(DLOG_ERROR, "%s: Failed to find folder %lld\n", "getSyncObjects", folderId);
                return nullptr;
            }
            // The folder and its transfer client must come from the same side, so a synced folder
            // is paired with the sync engine's client and not the module's.
            fileSync = mCloudSync->getFileSync();
        }
        if (!folder) return nullptr;
        // The flag is true only for an id that the sync engine counts as a cloud sync folder, so a
        // folder that was found is not enough.
        checkModuleUp(folderId != kBackupFolderId && mCloudSync && mCloudSync->isCloudSyncFolder(folderId));
        std::string folderPath, name;
        LocalFS::parseRelPathAndName(path, folderPath, name);
        // The stream gets the folder relative to the cloud folder: "/docs" becomes "docs". Only
        // one leading slash is removed.
        if (!folderPath.empty() && folderPath[0] == '/') folderPath.erase(0, 1);
        return new CloudFileInputStream(folder, snapshot, folderPath, name, fileSync);
    } catch (const Exception& e) {
        DlogFunc(DLOG_DEBUG, "%s\n", e.getFullText().c_str());
        throw Exception("open file failed", e);
    }
}

std::string SyncModule::readFile(const std::string& path, const std::string& snapshot) {
    std::unique_ptr<CloudFileInputStream> stream(openFile(path, snapshot));
    // An unknown folder is turned into the same exception text as a failed open, so an empty
    // result can only come from the file's content.
    if (!stream) throw Exception("open file failed");
    return stream->read();
}
