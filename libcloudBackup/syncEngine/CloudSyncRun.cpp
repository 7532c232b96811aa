// The engine's start up to its folder attach, its error and the status
// event local clients follow.
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/Users.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libagent/ServerEvent.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libmodules/LogFuncs_common.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the engine from a start request through its preconditions to the attaching of folders, and
// publishes its status on the way. startCloudSync checks the root path, volume, cache and work
// path in turn, and gives up at the first one that fails. Most of those exits go through
// setSyncError, which stores text and status together, raises the status event and notes the
// result in the backup history. The folder list is examined last, once the run flags have been
// reset.
bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A missing isEnabled attribute counts as not enabled.
bool enabledIn(const DataSet& entry) {
    DataSet value = entry.getAttributeNoThrow("isEnabled");
    return isPresent(value) && value.boolValue(false);
}

// Any folder of the list, or a child of one, is to be synced.
bool isFolderEnable(const DataSet& list) {
    // Looks one level down only. A disabled folder with one enabled child is enough for true,
    // while an enabled grandchild is not seen.
    if (!isPresent(list)) return false;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        if (enabledIn(*it)) return true;
        DataSet children = (*it).getAttributeNoThrow("children");
        if (!isPresent(children)) continue;
        for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child)
            if (enabledIn(*child)) return true;
    }
    return false;
}

}  // namespace

void CloudSync::setSyncError(const std::string& text, int globalStatus) {
    // Status 10 is what startCloudSync reports when no folder is selected, so counters from
    // earlier work are cleared with it.
    if (globalStatus == 10) counters->resetCounters();
    if (!text.empty()) {
        // While the engine is terminating, the error goes only to the debug log and not through
        // LogError.
        if (shouldTerminate)
            DlogFunc(DLOG_ERROR, "Sync Error: %s\n", text.c_str());
        else
            LogError("Sync Error: " + text, "");
    }
    {
        // Text and status change under one lock so that they stay a matching pair. The lock is
        // released before the event is raised and before the history mutex is taken, so the two
        // are not held together here.
        std::lock_guard<std::mutex> lock(statusMutex);
        syncError = text;
        syncStatus = globalStatus;
    }
    sendSyncStatusEvent();
    std::lock_guard<std::mutex> lock(*backupHistoryMutex);
    DataSet last = backupHistory.getAttribute("syncLastStatus");
    last.setAttribute("lastSyncResult", DataSet(text.c_str()));
    last.setAttribute("lastSyncRC", DataSet(enumString("GenericRC", 1).c_str()));
}

// Picks the status for callers that have only a text. It is 7 if the mode is 1 and the session is
// down or the sync service is enabled, and otherwise 0. A connected session with the service off
// gives 0 without reading the mode, and a missing management module counts as service off.
void CloudSync::setSyncError(const std::string& text) {
    const bool syncService = managementModule && managementModule->isSyncServiceEnabled();
    int status = 0;
    if (!sessionConnected || syncService) status = getModeFromDbXML() == 1 ? 7 : 0;
    setSyncError(text, status);
}

void CloudSync::resetSyncError() { setSyncStatus(4); }

// Sends the status by its enum name and leaves out the error text.
void CloudSync::sendSyncStatusEvent() {
    DataSet event(DataSet::OBJ);
    event.setAttribute("status", DataSet(enumString("SyncGlobalStatusID", syncStatus).c_str()));
    ServerEvent("SyncStatus").raiseEvent(event);
}

// The order matters, because later steps use what earlier ones set up: syncPath comes from the
// share lookup, and the folder map is built only after the cache is open. Some exits only log and
// leave the status as it stands.
void CloudSync::startCloudSync() {
    if (running) {
        DlogFunc(DLOG_ERROR, "Cannot start cloud sync - Task is already running\n");
        return;
    }
    if (indexUpgradeRunning) return;
    if (thirdPartyShutDownSync) {
        setSyncError("Can't start Sync module because external module blocking it", 7);
        return;
    }
    DlogFunc(DLOG_INFO, "Starting Cloud Sync\n");
    resetGlobalStatusData();
    const std::string syncRoot = configuredSyncRoot();
    if (syncRoot.empty()) {
        DlogFunc(DLOG_ERROR, "Failed starting Cloud Sync since path isn't set in config\n");
        // Said in the status, or an earlier state (the link's) would stand.
        setSyncError("Path is not configured", 8);
        return;
    }
    checkHomeFolderSettings();
    if (!logicalFSKnown) {
        DlogFunc(DLOG_ERROR, "Shares and volumes are not configured yet\n");
        return;
    }
    std::string volume;
    if (!syncModule->getShareFullPathAndVol(syncRoot, syncPath, volume)) {
        setSyncError("Volume unavailable", 9);
        return;
    }
    struct stat st;
    if (::stat(syncPath.c_str(), &st) != 0) {
        // One attempt is made to create the missing directory, and the second stat decides whether
        // it worked.
        createDefaultPath();
        if (::stat(syncPath.c_str(), &st) != 0) {
            setSyncError("Path doesn't exist");
            return;
        }
    }
    openCloudSyncDataBase();
    if (!cacheReader) {
        DlogFunc(DLOG_INFO, "startCloudSync: Sync Cache is not ready.\n");
        return;
    }
    // The work directory is created on demand, open to its owner only.
    if (::stat(workPath.c_str(), &st) != 0 && !FSUtils::mkDir(workPath.c_str(), 0700, true)) {
        setSyncError("Work path doesn't exist");
        return;
    }
    // Traces of the previous run are cleared before any folder is attached. A shouldTerminate left
    // set would make loops such as the full scan stop at once.
    termAndRestartRequested = false;
    setTermReason("");
    restartTime = 0;
    shouldTerminate = false;
    startPending = false;
    inUpload = false;
    setSyncStatus(2);
    DataSet list = getCloudSyncFoldersList();
    if (!isFolderEnable(list)) {
        setSyncError("No folder selected for sync", 10);
        return;
    }
    bool empty;
    {
        // The lock covers only the look at the map and is released before the map is built.
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        empty = folderDataMap.empty();
    }
    if (empty)
        createEnableFoldersMap(list);
    else
        createEnableFoldersMap(list, newFolders);
    // Tested again because an index upgrade may have begun since the check at the top, and folders
    // must not be attached during one.
    if (!indexUpgradeRunning) attachMultiFolders();
}
