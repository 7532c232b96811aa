// The preparation pass over the sync cache that opens every run: removed
// folders' rows go, one-shot repairs run, the transfer counters are
// rebuilt, interrupted populations are cleaned up and pinned folders are
// queued for a scan. Then the same thread starts the folder handling and
// the workers. Also the folders whose ACLs sync, as the portal says.
#include "common/Dlog.h"
#include "common/CaughtFailure.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "libcloudBackup/syncCache/PinnedSubFolder.h"
#include "libcloudBackup/syncCache/PopulatePath.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"

#include <sys/stat.h>

#include <exception>
#include <set>
#include <vector>

namespace {

// The start-up pass runs on a thread of its own and works in a fixed order: deletions, repairs,
// totals, populate paths, pinned folders. Only when it gets through them does
// fixDbBeforeSyncFinish create the tasks and start scans, listeners and portal workers, so these
// find a settled cache. The pass polls two stop flags between steps, and stopThread raises a flag,
// interrupts and joins. Folder maps are copied, and the copies' shared pointers keep the folders
// alive while they are worked on. The ACL functions stand apart: they keep xattrFolders in step
// with the portal's reply and can ask for a restart of the sync.
bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A missing member and a member that is false give the same answer, so a repair runs only when the
// configuration asks for it.
bool flagOf(const DataSet& config, const char* name) {
    DataSet value = DataSet::memberOrNull(config, name);
    return isPresent(value) && value.boolValue(false);
}

}  // namespace

std::unique_ptr<BoostThread> CloudSync::startThread(boost::function<void()> body) {
    return std::make_unique<BoostThread>(body);
}

// The flag ends loops that poll it and the interruption ends waits that can be interrupted, so
// both come before the join. The flag goes down only after the join: lowered earlier, the thread
// could miss it, and left up, it would stop the next thread at once. Without a thread the flag is
// not touched.
void CloudSync::stopThread(std::unique_ptr<BoostThread>& thread, std::atomic<bool>& flag) {
    if (!thread) return;
    flag = true;
    if (thread->mThread) {
        thread->mThread->interrupt();
        if (thread->mThread->joinable()) thread->mThread->join();
    }
    thread.reset();
    flag = false;
}

// This pass, the full scan and the scan on change are all stopped through shouldTermFullScanFlag,
// so the flag is visible to the other two while one of them is being joined.
void CloudSync::waitForFixDbBeforeSync() { stopThread(fixDbThread, shouldTermFullScanFlag); }
void CloudSync::waitForLocalFullScanThread() {
    // Held through the join, so the scan thread must not need this mutex in order to end. It is
    // recursive, so a caller that already holds it can still call this.
    std::lock_guard<std::recursive_mutex> lock(scanKindMutex);
    stopThread(fullScanThread, shouldTermFullScanFlag);
}
void CloudSync::waitForScanOnChangeThread() {
    stopScanOnChange();
    stopThread(scanOnChangeThread, shouldTermFullScanFlag);
}
void CloudSync::waitForClearConflictScanThread() {
    stopThread(conflictRemovalThread, shouldTermConflictFilesRemovalFlag);
}

// The preparation pass has to go first: at its end it starts the scans and scanOnChangeThread
// itself, and if it were joined later it could start one of them after that one had been stopped.
void CloudSync::waitForThreads() {
    waitForFixDbBeforeSync();
    waitForLocalFullScanThread();
    waitForScanOnChangeThread();
    waitForClearConflictScanThread();
}

void CloudSync::startFixDbBeforeSyncThread() {
    setSyncStatus(16);
    DlogFunc(DLOG_INFO, "Fix DB before sync started\n");
    SyncCacheWriter* writer = cacheWriter.get();
    // Without a writer no thread is started, so nothing that fixDbBeforeSyncFinish would start
    // comes up either.
    if (!writer) {
        DlogFunc(DLOG_ERROR, "startFixDbBeforeSyncThread: Sync Cache is not ready.\n");
        return;
    }
    {
        // The writer lock comes before folderMapMutex: the map is copied and
        // the cache written with it free.
        const std::map<long long, std::shared_ptr<FolderData>> folders = getFolderDataMap();
        std::set<long long> ids;
        // Folders active in the cache but absent from the map are put up for deletion. With 3, 5
        // and 8 active in the cache and 3 and 8 in the map, only 5 is inserted. This is done on
        // the caller's thread, before the pass that deletes begins.
        writer->getReader()->getAllActiveFolderIdsFromDB(ids);
        for (long long id : ids)
            if (!folders.count(id)) writer->insertToFoldersToDeleteTable(id);
    }
    // An earlier pass is stopped and joined before its handle is replaced, so two passes do not
    // work on the cache at the same time. The join also leaves the stop flag lowered for the new
    // one.
    waitForFixDbBeforeSync();
    downloadSideStarted = false;
    fixDbThread = startThread([this, writer] { threadFixDbBeforeSync(writer); });
}

