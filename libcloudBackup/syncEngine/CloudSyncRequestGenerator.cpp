// What other modules may ask of the engine: a generic portal command, a
// change of the synced folders, pinned folders, an empty folder list, the
// synced folder ids, and the download side's exception intervals.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

namespace {

// Sends commands to the portal and answers questions about the folder configuration for code
// outside the engine. A CloudRequest sends its command while it is being constructed, takes the
// reply or abort on the connector's callback, stores the outcome in its own fields and posts
// itself to the ServiceDispatcher, where operator() delivers the outcome and deletes the object.
// The folder calls edit the configured list or the pinned folders table, and readers choose
// between the live folder map and the stored configuration according to whether the engine is
// running.
const char* const FOLDERS_LIST_PATH = "/config/cloudsync/multiFoldersListTopic/foldersList";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

}  // namespace

// ------------------------------------------------------------ CloudRequest

CloudSync::CloudRequest::CloudRequest(DB* db, CloudSync* engine, CmdResponseIface* response, RequestClient* client,
                                      const std::string& command, const std::string& resultAttribute,
                                      const std::string& schemaClass, DataSet parameters)
    : db(db),
      engine(engine),
      response(response),
      client(client),
      command(command),
      resultAttribute(resultAttribute),
      schemaClass(schemaClass) {
    // Sending from the constructor means an exception here leaves no object behind, while a
    // refused send still produces a posted failure.
    sendRequest(parameters);
}

// A request destroyed before delivery still answers its response channel, with a null data set.
// After operator() has run, response is already null, so the channel is not answered twice.
CloudSync::CloudRequest::~CloudRequest() {
    // This must come first, or a queued execLater could run operator() on a deleted object.
    ServiceDispatcher::instance()->cancelDeferred(this);
    if (CmdResponseIface* channel = response) {
        // The field is cleared before the call so that nothing reached from cmdComplete finds the
        // channel still open.
        response = nullptr;
        channel->cmdComplete(DataSet::NullDataSet);
    }
}

// Throws when there is no management module, no connector or no established connection, but turns
// a refused send into an ordinary failure through fail(). The connector gets this object as the
// receiver of the reply, so it has to stay alive until rcvResponse or abortResponse.
void CloudSync::CloudRequest::sendRequest(DataSet parameters) {
    ManagementModule* management = engine->getManagementModule();
    KOLPConnector* connector = management ? management->getConnector() : nullptr;
    if (!connector || connector->getState() != eKolpConnected)
        throw Exception("CloudRequest - Not connected to portal");
    const DataSet request = NASSession::generateCmdDS(command, parameters, 1);
    DataSet deviceName = engine->readConfig("/config/services/deviceName");
    // The device name completes the address, so a configured name of nas1 gives /devices/nas1, and
    // a missing one leaves just /devices/.
    const std::string uri = "/devices/" + std::string(isPresent(deviceName) ? deviceName.value("") : "");
    if (!connector->sendKolpRequest(AAPI_POST, uri, DataSet::toXML(request), this)) {
        // Nothing will answer a request the link did not take.
        DlogFunc(DLOG_ERROR, "CloudRequest %s - the portal link refused the request\n", command.c_str());
        fail();
    }
}

// Delivery is handed to the dispatcher instead of being made on the spot, because operator()
// deletes the object and the callers here are still inside its methods.
void CloudSync::CloudRequest::post() { ServiceDispatcher::instance()->execLater(this); }

// Drops any result already stored, so a failure late in rcvResponse cannot be delivered along with
// half an answer.
void CloudSync::CloudRequest::fail() {
    result = DataSet::NullDataSet;
    errorCode = 1;
    errorText = command + " Failed";
    post();
}

