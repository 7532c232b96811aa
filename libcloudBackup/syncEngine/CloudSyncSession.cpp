// The engine's run cycle: the management link's sign-in notice, the engine's
// own sync connection, the "addNewSessionMultiFolders" request and its
// answer, and the start of a run once the portal's start delay has passed.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/DBException.h"
#include "fileSync/CloudFS.h"
#include "fileSync/FileSync.h"
#include "fileSync/SyncDispatcher.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/AnswerBody.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <ctime>

namespace {

// Fallback text for a refused session request whose answer has no "msg" of its own.
const char kSessionFailed[] = "Create a new session to portal failed";
// Matched against the end of the failure text in sessionAnswer, so whatever the portal puts before
// these words does not matter.
const char kStaleLinkSuffix[] = "is not connected to portal";
const char kServicesStatusPath[] = "/status/services/";
constexpr int kDefaultBufferedRequests = 100;
constexpr int kDefaultBlockRequests = 10;

bool isNull(const DataSet& data) { return data == DataSet::NullDataSet; }

// A null record, a missing field and a field without a value all come back as "", so callers test
// for emptiness and cannot tell the three apart.
std::string fieldText(const DataSet& data, const char* name) {
    if (isNull(data)) return "";
    const DataSet field = data.getAttributeNoThrow(name);
    return isNull(field) || !field.value() ? "" : field.value();
}

}  // namespace

// Takes the management link's sign-in notice. While a run is on, the notice is dropped whole:
// neither the names nor the connection settings are refreshed. Otherwise the portal settings are
// settled first, then the sync connection is prepared, and last the mode decides whether a run is
// asked for.
void CloudSync::connected(SSLCtx* ctx, NASSession* session, const std::string& serverName, DNSServiceInfo* service) {
    if (running) {
        DlogFunc(DLOG_INFO, "Cloud Sync is running\n");
        return;
    }
    connectTime = rs_calendar_time();
    const DataSet stored = readConfig("/config/cloudsync/portalSettings");
    const std::string current = getCurrentPortalSettings();
    // A missing stored value counts as empty text, so a first sign-in with non-empty settings also
    // takes the reset branch.
    if ((isNull(stored) || !stored.value() ? std::string() : std::string(stored.value())) != current) {
        resetCloudSyncSettings();
        // Stored after the reset on purpose of order: the other way round, an interruption between
        // the two would leave matching settings, and the next sign-in would skip the reset.
        if (!db->setWithTransaction("/config/cloudsync/portalSettings", DataSet(current.c_str())))
            DlogFunc(DLOG_ERROR, "connected: failed storing the portal settings\n");
        if (getModeFromDbXML() == 1) joinFoldersListAndTemplateList();
    }
    const DataSet services = readConfig("/config/services");
    portalServerName = fieldText(services, "serverName");
    portalUserName = fieldText(services, "user");
    // This is the management half of isConnected(); the other half is the state of the sync
    // connector.
    sessionConnected = true;
    shouldTerminate = false;
    createSyncConnection(ctx, session, serverName, service);
    // The connection is prepared before this check, so a disabled service withholds the start but
    // not the connector. Without a management module the mode alone decides, and a mode other than
    // 1 leaves the status as it was.
    if (managementModule && !managementModule->isSyncServiceEnabled()) {
        DlogFunc(DLOG_INFO, "Connected to portal but cloud folders is disabled in portal\n");
        setSyncStatus(0);
    } else if (getModeFromDbXML() == 1) {
        DlogFunc(DLOG_INFO, "Connected to portal - cloud sync is enabled\n");
        startCloudSync();
    }
}

