/*
 * Builds and tears down the sync engine and keeps the small pieces of state its threads share. The
 * constructor registers the engine with the database for settings, status reads and commands, and
 * the destructor stops the workers before it closes the cache and withdraws the registrations. In
 * between, worker threads report lost events, errors and changed files here; such a report only
 * records a reason, a flag or a folder id under a short lock, and the main thread carries out the
 * restart later. Status texts, exclude lists and the folder map each have their own mutex, and
 * getters hand out copies.
 */
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncTransfer/CloudSyncRequestHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Paths.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/FileSync.h"
#include "fileSync/ThrottledOutputStream.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSyncCommands.h"
#include "libcloudBackup/syncEngine/ICachingModule.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSender.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderDummy.h"
#include "libmodules/LogFuncs_common.h"
#include "libcloudBackup/syncTransfer/FileSystemMonitor.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

const char* const SESSION_USER_PATH = "/config/agent/serverLogin/sessionUsername";
const char* const CLOUD_SYNC_PATH = "/config/cloudsync";
const char* const SLA_PATH = "/status/services/sla";
const char* const VOLUMES_PATH = "/status/storage/volumes";
const char* const PROC_PATH = "/proc/cloudsync";
const char* const THROUGHPUT_PATH = "/proc/cloudsync/throughput";

// The history as it stands before a folder has reported one: the last result is empty and the
// sizes and quota are 0, so a reader finds the attributes in place from the start.
DataSet initialBackupHistory() {
    DataSet history(DataSet::OBJ, "BackupHistory");
    DataSet lastStatus(DataSet::OBJ);
    lastStatus.setAttribute("lastSyncResult", DataSet(""));
    history.setAttribute("syncLastStatus", lastStatus);
    history.setAttribute("totalFiles", DataSet(0));
    history.setAttribute("totalSize", DataSet(0));
    DataSet quota(DataSet::OBJ);
    quota.setAttribute("accountQuota", DataSet(0));
    quota.setAttribute("currentOthersUsage", DataSet(0));
    history.setAttribute("portalQuotaData", quota);
    return history;
}

}  // namespace

std::atomic<bool> CloudSync::mShouldPortalAlwaysWin{false};
CloudSync::CloudSync(SyncManager* manager, SyncModuleServices* module, ManagementModule* management,
                     const std::string& fixedCacheRoot, AutoSharesApi* autoShares, const std::string& templateConfigPath,
                     BackupFSHelper* fsHelper, SysHelper* helper, IEvictorDevice* evictor)
    : db(module->getDB()),
      syncManager(manager),
      syncModule(module),
      managementModule(management),
      autoSharesApi(autoShares),
      cacheRoot(fixedCacheRoot),
      templatePath(templateConfigPath),
      backupFSHelper(fsHelper),
      sysHelper(helper),
      evictorDevice(evictor) {
    setInterval(1);
    runMutex = std::make_unique<std::recursive_mutex>();
    // Only an agent follows the signed-in user's name and gets the real event sender. The dummy
    // keeps fileChangeEventSender non-null, so callers need no check of their own.
    if (syncModule->isAgent()) {
        db->registerListener(SESSION_USER_PATH, *this, false);
        fileChangeEventSender = std::make_unique<FileChangeEventSender>(db);
    } else {
        fileChangeEventSender = std::make_unique<FileChangeEventSenderDummy>();
    }
    db->registerListener(CLOUD_SYNC_PATH, *this, false);
    db->registerListener(SLA_PATH, *this, false);
    db->registerListener(templatePath, *this, false);
    // With a fixed cache root the cache's place does not depend on the volumes, so their changes
    // are of no interest.
    if (cacheRoot.empty()) db->registerListener(VOLUMES_PATH, *this, false);
    procLink.publish(db, PROC_PATH, this);
    throughputProcLink.publish(db, THROUGHPUT_PATH, this);

    backupHistoryMutex = std::make_unique<std::mutex>();
    excludeListMutex = std::make_unique<std::mutex>();
    filesToUpdateMutex = std::make_unique<std::mutex>();
    folderMapMutex = std::make_unique<std::recursive_mutex>();
    fileSyncedListMutex = std::make_unique<std::mutex>();
    fileSyncedListDone = std::make_unique<boost::condition_variable_any>();
    updatedFoldersRequest = std::make_unique<GetUpdatedFoldersListRequest>(db, this);
    homeFolderRequest = std::make_unique<GetFoldersAAPICback>(this);
    try {
        registerCommands();
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        unregisterCommands();
        // The database holds references to this object, which is gone once the exception leaves;
        // they have to be withdrawn here.
        unregisterListeners();
        throw;
    }
    // Registered only after the commands are in, because the failure path above does not take the
    // idle handler back.
    ServiceDispatcher::instance()->registerIdleHandler(this);
    missingRoots = std::make_unique<MissingRootsWatch>(ServiceDispatcher::instance());
    throttledOut = std::make_unique<ThrottledOutputStream>();
    counters = std::make_unique<CloudSyncCounters>();
    backupHistory = initialBackupHistory();
    sessionCallback = std::make_unique<SyncSessionAAPICback>(this);
    dispatcherCallback = std::make_unique<SyncDispatcherCallback>(this);
    // The first clock check measures from here.
    lastClockCheck = rs_calendar_time();
    // Taken together with the calendar time, so that a later check can compare how far each clock
    // has moved: a calendar that gained 3600 s while the uptime gained 1 s was set forward.
    lastUptime = rs_uptime();
    // A refused attach is retried an hour after the last try, or after start.
    lastHourlyRetry = lastClockCheck;
}