// Parses the body before looking at the status, so a body that is not valid XML ends in the catch
// block and fails the request whatever the status was. Each path through here is meant to post
// once, since delivery destroys the object.
void CloudSync::CloudRequest::rcvResponse(const AAPIRequest*, const AAPIResponse& reply, const std::string& body) {
    try {
        DataSet answer = DataSet::fromXML(body);
        if (reply.mStatus != AAPI_RC_OK) {
            DlogFunc(DLOG_ERROR, "CloudRequest %s Failed\n", command.c_str());
            fail();
            return;
        }
        // The member is checked against schemaClass only if a class was given. With an empty
        // schemaClass a missing member passes, and the client is then told of success with a null
        // data set.
        DataSet attribute = DataSet::memberOrNull(answer, resultAttribute.c_str());
        if (!schemaClass.empty() && !db->validateType(schemaClass, attribute))
            throw Exception(resultAttribute + " is not a valid " + schemaClass);
        result = answer;
        errorCode = 0;
        // The folders table is examined before posting. If that throws, fail() replaces the
        // success already stored and the request is still posted a single time.
        if (command == "getFoldersTable") engine->locateACLChangesInFoldersTable(answer);
        post();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "CloudRequest - rcvResponse exception %s\n", e.what());
        fail();
    }
}

void CloudSync::CloudRequest::abortResponse(const AAPIRequest* request) {
    // Describing the request may throw, and that must not keep fail() below from running, or the
    // client would wait for an answer that never comes.
    try {
        DlogFunc(DLOG_ERROR, "CloudRequest Request - ABORTED %s\n", request ? request->toString().c_str() : "");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "CloudRequest %s - abortResponse exception %s\n", command.c_str(), e.what());
    }
    fail();
}

// Final step, run by the dispatcher. The response channel receives the whole answer, while the
// client receives only the resultAttribute member of it.
void CloudSync::CloudRequest::operator()() {
    if (CmdResponseIface* channel = response) {
        response = nullptr;
        if (errorCode != 0)
            channel->cmdError(errorCode, errorText);
        else
            channel->cmdComplete(result);
    }
    if (client) {
        // A null answer counts as a failure for the client even when errorCode is 0.
        if (errorCode != 0 || !isPresent(result))
            client->requestFailed();
        else
            client->requestSucceeded(DataSet::memberOrNull(result, resultAttribute.c_str()));
    }
    // The request owns itself, so no member may be touched after this line.
    delete this;
}

// ------------------------------------------------------------- the engine's

void CloudSync::generateRequestCommand(RequestClient* client, const std::string& command,
                                       const std::string& resultAttribute, const std::string& schemaClass,
                                       DataSet parameters) {
    try {
        // The pointer is deliberately not kept, as the object deletes itself after delivery. There
        // is no response channel here, so the outcome goes to the client alone.
        new CloudRequest(db, this, nullptr, client, command, resultAttribute, schemaClass, parameters);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "generateRequestCommand %s: %s\n", command.c_str(), e.what());
    }
}

void CloudSync::generateSyncFoldersRequest(const std::map<long long, FolderSyncInfo>& toSync,
                                           const std::map<long long, FolderSyncInfo>& toStop) {
    DataSet stored = getCloudSyncFoldersList();
    // Edits go to a clone, and the outcome is stored only by saveFoldersList at the end.
    DataSet list = isPresent(stored) ? stored.clone() : DataSet::NullDataSet;
    bool changed = false;
    for (const auto& entry : toStop) {
        stopSyncingFolder(list, entry.first);
        changed = true;
    }
    DataSet additions(DataSet::LIST, "id");
    for (const auto& [id, info] : toSync) {
        // A folder the engine already holds is left alone. With 5 and 7 to sync and 5 already
        // live, only 7 gets an entry.
        if (getFolderData(id)) continue;
        DataSet entry(DataSet::OBJ);
        entry.setAttribute("children", DataSet::NullDataSet);
        entry.setAttribute("excludeFolders", DataSet(DataSet::LIST));
        // An empty local path selects the default location, and localFolder is then not set at
        // all.
        if (info.localPath.empty()) {
            entry.setAttribute("isDefaultPath", DataSet(true));
        } else {
            entry.setAttribute("isDefaultPath", DataSet(false));
            entry.setAttribute("localFolder", DataSet(info.localPath.c_str()));
        }
        entry.setAttribute("name", DataSet(info.name.c_str()));
        entry.setAttribute("id", DataSet(id));
        DataSet result(DataSet::OBJ, "StartSyncingFolderResult");
        addFolderToList(list, entry, true, true, result, additions);
        changed = true;
    }
    // New entries are gathered apart and merged in after the loop, so the list is saved once for
    // the whole request.
    if (isPresent(list)) list.mergeLists(additions);
    if (!changed || !isPresent(list)) return;
    const int rc = saveFoldersList(list);
    if (rc != 0) DlogFunc(DLOG_ERROR, "generateSyncFoldersRequest: Failed to save folders list %d\n", rc);
}