void CloudSync::createSyncConnection(SSLCtx* ctx, NASSession* session, const std::string& serverName,
                                     DNSServiceInfo* service) {
    // Without the management link's server there is nowhere to connect.
    if (!service) return;
    // The sync connection takes over the management link's keep-alive interval, or 0 when there is
    // no such link to ask.
    KOLPConnector* management = managementModule ? managementModule->getConnector() : nullptr;
    const int keepAlive = management ? management->getKeepAliveInterval() : 0;
    // The connector is built once and kept. Later sign-ins reach it through setConfiguration
    // below, which also runs for a new one, so both cases end with the same settings applied.
    if (!syncConnector) {
        const std::string address = IPAddress(service->address).str();
        const KOLPConnectorCollaborators link{db, ctx, session, this, dispatcherCallback.get()};
        syncConnector = std::make_unique<KOLPConnector>(address, KOLPLinkPolicy::transfer(keepAlive), link);
    }
    syncConnector->setConfiguration(serverName, ctx, session, service, keepAlive);
}

// Opening the link is a step apart from preparing it in createSyncConnection. If that method found
// no service there is no connector, and this call does nothing beyond the log line.
void CloudSync::connectSyncConnection() {
    DlogFunc(DLOG_INFO, "Folders attached: connecting the sync connection\n");
    if (syncConnector) syncConnector->connect();
}

// An unknown delta clears the flag alone. clockDrift and the two clock readings then still hold
// the last known measurement, so a reader has to look at clockDriftKnown first.
void CloudSync::setPortalTimeDelta(bool known, long long delta) {
    clockDriftKnown = known;
    if (!known) return;
    clockDrift = delta;
    // Both clocks are read together with the new drift, so the three values describe the same
    // moment.
    lastClockCheck = rs_calendar_time();
    lastUptime = rs_uptime();
}

// Follows the sync connection's state. A wait for retry is reported as an error, a completed
// connection sends the session request, and other states are ignored. The answer to the request
// comes back through SyncSessionAAPICback.
void CloudSync::updateState(sockaddr_storage, eKolpConnectStatus state, const char*, int, long,
                            std::vector<DNSServiceInfo>&) {
    if (state == eKolpWaitingRetry) {
        setSyncError("Failed to open connection for cloud sync");
        // When the sync connection cannot be opened, the management link is asked to disconnect as
        // well.
        if (managementModule) managementModule->requestDisconnectAfterTransferDisconnection();
        return;
    }
    if (state != eKolpConnected) return;
    DlogFunc(DLOG_INFO, "Send add new session request to portal\n");
    // The ids are gathered under the map's lock and sent after it is released, so the lock is not
    // held during the request. Folders without a cloud folder are left out of the list.
    std::vector<long long> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        for (const auto& entry : folderDataMap)
            if (entry.second->getCloudFolder()) ids.push_back(entry.first);
    }
    // With either of the two absent no request goes out, so no answer arrives to lead to
    // startRunCloudSync.
    if (!syncCacheInfo || !managementModule) return;
    managementModule->sendAddNewSessionMultiFoldersRequest(syncConnector.get(), managementModule->getBackupSessionId(),
                                                           sessionCallback.get(), ids, getDeviceUuid());
}

void CloudSync::SyncSessionAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                  const std::string& body) {
    engine->sessionAnswer(response.mStatus, body);
}

// An aborted request ends as a sync error. The text is built inside the try because toString may
// throw; the exception's own message is then used instead. A null request just leaves the text
// ending after "ABORTED ".
void CloudSync::SyncSessionAAPICback::abortResponse(const AAPIRequest* request) {
    std::string text;
    try {
        text = "SyncModule BackupSessionAAPICback - Request ABORTED " + (request ? request->toString() : "");
    } catch (const std::exception& e) {
        text = std::string("Cloud Sync failed to connect to portal : ") + e.what();
    }
    engine->sessionAborted(text);
}

void CloudSync::sessionAborted(const std::string& text) { setSyncError(text); }

// A flag the portal does not send counts as false, and so does every flag of a null reply. A
// portal that does not know a flag therefore leaves the feature off.
bool CloudSync::getConfigFlagFromPortal(DataSet& reply, const char* name) {
    const bool value = !isNull(reply) && reply.getBoolValueIfExist(name, false);
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Recv add new session reply. Portal flag %s=%d\n", name, value ? 1 : 0);
    return value;
}