std::unique_ptr<ModuleSyncEngine> makeCloudSync(SyncManager* syncManager, SyncModuleServices* syncModule,
                                                ManagementModule* managementModule, const std::string& cacheRoot,
                                                AutoSharesApi* autoSharesApi, const std::string& templatePath,
                                                BackupFSHelper* backupFSHelper, SysHelper* sysHelper,
                                                IEvictorDevice* evictorDevice) {
    return std::make_unique<CloudSync>(syncManager, syncModule, managementModule, cacheRoot, autoSharesApi,
                                       templatePath, backupFSHelper, sysHelper, evictorDevice);
}

// The order matters: threads that use the cache, the folders or the connector are ended first,
// then the objects they used go, and the registrations are withdrawn last. Each stop must also
// cope with an engine that never ran, since termSync is called only for a running one.
CloudSync::~CloudSync() {
    joinIndexUpgradeThread();
    if (running) termSync("stop cloud sync module", false);
    waitForThreads();
    // The database fix starts the folders' listeners before a run does, so
    // the stop above may have left them; none may outlive the database.
    std::vector<std::shared_ptr<FolderData>> folders;
    // The copied references keep the folders alive until the destructor's body ends, so no folder
    // is destroyed on its own listener's thread. A folder that is in both maps appears twice in
    // the list.
    for (const auto& held : {getFolderDataMap(), getNewFolders()})
        for (const auto& entry : held) folders.push_back(entry.second);
    stopListenersOf(folders);
    stopFileSystemMonitor();
    // Its pending session request is aborted into the engine, which must
    // still be whole.
    shouldTerminate = true;
    stopCloudSyncSendToPortalThreads();
    stopRequestHandler();
    uploadTask.reset();
    syncConnector.reset();
    // Closed only now, as the portal workers, the request handler and the upload task stopped
    // above work with the cache's connections.
    closeCloudSyncDataBase();
    unregisterListeners();
    unregisterCommands();
}

void CloudSync::registerCommands() {
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS) {
        db->registerCommandListener(CLOUD_SYNC_COMMAND_CLASS, command.name, this, command.permType, "");
        // Noted only after the registration succeeded: when the call above throws, the refused
        // name stays out of the set and unregisterCommands does not touch it.
        registeredCommands.insert(command.name);
    }
}