// Each early return comes before fixDbBeforeSyncFinish, so a pass that is stopped on the way
// starts no scan and no worker.
void CloudSync::threadFixDbBeforeSync(SyncCacheWriter* writer) {
    // Ended by the engine's stop and by a stop of this pass alike.
    auto stopping = [this] { return shouldTerminate || shouldTermFullScanFlag; };
    if (stopping()) return;
    try {
        SyncCacheReader* reader = writer->getReader();
        std::set<long long> removed;
        reader->getAllDeletedFolderIdsFromDB(removed);
        for (long long id : removed) {
            if (stopping()) return;
            DlogFunc(DLOG_INFO, "Start deleting folder %lld from DB\n", id);
            markFolderToScan(writer, id, true);
            writer->deleteFolderFromSync(id);
            DlogFunc(DLOG_INFO, "Completed deleting folder %lld from DB\n", id);
        }
        DlogFunc(DLOG_INFO, "Delete folders from DB completed\n");

        const DataSet config = readConfig("/config/cloudsync");
        const bool checkDuplicates = flagOf(config, "checkDuplicateFiles");
        const bool fillUpload = flagOf(config, "shouldFillUploadCounters");
        const bool fillDownload = flagOf(config, "shouldFillDownloadCounters");
        const bool macCloudName = flagOf(config, "setMacCloudName");
        const std::map<long long, std::shared_ptr<FolderData>> folders = getFolderDataMap();
        if (checkDuplicates || fillUpload || fillDownload || macCloudName) {
            // shouldUpgradeFsId is logged as a constant 0; it has no flag among the four read
            // above.
            DlogFunc(DLOG_INFO,
                     "Fixing DB for folders. shouldCheckDuplicateFiles=%d, shouldUpgradeFsId=%d, "
                     "shouldFillUploadCounters=%d, shouldSetMacCloudName=%d, shouldFillDownloadCounters=%d\n",
                     checkDuplicates, 0, fillUpload, macCloudName, fillDownload);
            for (const auto& [id, folder] : folders) {
                if (stopping()) return;
                if (checkDuplicates) {
                    markFolderToScan(writer, id, true);
                    folder->checkDuplicateFiles(reader, writer);
                }
                if (macCloudName) {
                    DlogFunc(DLOG_INFO, "Setting MAC cloud name for folder %lld\n", id);
                    folder->setMacCloudName(reader);
                }
            }
            writer->wal_checkpoint_with_lock();
            // A separate loop, because checkDuplicateFiles is given the writer and may change rows
            // that the counts rest on. All folders are through the first loop before the first one
            // is counted.
            for (const auto& [id, folder] : folders) {
                if (stopping()) return;
                if (fillUpload) {
                    DlogFunc(DLOG_INFO, "Filling upload counters for folder %lld\n", id);
                    writer->setUploadCounterForFolder(id, reader->getNumNotSyncedFilesFromDB(id));
                }
                if (fillDownload) {
                    DlogFunc(DLOG_INFO, "Filling download counters for folder %lld\n", id);
                    writer->setDownloadCounterForFolder(id, reader->getNumOfFilesFromDownloadQueueForFolder(id));
                }
            }
            writer->wal_checkpoint_with_lock();
            // Reached only when both loops ran to their end. A stop in either of them returns
            // earlier and leaves the flag as it was, so half-done repairs do not pass for finished
            // ones.
            repairFlagsDone = true;
        }

        // Removed folders and refilled counters make earlier totals stale, so the total is then
        // counted at once through the reader. Otherwise the asynchronous cache is asked, and its
        // force flag is used up by that one call. With one folder removed and no repair flag set,
        // both totals are counted directly.
        if (fillUpload || !removed.empty()) {
            syncCacheInfo->setFilesToUploadCounter(reader->getTotalUploadingFiles());
        } else if (cacheAsync) {
            cacheAsync->getNumNotSyncedFiles(forceGetUploadCounterFromDB);
            forceGetUploadCounterFromDB = false;
        }
        if (fillDownload || !removed.empty()) {
            syncCacheInfo->setFilesToDownloadCounter(reader->getTotalDownloadingFiles());
        } else if (cacheAsync) {
            cacheAsync->getNumFilesInDownload(forceGetDownloadCounterFromDB);
            forceGetDownloadCounterFromDB = false;
        }

        // Has to come before fixDbBeforeSyncFinish, since the identities cleared here are meant
        // for the scans that it starts.
        fixPopulatePaths(writer);
        // fixPopulatePaths returns in the same way when it is stopped as when it is done, so the
        // flags are read again here.
        if (stopping()) return;

        std::set<PinnedSubFolder> pinned;
        // A failed read costs only the queued scans of the pinned folders; the run itself still
        // starts.
        if (reader->getPinnedFolders(pinned)) {
            for (const PinnedSubFolder& sub : pinned)
                changedFoldersForScan.push({sub.folderId, sub.path, true, true}, 0);
        } else {
            DlogFunc(DLOG_ERROR, "CloudSync::threadFixDbBeforeSync - failed to retrieve pinned sub folders\n");
        }
        if (stopping()) return;
        fixDbBeforeSyncFinish();
    } catch (...) {
        // As this is the body of a thread, everything is caught and nothing rethrown. An
        // interruption is the ordinary effect of stopThread and is logged as information, not as
        // an error.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted)
            DlogFunc(DLOG_INFO, "threadFixDbBeforeSync: stopped\n");
        else if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "threadFixDbBeforeSync: Uncaught exception %s\n", failure.what().c_str());
        else
            DlogFunc(DLOG_ERROR, "threadFixDbBeforeSync: Uncaught exception of unknown type\n");
    }
}