std::string CloudSync::getConfigStringFromPortal(DataSet& reply, const char* name) {
    const std::string value = fieldText(reply, name);
    if (gDLevel & DBG_BACKUP)
        DlogFunc(DLOG_DEBUG, "Recv add new session reply. Portal config string %s=%s\n", name, value.c_str());
    return value;
}

// Turns the portal's answer into engine settings. On AAPI_RC_OK the flags are taken over and
// startRunCloudSync is called; any other status becomes a sync error, and in one case also a
// request to drop the management link.
void CloudSync::sessionAnswer(int status, const std::string& body) {
    try {
        DataSet reply = answerBodyOrNull(body);
        if (status == AAPI_RC_OK) {
            portalWinsConflict = getConfigFlagFromPortal(reply, "shouldPortalWinInConflict");
            portalWinsFolderConflict = getConfigFlagFromPortal(reply, "shouldPortalWinInFolderConflict");
            portalSupportMultipleUploads = getConfigFlagFromPortal(reply, "supportMultipleUploads");
            {
                // getSharingFolderName reads this string under the same mutex; without it a reader
                // could meet the string half assigned.
                std::lock_guard<std::mutex> lock(statusMutex);
                sharingFolderName = getConfigStringFromPortal(reply, "sharingFolderName");
            }
            portalSupportGetByGuid = getConfigFlagFromPortal(reply, "supportGetByGUID");
            const bool alwaysWin = getConfigFlagFromPortal(reply, "shouldPortalAlwaysWin");
            // The database is written when the value differs from the one in memory, which saves a
            // transaction at each sign-in. The member is updated even if storing fails, so the
            // session follows the portal's answer.
            if (alwaysWin != mShouldPortalAlwaysWin) {
                if (!db->setWithTransaction("/config/cloudsync/shouldPortalAlwaysWin", DataSet(alwaysWin)))
                    DlogFunc(DLOG_ERROR, "Failed storing shouldPortalAlwaysWin\n");
                mShouldPortalAlwaysWin = alwaysWin;
            }
            // The reply's field and the setting have different names: "supportUpdateXAttr" from
            // the portal drives skipDownloadOnXAttrUpdate here.
            const bool skipXAttr = getConfigFlagFromPortal(reply, "supportUpdateXAttr");
            if (skipXAttr != skipDownloadOnXAttrUpdate) {
                if (!db->setWithTransaction("/config/cloudsync/skipDownloadOnUpdateXAttr", DataSet(skipXAttr)))
                    DlogFunc(DLOG_ERROR, "Failed storing skipDownloadOnUpdateXAttr\n");
                skipDownloadOnXAttrUpdate = skipXAttr;
            }
            // The storage mode and the flags above must be in place before the next call, which
            // passes them on to cloudFS and fileSync.
            cloudStorageDirectMode = CLOUD_STORAGE_BLOCK_LIST;
            startRunCloudSync();
            return;
        }
        const std::string msg = fieldText(reply, "msg");
        const std::string failure = msg.empty() ? kSessionFailed : msg;
        KOLPConnector* management = managementModule ? managementModule->getConnector() : nullptr;
        // True when the portal says the device is not connected while our management link still
        // reports eKolpConnected. The two sides disagree, so the link is asked to disconnect
        // below. If the link already knows it is down, the error alone is set.
        const bool staleLink =
            StringUtils::endsWith(failure, kStaleLinkSuffix) && management && management->getState() == eKolpConnected;
        setSyncError(failure);
        if (staleLink) managementModule->requestDisconnectAfterTransferDisconnection();
    } catch (const Exception& e) {
        setSyncError(e.getMessage());
    }
}

// The larger window is for machines with more than 1500 MB that are not
// agents; this platform reports no memory size, so it never applies.
int CloudSync::calculateMaxBlocksRequest(DataSet configured) {
    // The default serves twice, for a missing setting and as the fallback given to intValue, so
    // without a configured number the result is 10.
    return isNull(configured) ? kDefaultBlockRequests : configured.intValue(kDefaultBlockRequests);
}