// Only what this engine registered: a constructor that threw part way must
// leave the other listener's key alone.
void CloudSync::unregisterCommands() {
    // Rebuilt from the command table, because the set of registered names is sorted by name and
    // has lost the table's order.
    std::vector<std::string> order;
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS)
        if (registeredCommands.count(command.name)) order.emplace_back(command.name);
    auto templateList = std::find(order.begin(), order.end(), "getTemplateFoldersList");
    auto setList = std::find(order.begin(), order.end(), "setFoldersList");
    // The two commands trade places only when both were registered; the rest are withdrawn in
    // table order.
    if (templateList != order.end() && setList != order.end()) std::iter_swap(templateList, setList);
    // Emptied before the loop, so that a second call finds nothing left to withdraw.
    registeredCommands.clear();
    for (const std::string& command : order) {
        try {
            db->unregisterCommandListener(CLOUD_SYNC_COMMAND_CLASS, command, "");
        } catch (const DBException& e) {
            // One command the database does not know must not keep the remaining ones registered.
            DlogFunc(DLOG_DEBUG, "CloudSync: %s was not registered: %s\n", command.c_str(), e.what());
        }
    }
}

void CloudSync::unregisterListeners() {
    // Depends on isAgent answering as it did in the constructor; otherwise the user name's
    // listener would be left behind or withdrawn without having been registered.
    if (syncModule->isAgent()) db->unregisterListener(SESSION_USER_PATH, *this, false);
    for (const std::string& path : {std::string(CLOUD_SYNC_PATH), std::string(SLA_PATH), templatePath,
                                    std::string(VOLUMES_PATH)})
        db->unregisterListener(path, *this, false);
}

// Only leaves a request behind, so worker threads may call it; a worker that stopped sync itself
// would have to wait for its own end.
void CloudSync::handleCallTermSync(const std::string& reason, int delaySeconds) {
    setTermReason(reason);
    // Raised after the reason is stored, so whoever sees the flag finds the reason of this request
    // or of a later one.
    termAndRestartRequested = true;
    time_t none = 0;
    // The exchange succeeds only while no time is set, so the first delay wins: a call at 1000
    // with 60 stores 1060, and one at 1010 with 5 leaves it at 1060. A call with 0 does not touch
    // a stored time.
    if (delaySeconds != 0) restartTime.compare_exchange_strong(none, rs_calendar_time() + delaySeconds);
}

void CloudSync::setTermReason(const std::string& reason) {
    std::lock_guard<std::mutex> lock(termReasonMutex);
    termReason = reason;
}

std::string CloudSync::getTermReason() const {
    std::lock_guard<std::mutex> lock(termReasonMutex);
    return termReason;
}

void CloudSync::incrementFullScanId() {
    long long next = fullScanId + 1;
    fullScanId = next < 0 ? 0 : next;
}

void CloudSync::addFileToUpdateList(long long folderId, const std::string& path) {
    std::lock_guard<std::mutex> lock(*filesToUpdateMutex);
    // A set, so a file changed many times before the list is taken is recorded once.
    filesToUpdate.emplace(folderId, path);
}

void CloudSync::restartCloudSyncAndPerformFullScan(long long folderId, const std::string& reason) {
    DlogFunc(DLOG_INFO, "Restarting sync of folder %lld with a full scan: %s\n", folderId, reason.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(foldersToScanMutex);
        // Recorded before the restart is requested, so that the run that follows finds the folder
        // waiting for its scan. The lock ends with this block and is not held while the request
        // takes its own.
        foldersToScan.insert(folderId);
    }
    handleCallTermSync(reason, 0);
}

std::string CloudSync::getSyncError() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return syncError;
}

// 0 while no cache information exists, as before the cache was first opened; getDeviceUuid answers
// an empty string then.
long long CloudSync::getMaxVersionNumber() { return syncCacheInfo ? syncCacheInfo->getMaxVersion() : 0; }

std::string CloudSync::getDeviceUuid() { return syncCacheInfo ? syncCacheInfo->getDeviceUuid() : ""; }