// Directories whose placeholders were being made when the agent stopped:
// their rows lose their identities, so that the next scan takes the disk's
// word; a directory that is gone leaves a failure in the knowledge, so the
// portal offers its contents again.
void CloudSync::fixPopulatePaths(SyncCacheWriter* writer) {
    DlogFunc(DLOG_INFO, "Start handling populate folders table\n");
    std::vector<PopulatePath> rows;
    writer->getReader()->getPopulatePathsFromDB(rows);
    for (const PopulatePath& row : rows) {
        if (shouldTerminate || shouldTermFullScanFlag) return;
        DlogFunc(DLOG_INFO, "Handle populate folder %lld path %s\n", row.folderId, row.path.c_str());
        std::shared_ptr<FolderData> folder = getFolderData(row.folderId);
        if (!folder) {
            DlogFunc(DLOG_ERROR, "Failed handling populate folder %lld path %s. Folder Data was not initialized\n",
                     row.folderId, row.path.c_str());
            writer->resetFilesInodeInPath(row.folderId, row.path);
            writer->deleteFileFromFilesByGvsn(row.folderId, row.gvsn);
            DlogFunc(DLOG_INFO, "Complete handling populate folder  %lld path %s\n", row.folderId, row.path.c_str());
            continue;
        }
        const std::string full = folder->getRealPath() + CLOUD_DIR_SEP + row.path;
        struct stat st;
        bool keep = false;
        // Three outcomes: a directory that is still a stub has its identities cleared, one that is
        // there but no stub is left alone, and a path that lstat cannot find also loses its file
        // row. lstat does not follow links, so a link counts as present even if its target is
        // gone.
        if (::lstat(full.c_str(), &st) == 0) {
            if (FSUtils::isStub(full.c_str())) writer->resetFilesInodeInPath(row.folderId, row.path);
        } else {
            writer->resetFilesInodeInPath(row.folderId, row.path);
            writer->deleteFileFromFilesByGvsn(row.folderId, row.gvsn);
            // The knowledge is loaded only if the folder has none yet; the second test tells
            // whether the load worked.
            if (!folder->hasSyncKnowledge()) folder->setSyncKnowledge(writer->getReader());
            if (!folder->hasSyncKnowledge()) {
                DlogFunc(DLOG_ERROR,
                         "Failed handling populate folder  %lld path %s. Sync Knowledge was not initialized\n",
                         row.folderId, row.path.c_str());
                // The failure could not be recorded, so the populate row stays and a later pass
                // can try again.
                keep = true;
            } else {
                folder->updateCloudSyncKnowledgeFailure(static_cast<ExceptionsTypes::ExceptionType>(10), row.gvsn);
                // Saved before the populate row is deleted below. If the agent ended between the
                // two, the row would still be there and be handled again, whereas the other order
                // could lose the failure.
                folder->saveCloudSyncKnowledge(writer);
            }
        }
        if (!keep) writer->deleteFromPopulatePaths(row.folderId, row.path);
        DlogFunc(DLOG_INFO, "Complete handling populate folder  %lld path %s\n", row.folderId, row.path.c_str());
    }
    DlogFunc(DLOG_INFO, "Finish handling populate folders table\n");
}

