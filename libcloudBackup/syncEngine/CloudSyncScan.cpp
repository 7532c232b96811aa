// The engine's local work on threads of its own: the full scan of the
// folders against the sync cache (before syncing, or the periodic
// self-verification), the removal of stale conflict copies, the end of the
// first scan, and the change listener's events into their folders.
#include "common/Dlog.h"
#include "common/CaughtFailure.h"
#include "common/Exception.h"
#include "common/LocalFS.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libmodules/LogFuncs_common.h"

#include <exception>

// Runs long local work on separate threads that work on copies of the folder map, so the engine's
// own map can change meanwhile. A full scan compares folders with the sync cache, and a regular
// scan that was not stopped leads on to scanFileSystemFinish, which can start the thread that gets
// changes from the portal. Starting a scan or a conflict removal first stops the previous thread
// of that kind through its own flag. Listener events take a shorter path: the folder is looked up
// under the map lock and then called without it.
bool CloudSync::startFileSystemScanIfNeeded() {
    std::lock_guard<std::recursive_mutex> lock(scanKindMutex);
    stopThread(fullScanThread, shouldTermFullScanFlag);
    setSyncStatus(16);
    startFullScanThread(getFolderDataMap(), 1);
    return true;
}

// Kind 1 is the regular scan and kind 2 the self verification. The thread borrows the raw writer,
// so cacheWriter must outlive the scan, while the shared pointers in the copied map keep the
// folders alive by themselves.
void CloudSync::startFullScanThread(std::map<long long, std::shared_ptr<FolderData>> folders, int kind) {
    // The mutex has to be recursive, since startFileSystemScanIfNeeded already holds it when it
    // calls here.
    std::lock_guard<std::recursive_mutex> lock(scanKindMutex);
    stopThread(fullScanThread, shouldTermFullScanFlag);
    // Set before the thread starts, because the scan reads its kind as its first step.
    scanKind = kind;
    SyncCacheWriter* writer = cacheWriter.get();
    fullScanThread = startThread([this, writer, copy = std::move(folders)]() mutable {
        threadLocalFileSystemFullScan(copy, writer);
    });
}

void CloudSync::unmarkFolderToScan(SyncCacheWriter*, long long folderId) {
    std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
    foldersToScan.erase(folderId);
}

// Marks the configured folders as due for verification, and the scan removes the marks one by one
// through unmarkFolderToScan. Termination ends the loop early, leaving only part of the list
// marked.
void CloudSync::fillFoldersToSelfScanVerification() {
    std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
    DataSet list = getCloudSyncFoldersList();
    if (list == DataSet::NullDataSet) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd() && !shouldTerminate; ++it) {
        DataSet id = (*it).getAttributeNoThrow("id");
        if (id != DataSet::NullDataSet) foldersToScan.insert(id.intValue(0LL));
    }
}