void CloudSync::notifyFilesChanges() { filesChanged.notify(); }

bool CloudSync::isInExcludeList(const std::string& fullName, const std::string&, const std::string&) {
    // One lock for both lists: a scan asks this of every file.
    std::lock_guard<std::mutex> lock(*excludeListMutex);
    // The default names are tried first, so a file on both lists is logged as a default exclusion.
    // Only the full name is matched; the other two arguments are ignored.
    if (matchesDefaultExcludes(fullName)) return true;
    if (!userExcludeFiles.matches(fullName)) return false;
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "File %s in configured exclude list", fullName.c_str());
    return true;
}

bool CloudSync::isInDefaultExcludeList(const std::string& fullName, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(*excludeListMutex);
    return matchesDefaultExcludes(fullName);
}

bool CloudSync::matchesDefaultExcludes(const std::string& fullName) {
    if (!defaultExcludeFiles.matches(fullName)) return false;
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "File %s in default exclude list", fullName.c_str());
    return true;
}

bool CloudSync::isPinnedByCachingModule(long long folderId, const std::string& path) {
    // Without a caching module nothing counts as pinned.
    return cachingModule && cachingModule->isPinned(folderId, path);
}

void CloudSync::updateFileInfoWithAdditionalAttr(const std::string& fullPath, FSUtils::FileInfo& info) {
    FSUtils::getFileAllAdditionalAttr(fullPath.c_str(), info);
}

std::string CloudSync::syncToString(FSUtils::FileInfo& info, const std::string& fullPath, bool withExtended) {
    // Reads the attributes into the caller's own info, which therefore comes back changed and not
    // just printed.
    if (withExtended) FSUtils::getFileAllAdditionalAttr(fullPath.c_str(), info);
    return CloudUtils::syncToString(info, fullPath, withExtended);
}

// No file-system monitor runs before the run cycle starts one.
bool CloudSync::isFileLocked(long long folderId, const std::string& relativeName) {
    // Held during the question to the monitor too, so that the main thread cannot delete the
    // monitor between the null check and the call.
    std::lock_guard<std::mutex> lock(monitorMutex);
    return fileSystemMonitor && fileSystemMonitor->isFileLocked(folderId, relativeName);
}

void CloudSync::pushChangedFolderForScan(const ChangedFolderForScan& item) { changedFoldersForScan.push(item, 0); }

// The scan that stopped part way goes first, ahead of the queued ones.
void CloudSync::pushChangedFolderForScanToFront(const ChangedFolderForScan& item) {
    changedFoldersForScan.stop();
    changedFoldersForScan.push_front(item, 0);
}

void CloudSync::resetGlobalStatusData() {
    counters->resetCounters();
    {
        // The block releases statusMutex before resetCurrentDownloadFileData below takes it again;
        // it is not recursive, so holding on to it would deadlock.
        std::lock_guard<std::mutex> lock(statusMutex);
        currentUploadFile.clear();
    }
    resetCurrentDownloadFileData();
    forceGetUploadCounterFromDB = true;
    forceGetDownloadCounterFromDB = true;
}

std::string CloudSync::getCurrentUploadFile() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return currentUploadFile;
}

void CloudSync::setCurrentUploadFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(statusMutex);
    currentUploadFile = path;
}

void CloudSync::setCurrentDownloadFile(const std::string& name, const std::string& subPath,
                                       const std::string& folderPath) {
    std::string path = folderPath;
    for (const std::string* part : {&subPath, &name}) {
        // An empty part adds no separator either: "/sync/F", "" and "a.txt" give "/sync/F/a.txt",
        // and a folder path of "/" gives "/a.txt" without a doubled slash.
        if (part->empty()) continue;
        if (!path.empty() && path.back() != '/') path += CLOUD_DIR_SEP;
        path += *part;
    }
    // Taken only once the path is complete; name and path change under the same lock, so neither
    // is stored without the other.
    std::lock_guard<std::mutex> lock(statusMutex);
    currentDownloadFile = name;
    currentDownloadPath = path;
}