// Prepares a run but does not begin one: it builds or refreshes cloudFS and fileSync, then leaves
// startPending and startDelay behind. The run itself begins in runCloudSync.
void CloudSync::startRunCloudSync() {
    std::lock_guard<std::recursive_mutex> lock(*runMutex);
    DlogFunc(DLOG_INFO, "Cloud Sync - Send add new session request to portal finished successfully\n");
    // The mode is read again because sync may have been switched off while the request was on its
    // way.
    if (getModeFromDbXML() != 1) {
        DlogFunc(DLOG_INFO, "Cloud Sync was disabled\n");
        return;
    }
    DlogFunc(DLOG_INFO, "Start CloudSync\n");
    SyncDispatcher* dispatcher = syncConnector ? syncConnector->getSyncDispatcher() : nullptr;
    // An existing cloudFS is kept and just gets the current dispatcher. The request window and the
    // block limit are read when it is created, so later changes to those settings do not reach it
    // here.
    if (cloudFS) {
        cloudFS->setSyncDispatcher(dispatcher);
    } else {
        const std::string windowPath = syncModule->getBackupSettingPath() + "/maxBufferedCloudReq";
        const DataSet window = readConfig(windowPath);
        // A missing window setting gives 100 buffered requests.
        const int buffered = isNull(window) ? kDefaultBufferedRequests : window.intValue(kDefaultBufferedRequests);
        const int blocks = calculateMaxBlocksRequest(readConfig("/config/cloudsync/maxNumberOfBlockRequests"));
        cloudFS = std::make_unique<CloudFS>(dispatcher, buffered, throttledOut.get(),
                                            syncModule->getEncryptHandlerFactory(), blocks);
    }
    // These setters stand outside the branch so that a reused cloudFS also follows the latest
    // answer.
    cloudFS->setDownloadByGuid(portalSupportGetByGuid);
    cloudFS->setDirectStorageMode(static_cast<CloudStorageDirectMode>(cloudStorageDirectMode));
    // Built once, after cloudFS, whose raw pointer it receives. Replacing cloudFS alone would
    // leave fileSync with the old address.
    if (!fileSync)
        fileSync = std::make_unique<FileSync>(cloudFS.get(), syncModule->getEncryptHandlerFactory(),
                                              syncModule->getMaxChunksInMemoryKB(), nullptr,
                                              portalSupportMultipleUploads);
    const std::string versionText = fieldText(readConfig(kServicesStatusPath), "portalVersion");
    // A version text that cannot be read leaves 0 rather than the number of an earlier sign-in.
    if (!syncModule->setPortalVersion(versionText, portalVersion)) portalVersion = 0;
    cloudFS->setPortalVersion(versionText);
    // The delay is set before startPending, so code that sees the pending start finds its delay
    // ready.
    startDelay = managementModule ? managementModule->getSyncDelayInterval() : 0;
    startPending = true;
    speedHandler.start(dispatcher ? dispatcher->getConnectionInput() : nullptr,
                       dispatcher ? dispatcher->getConnectionOutput() : nullptr);
}