void CloudSync::threadLocalFileSystemFullScan(std::map<long long, std::shared_ptr<FolderData>>& folders,
                                              SyncCacheWriter* writer) {
    // Kept in a local so that one scan uses the same kind from start to end.
    const int kind = getScanKind();
    const char* mode = kind == 1 ? "Regular" : "Self verification";
    // A scan told to stop is as unfinished as one of a stopping engine.
    auto stopping = [this] { return shouldTerminate || shouldTermFullScanFlag; };
    try {
        DlogFunc(DLOG_INFO, "Full scan #%lld thread started (%s)\n", static_cast<long long>(fullScanId), mode);
        std::unique_ptr<SyncCacheFileSystemScanner> scanner =
            SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(syncCacheInfo.get(), false, writer);
        size_t completed = 0;
        // A failure in one folder is logged and the loop goes on to the next.
        for (auto& [id, folder] : folders) {
            if (stopping()) break;
            try {
                const int code = folder->getStatus().getStatus();
                // Folders in these two states are unmarked although nothing was scanned, and they
                // do not count as completed.
                if (code == 9 || code == 6) {
                    DlogFunc(DLOG_INFO, "Skip full scan on folder %lld (%s)\n", id, mode);
                    unmarkFolderToScan(writer, id);
                    continue;
                }
                // A root moved away, unmounted or replaced since the folder
                // was attached shows none of the folder's items: nothing of
                // it is written until it is back.
                if (!folder->isRootScannable(writer)) {
                    DlogFunc(DLOG_INFO, "Skip full scan on folder %lld (%s): its root is not there\n", id, mode);
                    // Unlike the skip above, the folder keeps its mark and so remains due for a
                    // scan.
                    continue;
                }
                DlogFunc(DLOG_INFO, "Start full scan on folder %lld (%s)\n", id, mode);
                const bool done = folder->folderLocalFileSystemFullScan(scanner.get(), fix4GbFiles, checkPopulateFolders);
                // The stop flags are checked again because the call may return true just as a stop
                // arrives. Such a folder stays marked and is not counted.
                if (!done || stopping()) {
                    DlogFunc(DLOG_INFO, "Full scan on folder %lld stopped (%s)\n", id, mode);
                } else {
                    DlogFunc(DLOG_INFO, "Finish full scan on folder %lld (%s)\n", id, mode);
                    unmarkFolderToScan(writer, id);
                    ++completed;
                }
            } catch (const boost::thread_interrupted&) {
                // An interruption ends the whole scan and is handled by the outer catch, whereas
                // an ordinary exception costs only the current folder.
                throw;
            } catch (const std::exception& e) {
                DlogFunc(DLOG_ERROR, "threadLocalFileSystemFullScan for folderID: %lld failed: %s\n", id, e.what());
            }
        }
        // Read once, so that the log line, the scan id and the follow-up below agree even if a
        // stop arrives in between.
        const bool stopped = stopping();
        if (stopped) {
            DlogFunc(DLOG_INFO, "Full scan %lld thread stopped, sync terminated\n", static_cast<long long>(fullScanId));
        } else {
            DlogFunc(DLOG_INFO, "Full scan %lld thread completed successfully\n", static_cast<long long>(fullScanId));
            incrementFullScanId();
        }
        counters->resetScanCounters();
        // The one-time jobs count as done only if no folder was skipped, stopped or failed. With
        // three folders and one skipped, completed is 2 and both flags stay unset, so the work is
        // not taken as finished.
        if (completed == folders.size()) {
            if (fix4GbFiles) fix4GbDone = true;
            if (checkPopulateFolders) checkPopulateDone = true;
        }
        // Only an unstopped regular scan goes on to the syncing stage. A self verification logs
        // its end in either case.
        if (kind == 1 && !stopped)
            scanFileSystemFinish();
        else if (kind == 2)
            LogFinishSelfScanVerification(stopped ? "cloud sync terminated" : "completed successfully", "");
        scanner.reset();
    } catch (...) {
        // An exception leaving the thread function could end the process, so everything is caught
        // and sorted here. Once a stop was requested, exceptions are expected side effects and are
        // logged as information, not as errors.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted)
            DlogFunc(DLOG_INFO, "threadLocalFileSystemFullScan: Full scan thread stopped, sync terminated\n");
        else if (failure.is<std::exception>() && stopping())
            DlogFunc(DLOG_INFO, "threadLocalFileSystemFullScan: Full scan thread stopped, sync terminated. exception %s\n",
                     failure.what().c_str());
        else if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "threadLocalFileSystemFullScan: Uncaught exception %s\n", failure.what().c_str());
        else if (stopping())
            DlogFunc(DLOG_INFO, "threadLocalFileSystemFullScan: Full scan thread stopped, sync terminated\n");
        else
            DlogFunc(DLOG_ERROR, "threadLocalFileSystemFullScan: Uncaught exception of unknown type\n");
    }
    // Not under the scan lock: a starter holds it while it joins this thread.
    scanKind = 0;
}

// Runs on the scan thread after a regular scan. With syncWhileFullScan set, the download side is
// not started from here, and the download task is only woken.
void CloudSync::scanFileSystemFinish() {
    if (!running || shouldTerminate) return;
    notifyFilesChanges();
    lastHeal = 0;
    if (!syncWhileFullScan) scanFileSystemFinish_internal();
    if (downloadTask) downloadTask->notifyDownloadThread();
}

void CloudSync::scanFileSystemFinish_internal() {
    if (downloadTask && downloadTask->isRunning()) return;
    // The atomic exchange lets a single caller through, even if two arrive together after both
    // found the task not running.
    if (downloadSideStarted.exchange(true)) return;
    setSyncStatus(14);
    setStatusInSync();
    if (!downloadTask) return;
    downloadTask->reset();
    // Marked as running before the thread exists, so the new thread does not find its task marked
    // as stopped.
    downloadTask->setRunning(true);
    const bool disabled = readConfig("/config/cloudsync/disableDownload").boolValue(false);
    downloadTask->setDisableDownload(disabled);
    DlogFunc(DLOG_DEBUG, "Download is %s\n", disabled ? "disabled" : "enabled");
    // The previous thread must have ended before its handle is replaced.
    joinGetFromPortalThread();
    try {
        getFromPortalThread = startThread([this] { threadCloudSyncGetFromPortal(); });
    } catch (...) {
        // The running mark is taken back, or the isRunning check at the top would block later
        // starts with no thread behind it. When this was called at the end of a scan, the
        // exception ends up in the scan thread's outer catch.
        downloadTask->setRunning(false);
        throw Exception("Failed to create cloud sync get from portal thread");
    }
}