void CloudSync::resetCurrentDownloadFileData() {
    std::lock_guard<std::mutex> lock(statusMutex);
    currentDownloadFile.clear();
    currentDownloadPath.clear();
}

std::string CloudSync::getCurrentDownloadFile() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return currentDownloadFile;
}

std::string CloudSync::getCurrentDownloadPath() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return currentDownloadPath;
}

// By whole components: "/sync/F" holds "/sync/F/a.txt" but not
// "/sync/FF/a.txt", and a file is only itself.
bool CloudSync::fileObjectContainsCurrentDownlodedFile(bool isFolder, const std::string& path) {
    // Works on one copy, as the download side may move on to the next file during the comparison.
    // An empty copy means that nothing is being downloaded.
    const std::string current = getCurrentDownloadPath();
    if (current.empty() || path.empty()) return false;
    std::string item = path;
    while (item.size() > 1 && item.back() == '/') item.pop_back();
    bool contains = current == item;
    if (isFolder && !contains) {
        // The separator at the end makes the match stop at a whole component: "/sync/F/" differs
        // from the first eight characters of "/sync/FF/a.txt" in the last one. The root keeps its
        // single slash and does not become "//".
        const std::string prefix = item.back() == '/' ? item : item + CLOUD_DIR_SEP;
        // A current path shorter than the prefix compares as different, so its length needs no
        // check.
        contains = current.compare(0, prefix.size(), prefix) == 0;
    }
    if (contains)
        DlogFunc(DLOG_DEBUG,
                 isFolder ? "folder we are checking: %s. is part of the currentlyDownloadedFilePath, therefore mark it "
                            "as not sync for now\n"
                          : "file we are checking: %s. is part of the currentlyDownloadedFilePath, therefore mark it "
                            "as not sync for now\n",
                 path.c_str());
    return contains;
}

void CloudSync::handleOverflow(long long folderId) {
    // Large enough: the fixed text takes 25 characters and a 64-bit id at most 20 with its sign.
    char details[64];
    snprintf(details, sizeof details, "Encountered on folderID: %lld", folderId);
    LogSyncListenerOverflow(details, "");
    // Which events were lost is unknown, so only a scan of the whole folder can find the changes
    // again.
    restartCloudSyncAndPerformFullScan(folderId, "Overflow in inotify");
}

// Unlike an overflow this names no folder, so the restart is requested without adding one to
// foldersToScan.
void CloudSync::handleThreadError() { handleCallTermSync("Thread terminated with error", 0); }

bool CloudSync::isCloudSyncFolder(long long folderId) {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    return folderDataMap.count(folderId) > 0;
}

std::string CloudSync::getCumuloUrlPrefix() {
    DataSet serverName = readConfig("/config/services/serverName");
    return "https://" + std::string(serverName == DataSet::NullDataSet ? "" : serverName.value("")) + "/Portalia";
}

DataSet CloudSync::getDeletedListPerFolder(long long folderId, DataSet& list) {
    const std::string key = std::to_string(folderId);
    DataSet found = list.findByPrimaryKey(key.c_str());
    // The folder's entry is made at most once; later calls get the one already in the list.
    if (found != DataSet::NullDataSet) return found;
    DataSet entry(DataSet::OBJ, "DeletedExcludeFolders");
    entry.setAttribute("id", DataSet(folderId));
    entry.setAttribute("folders", DataSet(DataSet::LIST, nullptr, nullptr, true));
    list.add(entry, -1, true);
    // Looked up again, so that the caller receives the element the list holds, as on the path
    // above, and adds its folders there.
    return list.findByPrimaryKey(key.c_str());
}

DataSet CloudSync::readConfig(const std::string& path) const {
    try {
        return db->get(path, nullptr, false, false);
    } catch (const DBException&) {
        // A failed read looks like a setting that is not there, so callers compare with
        // NullDataSet before they use the value.
        return DataSet::NullDataSet;
    }
}