// Begins the run: resets the progress data, registers the background task, publishes its id and
// then starts the workers. A second call during a run is refused with a log line.
void CloudSync::runCloudSync() {
    if (running) {
        DlogFunc(DLOG_ERROR, "Cannot run cloud sync - Task is already running\n");
        return;
    }
    // Takes back an earlier request to close the cache information before anything of the new run
    // uses it.
    if (syncCacheInfo) syncCacheInfo->setShouldClose(false);
    // Set this early because it also makes connected() ignore further sign-in notices.
    running = true;
    taskData.initialize();
    SyncDispatcher* dispatcher = syncConnector ? syncConnector->getSyncDispatcher() : nullptr;
    progressCallback = std::make_unique<SyncTaskProgCallback>(nullptr, db, &taskData, dispatcher,
                                                              static_cast<FolderIdentifier*>(this), true);
    const int taskId = BgTaskMgr::instance()->startBgTask("Cloud Sync", this, TASK_STATUS_RUNNING, 0);
    // The backup task control makes the node; sync may run without it.
    DataSet taskStatus = readConfig("/status/sync");
    // An existing node is cloned, so its other attributes are kept and the record read from the
    // database is not edited in place.
    taskStatus = isNull(taskStatus) ? DataSet(DataSet::OBJ, "SyncTaskStatus") : taskStatus.clone();
    taskStatus.setAttribute("SyncTaskId", DataSet(taskId));
    if (!db->setWithTransaction("/status/sync", taskStatus))
        DlogFunc(DLOG_ERROR, "runCloudSync: failed storing the task id %d\n", taskId);
    // From here on supply() finds a non-zero id and adds the task's progress to the status.
    taskData.mTaskId = taskId;
    tDateTime start;
    start.setToNow();
    taskData.setStartTime(start);
    taskData.mRunningStatus = TASK_STATUS_RUNNING;
    progressCallback->updateTotal("Synced", 0, 0, 1);
    startFileSystemMonitor();
    if (dispatcher) dispatcher->setSyncRequestCondition(&syncRequestCondition, &syncRequestMutex);
    // setResult reports speeds of 0 until the clock has moved past this time.
    runStartTime = rs_calendar_time();
    // The thread starts last, when the task data, the progress callback and the dispatcher's
    // condition are all set.
    startFixDbBeforeSyncThread();
}

// Each folder gets its knowledge from the cache before the change listeners are created, so that a
// change reported by a listener meets a folder that is already prepared.
void CloudSync::startHandleCloudFolders(const std::map<long long, std::shared_ptr<FolderData>>& folders) {
    for (const auto& entry : folders) entry.second->setSyncKnowledge(cacheReader.get());
    createFileChangeListeners(folders);
    const DataSet deleted = readConfig(FolderData::DELETED_EXCLUDE_FOLDERS_PATH);
    if (isNull(deleted) || deleted.isEmptyList()) return;
    DataSet list = deleted;
    // On a copy of the map: the check writes the cache, whose lock comes
    // before folderMapMutex.
    for (const auto& entry : getFolderDataMap())
        entry.second->checkDeletedExcludeFolders(list, cacheReader.get(), cacheWriter.get());
}

// With the terminate-and-start flag set, the end of the dispatcher belongs to a restart, and the
// management link is left up.
void CloudSync::SyncDispatcherCallback::terminated() {
    DlogFunc(DLOG_INFO, "CloudSync: Terminate connection. close connection to portal\n");
    if (!engine->isShouldTermAndStartSyncFlagSet() && engine->managementModule)
        engine->managementModule->requestDisconnectAfterTransferDisconnection();
}

bool CloudSync::isSyncConnected() { return syncConnector && syncConnector->getState() == eKolpConnected; }

bool CloudSync::isConnected() { return sessionConnected && isSyncConnected(); }

// Gives the id of the map's first entry, or -1 when there are no folders.
long long CloudSync::getCurrentFolderID() {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    return folderDataMap.empty() ? -1 : folderDataMap.begin()->first;
}

// An empty or unreadable version counts as older than whatever is asked for, so a caller treats an
// unknown portal as an old one. The number is parsed into a local, which leaves portalVersion
// untouched.
bool CloudSync::isPortalVersionBefore(const std::string& version) {
    const std::string text = fieldText(readConfig(kServicesStatusPath), "portalVersion");
    unsigned number = 0;
    if (text.empty() || !syncModule->setPortalVersion(text, number)) return true;
    return syncModule->isPortalVersionBefore(version, number);
}

// Returns a copy made under the lock that sessionAnswer holds while it assigns the name.
std::string CloudSync::getSharingFolderName() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return sharingFolderName;
}