void CloudSync::generatePinnedFoldersRequest(const std::map<long long, std::set<PinnedFolderInfo>>& pinned,
                                             long long pinningVersion) {
    if (!running) {
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "CloudSync::generatePinnedFoldersRequest - cloud sync is not running\n");
        return;
    }
    if (pinned.empty() || pinned.begin()->second.empty() || !cacheWriter) return;
    bool first = true;
    for (const auto& [folderId, paths] : pinned) {
        for (const PinnedFolderInfo& info : paths) {
            // Entries that are not pinned are passed over and do not clear first.
            if (!info.pinned) continue;
            try {
                cacheWriter->insertToPinnedFolders(folderId, info.path, true);
            } catch (const std::exception& e) {
                DlogFunc(DLOG_ERROR, "CloudSync::generatePinnedFoldersRequest - insertToPinnedFolders failed: %s\n",
                         e.what());
                // If the very first pinned path cannot be stored, the request is given up before
                // any scan is queued and the pinning version stays as it was. A later failure is
                // logged and its path is still queued for scanning.
                if (first) {
                    DlogFunc(DLOG_ERROR, "Failed to add path %s in folder %lld to pinnedFolders\n",
                             info.path.c_str(), folderId);
                    return;
                }
            }
            first = false;
            ChangedFolderForScan item;
            item.folderId = folderId;
            item.path = info.path;
            item.pinning = true;
            item.userRequest = true;
            changedFoldersForScan.push(item);
        }
    }
    // Written last, so the new version is not recorded while paths are still being worked through.
    cacheWriter->setPinningVersion(pinningVersion);
}

// Returns -1 while there is no cache reader to ask.
long long CloudSync::getPinnedFolderVersion() { return cacheReader ? cacheReader->getPinningVersion() : -1; }

void CloudSync::generateClearSyncFoldersRequest() {
    if (!db->setWithTransaction(FOLDERS_LIST_PATH, DataSet(DataSet::LIST, "id")))
        DlogFunc(DLOG_ERROR, "generateClearSyncFoldersRequest: the empty folders list was refused\n");
    // These shared pointers keep the folders alive after the map is cleared, so their listeners
    // can be stopped once the lock is released. Lookups such as insertFile need the same mutex and
    // are not held up meanwhile.
    std::vector<std::shared_ptr<FolderData>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        for (const auto& entry : folderDataMap) dropped.push_back(entry.second);
        folderDataMap.clear();
    }
    stopListenersOf(dropped);
}

// Adds to ids without clearing it first. A running engine answers from its live map, a stopped one
// from the configured list, where entries without an id are skipped.
void CloudSync::getCurrentSyncedFolderIdList(std::set<long long>& ids) {
    if (running) {
        for (const auto& entry : getFolderDataMap()) ids.insert(entry.first);
        return;
    }
    DataSet list = getCloudSyncFoldersList();
    if (!isPresent(list)) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet id = DataSet::memberOrNull(*it, "id");
        if (isPresent(id)) ids.insert(id.intValue(0LL));
    }
}

namespace {

// The fallback is used when the settings are missing or lack the key, and it is also passed to
// intValue as the default for the conversion.
int intervalSetting(DataSet settings, const char* key, int fallback) {
    if (!isPresent(settings)) return fallback;
    DataSet value = DataSet::memberOrNull(settings, key);
    return isPresent(value) ? value.intValue(fallback) : fallback;
}

}  // namespace

// Without a configured value this is 3600 seconds, one hour.
int CloudSync::getSendExceptionsInterval() {
    return intervalSetting(readConfig("/config/cloudsync"), "sendExceptionsIntervalInSeconds", 3600);
}

// Without a configured value this is 600 seconds, so ten minutes against the hour of the general
// interval.
int CloudSync::getSendLockedFolderExceptionsInterval() {
    return intervalSetting(readConfig("/config/cloudsync"), "sendLockedFolderExceptionsIntervalInSeconds", 600);
}