void CloudSync::fixDbBeforeSyncFinish() {
    if (shouldTerminate) return;
    try {
        createTasksIfNeeded();
        std::map<long long, std::shared_ptr<FolderData>> all = getFolderDataMap();
        // insert does not replace a key that is present, so a folder in both maps keeps the object
        // from folderDataMap. With 3 in the map and 3 and 5 among the new ones, the result holds
        // the known 3 and the new 5.
        for (const auto& entry : getNewFolders()) all.insert(entry);
        startHandleCloudFolders(all);
        startFileSystemScanIfNeeded();
        // The pinned folders were pushed before the queue is started, so this start must leave its
        // contents in place. scanOnChangeThread, which is started next, comes after it.
        changedFoldersForScan.start_no_clean();
        SyncCacheWriter* writer = cacheWriter.get();
        scanOnChangeThread = startThread([this, writer] { threadScanOnChange(writer); });
        startFileChangeListener(all);
        {
            std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
            // Cleared only now that the new folders have been handled and their listeners started;
            // the copy in all keeps the objects alive for the rest of this method.
            newFolders.clear();
        }
        if (shouldTerminate) return;
        // Both tasks are reset before the portal workers start, because a worker may call into the
        // upload task as soon as it runs. The upload task can be null here, when its construction
        // failed.
        downloadTask->reset();
        if (uploadTask) uploadTask->reset();
        startCloudSyncSendToPortalThreads();
        if (syncWhileFullScan) scanFileSystemFinish_internal();
        startRequestHandler();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "fixDbBeforeSyncFinish: Caught exception %s\n", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "fixDbBeforeSyncFinish: Caught exception\n");
    }
}

bool CloudSync::isXattrEnabled(long long folderId) {
    std::lock_guard<std::mutex> lock(xattrFoldersMutex);
    return xattrFolders.count(folderId) > 0;
}

// Takes xattrFoldersMutex, which is not recursive, so it must not be called with that mutex held.
// Setting a state that is already set changes nothing, as the ids are kept in a set.
void CloudSync::updateFoldersWithExAttrSet(long long folderId, bool enable) {
    {
        std::lock_guard<std::mutex> lock(xattrFoldersMutex);
        if (enable)
            xattrFolders.insert(folderId);
        else
            xattrFolders.erase(folderId);
    }
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "updateFoldersWithExAttrSet: Configuration of acl attributes set to %s for folder %u \n",
                 enable ? "Enabled" : "Disabled", static_cast<unsigned>(folderId));
}

void CloudSync::locateACLChangesInFoldersTable(DataSet reply) {
    const bool trace = gDLevel & DBG_BACKUP;
    // The entries lie two levels deep, in a foldersTable inside a foldersTable. If either level is
    // missing the reply changes nothing.
    DataSet outer = DataSet::memberOrNull(reply, "foldersTable");
    if (!isPresent(outer)) {
        if (trace) DlogFunc(DLOG_DEBUG, "locateACLChangesInFoldersTable, could not find first foldersTable in response\n");
        return;
    }
    DataSet table = DataSet::memberOrNull(outer, "foldersTable");
    if (!isPresent(table)) {
        if (trace)
            DlogFunc(DLOG_DEBUG, "locateACLChangesInFoldersTable, could not find second foldersTable in response\n");
        return;
    }
    const bool supported = checkIfExtendedAttributesSupported();
    for (DataSet::Iterator it = table.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        DataSet aclValue = DataSet::memberOrNull(entry, "acl");
        // An entry that does not mention acl says nothing about it, so the folder keeps its
        // setting and is not switched off.
        if (!isPresent(aclValue)) continue;
        const bool acl = aclValue.boolValue(false);
        const long long id = DataSet::memberOrNull(entry, "folderId").intValue(0LL);
        if (acl != isXattrEnabled(id)) updateFoldersWithExAttrSet(id, acl);
        // While the engine is not running only the set of ids is brought up to date; the folder
        // objects are left alone.
        if (!running) continue;
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(id);
        if (found == folderDataMap.end()) {
            if (trace) DlogFunc(DLOG_DEBUG, "locateACLChangesInFoldersTable: Folder %u is new or disabled\n",
                                static_cast<unsigned>(id));
            continue;
        }
        found->second->updateExtendedAttributesIfChanged(acl);
        // The status is read after the update above, so a change that the update made to it
        // counts. The first folder that meets the condition asks for the restart and ends the walk
        // through the table.
        if (supported && found->second->getStatus().getStatus() == 14) {
            if (trace) DlogFunc(DLOG_DEBUG, "share ACL configuration has changed need to activate sync again.\n");
            setRestartSync();
            return;
        }
    }
}

// A missing list gives 0, the same as an empty one. Entries are counted as they come, whatever
// their state.
int CloudSync::getNumCloudFolders() {
    DataSet list = getCloudSyncFoldersList();
    int count = 0;
    if (isPresent(list))
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++count;
    return count;
}