// The previous removal is stopped first so that two threads do not delete in the same folders. The
// new one works on a copy of the map.
void CloudSync::startConflictFilesRemoval() {
    stopThread(conflictRemovalThread, shouldTermConflictFilesRemovalFlag);
    conflictRemovalThread = startThread([this, copy = getFolderDataMap()]() mutable {
        threadDeleteConflictFilesFromLocalFileSystem(copy);
    });
}

void CloudSync::threadDeleteConflictFilesFromLocalFileSystem(std::map<long long, std::shared_ptr<FolderData>>& folders) {
    try {
        DlogFunc(DLOG_INFO, "Delete conflicts thread started\n");
        for (auto& [id, folder] : folders) {
            // In this loop the stop flag is checked between folders only.
            if (shouldTermConflictFilesRemovalFlag) break;
            LocalFS* fs = folder->getLocalFS();
            // A folder without a local file system is skipped and does not end the run.
            if (!fs) continue;
            if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "removing conflict files from folder %lld\n", id);
            // The iterator is owned here, and deleteConflictFiles borrows it for the length of the
            // call.
            std::unique_ptr<LocalFilesIterator> listing(fs->list(std::string(), nullptr, false));
            folder->deleteConflictFiles(listing.get());
            if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "removing conflict files from folder %lld has been completed\n", id);
        }
        DlogFunc(DLOG_INFO, "Delete conflicts thread completed\n");
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        // Interruption is a normal way to stop this thread, so it is logged as completion and not
        // as an error.
        if (failure.kind() == CaughtFailure::Kind::Interrupted)
            DlogFunc(DLOG_INFO, "Delete conflicts thread completed\n");
        else if (failure.is<std::exception>())
            DlogFunc(DLOG_ERROR, "threadDeleteConflictFilesFromLocalFileSystem: Uncaught exception %s\n",
                     failure.what().c_str());
        else
            DlogFunc(DLOG_ERROR, "threadDeleteConflictFilesFromLocalFileSystem: Uncaught exception of unknown type\n");
    }
}

// Returns 0 for a folder the engine does not hold, which can happen when an event arrives after
// its folder was dropped.
int CloudSync::insertFile(long long folderId, const FileChangeEvent& event, SyncCacheReader* reader,
                          FSUtils::FileInfo* info) {
    std::shared_ptr<FolderData> folder;
    {
        // The lock covers the lookup alone. The copied shared pointer keeps the folder alive if it
        // leaves the map during the call, and slow folder work does not block other users of the
        // map.
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(folderId);
        if (found != folderDataMap.end()) folder = found->second;
    }
    if (!folder) {
        DlogFunc(DLOG_ERROR, "insertFile: Failed to find data of folder %lld\n", folderId);
        return 0;
    }
    return folder->insertFile(event, reader, cacheWriter.get(), info);
}

// Same lookup as insertFile, but an unknown folder gives -1 here instead of 0. The parameter
// called unused is in fact handed on to the folder.
int CloudSync::handleFileChangesMap(long long folderId, long long unused, SyncCacheReader* reader) {
    std::shared_ptr<FolderData> folder;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        auto found = folderDataMap.find(folderId);
        if (found != folderDataMap.end()) folder = found->second;
    }
    if (!folder) {
        DlogFunc(DLOG_ERROR, "handleFileChangesMap: Failed to find data of folder %lld\n", folderId);
        return -1;
    }
    return folder->handleFileChangesMap(unused, reader, cacheWriter.get());
}

// Answers false for an unknown folder and also after an exception, so a path is treated as
// excluded only when its folder says so.
bool CloudSync::isInExcludeFolders(long long folderId, const std::string& dir, const std::string& name) {
    try {
        std::shared_ptr<FolderData> folder;
        {
            std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
            auto found = folderDataMap.find(folderId);
            if (found != folderDataMap.end()) folder = found->second;
        }
        if (!folder) {
            DlogFunc(DLOG_ERROR, "isInExcludeFolders: Failed to find data of folder %lld\n", folderId);
            return false;
        }
        return folder->isInExcludeFolders(dir, name);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "isInExcludeFolders failed: %s\n", e.what());
        return false;
    }
}
