// The portal's details of the synced folders ("getUpdatedFoldersList"), the
// device's folder list asked for the home folder ("getFoldersList"), and the
// local paths the sync cache changed since a client last asked.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/IPathConvertor.h"


namespace {

const char* const FOLDERS_LIST_PATH = "/config/cloudsync/multiFoldersListTopic/foldersList";
// The flag is a request, not a state: checkHomeFolderSettings reads it as a wish to add the home
// folder, and setHomeFolder sets it to false once the folder is stored.
const char* const SYNC_HOME_FOLDER_PATH = "/config/cloudsync/syncHomeFolder";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Null in gives null out, so lookups can be nested, as in memberOf(memberOf(config,
// "foldersListTopic"), "homeFolderSettings"), without a test at each level.
DataSet memberOf(const DataSet& data, const char* name) {
    return isPresent(data) ? DataSet::memberOrNull(data, name) : DataSet::NullDataSet;
}

// A missing member and an empty one both read as "". Where a missing member must leave an old
// value alone, the caller tests isPresent(memberOf(...)) first.
std::string textOf(const DataSet& data, const char* name) {
    DataSet value = memberOf(data, name);
    return isPresent(value) ? value.value("") : "";
}

// The management link's connector when it is connected, else null.
KOLPConnector* connectedManagementLink(CloudSync* engine) {
    ManagementModule* management = engine->getManagementModule();
    KOLPConnector* connector = management ? management->getConnector() : nullptr;
    return connector && connector->getState() == eKolpConnected ? connector : nullptr;
}

// One per request: the connection keeps it until the answer or the abort,
// which reach the channel only while the channel still lives.
class ChannelRelay : public AAPIBufferedResponseChannel {
public:
    explicit ChannelRelay(std::weak_ptr<AAPIBufferedResponseChannel*> target) : target(std::move(target)) {}
    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override {
        // The relay takes ownership of itself here, so it is deleted when the call ends, also when
        // the channel throws. The connection must therefore make one call per relay, either the
        // answer or the abort.
        std::unique_ptr<ChannelRelay> self(this);
        if (auto channel = target.lock()) (*channel)->rcvResponse(request, response, body);
    }
    void abortResponse(const AAPIRequest* request) override {
        std::unique_ptr<ChannelRelay> self(this);
        if (auto channel = target.lock()) (*channel)->abortResponse(request);
    }

private:
    // Weak, so that a waiting request does not keep the target cell alive. The channel's side
    // holds the shared pointer, and once that is gone lock() yields null and a late answer is
    // dropped.
    std::weak_ptr<AAPIBufferedResponseChannel*> target;
};

// True when the link took the request.
bool sendThroughRelay(KOLPConnector* connector, const std::string& uri, const DataSet& command,
                      const std::shared_ptr<AAPIBufferedResponseChannel*>& target) {
    auto relay = std::make_unique<ChannelRelay>(target);
    // Until the link accepts the request the unique_ptr owns the relay and frees it on a refusal
    // or an exception. After acceptance the relay frees itself in its callback, so release() must
    // give it up without touching it.
    if (!connector->sendKolpRequest(AAPI_POST, uri, DataSet::toXML(command), relay.get())) return false;
    relay.release();
    return true;
}

}  // namespace

// ------------------------------------------------ updated folders request

void CloudSync::GetUpdatedFoldersListRequest::getUpdatedFoldersList() {
    // Asks the portal about all folders in the folder map, at most one request at a time and not
    // within 120 seconds of the last answer. With an answer at uptime 1000, a call at 1100 returns
    // at once, and one at 1120 may send. Both early returns are silent, while a missing connection
    // throws.
    const long long last = lastAnswer;
    if (last != kNoAnswer && static_cast<long long>(rs_init_uptime()) - last < 120) return;
    if (pending) return;
    KOLPConnector* connector = connectedManagementLink(engine);
    if (!connector) throw Exception("Not connected to portal");
    // Set before sending, because the answer may arrive before the send call returns. Set
    // afterwards, it could overwrite the reset done in rcvResponse and block all later requests.
    pending = true;
    DataSet ids(DataSet::LIST);
    for (const auto& entry : engine->getFolderDataMap()) ids.add(DataSet(entry.first));
    // Made once and reused by later requests. The shared pointer owns just a cell holding the
    // address of this object, not the object itself.
    if (!relayTarget) relayTarget = std::make_shared<AAPIBufferedResponseChannel*>(this);
    if (!sendThroughRelay(connector, "", NASSession::generateCmdDS("getUpdatedFoldersList", ids, 1), relayTarget)) {
        // Neither an answer nor an abort will come: the next call may send.
        DlogFunc(DLOG_ERROR, "GetUpdatedFoldersListRequest - the portal link refused the request\n");
        pending = false;
    }
}

void CloudSync::GetUpdatedFoldersListRequest::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                         const std::string& body) {
    try {
        // The body is parsed before the status is looked at, so an unreadable body ends in the
        // catch below whatever the status was.
        DataSet answer = DataSet::fromXML(body);
        if (response.mStatus != AAPI_RC_OK) {
            DlogFunc(DLOG_ERROR, "Get updated folders list failed with error %d\n", response.mStatus);
        } else {
            engine->applyUpdatedFoldersAnswer(answer);
        }
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "GetUpdatedFoldersListRequest - rcvResponse exception %s\n", e.what());
    }
    // Reached after a good answer, an error status and an exception alike, so a failing portal is
    // also left alone for 120 seconds.
    lastAnswer = rs_init_uptime();
    pending = false;
}

void CloudSync::GetUpdatedFoldersListRequest::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(DLOG_ERROR, "GetUpdatedFoldersListRequest - Request ABORTED %s\n",
                 request ? request->toString().c_str() : "");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "GetUpdatedFoldersListRequest - abortResponse exception %s\n", e.what());
    }
    // lastAnswer stays as it was: an abort is not an answer, so it does not start a new waiting
    // time.
    pending = false;
}

// Takes over what the portal reported, first the settings for the whole engine, then the details
// of each folder. Most missing members leave the old value in place; the exceptions are noted
// where they occur. An exception midway is caught by rcvResponse, and what was set before it stays
// set.
void CloudSync::applyUpdatedFoldersAnswer(DataSet& answer) {
    auto flag = [&answer](const char* name, std::atomic<bool>& target) {
        DataSet value = memberOf(answer, name);
        if (isPresent(value)) target = value.boolValue();
    };
    flag("managePersonalFoldersAllowed", managePersonalFoldersAllowed);
    flag("manageProjectsAllowed", manageProjectsAllowed);
    DataSet publicLink = memberOf(answer, "invitationPublicLinkAllowed");
    // Compared with the stored value first, so the hook runs on a real change and not on each
    // answer. The new value is stored before the hook is called, so the hook already sees it.
    if (isPresent(publicLink) && publicLink.boolValue() != invitationPublicLinkAllowed) {
        invitationPublicLinkAllowed = publicLink.boolValue();
        onInvitationsAllowedModeChanged();
    }
    DataSet lifetime = memberOf(answer, "inviteLifetime");
    if (isPresent(lifetime)) inviteLifetime = lifetime.intValue(0);
    // Three cases: a missing member keeps the old duration, one that exists but holds nothing
    // resets it to 0, and one with a value replaces it.
    if (answer.isExist("invitationMaxValidityDuration")) {
        DataSet validity = memberOf(answer, "invitationMaxValidityDuration");
        invitationMaxValidityDuration = isPresent(validity) ? validity.intValue(0) : 0;
    }
    DataSet updated = memberOf(answer, "updatedFolders");
    if (!isPresent(updated)) return;
    for (DataSet::Iterator it = updated.begin(); !it.atEnd(); ++it) {
        DataSet item = *it;
        DataSet rc = memberOf(item, "rc");
        DataSet id = memberOf(item, "id");
        // Each item carries its own result. One without rc or id, or with an rc other than 0, is
        // skipped and the rest of the list is still applied.
        if (!isPresent(rc) || !isPresent(id) || rc.intValue(-1) != 0) continue;
        std::shared_ptr<FolderData> folder = getFolderData(id.intValue(0LL));
        // The answer comes some time after the ids were collected, so a folder may no longer be
        // known here.
        if (!folder) continue;
        DataSet entry = memberOf(item, "folderEntry");
        if (isPresent(memberOf(entry, "name"))) folder->setName(textOf(entry, "name"));
        if (isPresent(memberOf(item, "cumuloUrl"))) setFolderCumuloUrl(*folder, textOf(item, "cumuloUrl"));
        // A folder whose scope is "home" keeps it whatever the portal reports.
        if (isPresent(memberOf(entry, "scope")) && folder->getScope() != "home") folder->setScope(textOf(entry, "scope"));
        if (isPresent(memberOf(entry, "scope_name"))) folder->setScopeName(textOf(entry, "scope_name"));
        // Set without a presence test, unlike the name and the scope: an entry without an owner
        // clears the old one.
        folder->setOwner(textOf(entry, "owner"));
        DataSet collaboration = memberOf(item, "collaborationAllowed");
        // A missing member means false here, whereas a missing read-only restriction below keeps
        // its old value.
        folder->collaborationAllowed = isPresent(collaboration) && collaboration.boolValue();
        DataSet restricted = memberOf(item, "invitationIsRestrictedToReadOnly");
        if (isPresent(restricted)) folder->invitationIsRestrictedToReadOnly = restricted.boolValue();
        DataSet history = folder->getBackupHistory();
        if (isPresent(history)) {
            // The totals are written into a copy, which then replaces the history as a whole. A
            // folder without a history gets none, and its totals are passed over.
            DataSet copy = history.clone();
            for (const char* name : {"totalFiles", "totalSize"}) {
                DataSet value = memberOf(item, name);
                if (isPresent(value)) copy.setAttribute(name, value.clone());
            }
            folder->setBackupHistory(copy);
        }
        DataSet sharedWith = memberOf(item, "sharedWith");
        // Replaced as a whole: an item without this member clears the earlier list of sharers.
        folder->sharedWith = isPresent(sharedWith) ? sharedWith.clone() : DataSet::NullDataSet;
    }
}

std::string CloudSync::createCumuloUrl(const std::string& path) {
    // The result begins at the query, so the caller must put the portal's prefix in front, as
    // setFolderCumuloUrl does.
    return "?GUI_openFmFolder=" + StringUtils::urlEncode(path, false);
}

void CloudSync::setFolderCumuloUrl(FolderData& folder, const std::string& path) {
    folder.folderUrl = getCumuloUrlPrefix() + createCumuloUrl(path);
    // The path is also kept unencoded, because folderUrl holds it in its encoded form with the
    // prefix.
    folder.portalFolderPath = path;
}

// ------------------------------------------------------------ home folder

void CloudSync::GetFoldersAAPICback::reset() {
    localFolder.clear();
    excludeFolders = DataSet::NullDataSet;
    homeMissing = false;
    fromTemplate = false;
}

void CloudSync::GetFoldersAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                const std::string& body) {
    try {
        DataSet answer = DataSet::fromXML(body);
        if (response.mStatus != AAPI_RC_OK) {
            DlogFunc(DLOG_ERROR, "Get folders list failed with error %d\n", response.mStatus);
            return;
        }
        DataSet rc = memberOf(answer, "rc");
        if (!isPresent(rc)) {
            DlogFunc(DLOG_ERROR, "Get folders list from portal failed\n");
            return;
        }
        // A request can arrive with a good status and still be refused in the body, so both are
        // checked before the list is used.
        if (rc.intValue(-1) != 0) {
            DlogFunc(DLOG_ERROR, "Get folders list failed with rc %d\n", rc.intValue(-1));
            return;
        }
        // Uses the folder, exclusions and template mark that checkHomeFolderSettings stored before
        // sending. setHomeFolder throws when the database refuses a write, and that ends in the
        // catch below.
        if (homeMissing)
            engine->setHomeFolder(memberOf(answer, "foldersList"), localFolder, excludeFolders, fromTemplate);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "GetFoldersAAPICback - rcvResponse exception %s\n", e.what());
    }
}

void CloudSync::GetFoldersAAPICback::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(DLOG_ERROR, "GetFoldersAAPICback - Request ABORTED %s\n", request ? request->toString().c_str() : "");
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "GetFoldersAAPICback - abortResponse exception %s\n", e.what());
    }
}

// Decides whether the home folder is wanted, first from the configuration flag and then from the
// template, and asks the portal for its folder list if the folder is not there yet. The work is
// finished by GetFoldersAAPICback::rcvResponse, which calls setHomeFolder.
void CloudSync::checkHomeFolderSettings() {
    DataSet flag = readConfig(SYNC_HOME_FOLDER_PATH);
    bool sync = isPresent(flag) && flag.boolValue();
    if (pathConvertor && pathConvertor->isActive() && sync) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Canceling home folder sync\n");
        // A failed write is logged and no more; the local variable is cleared all the same, so the
        // flag does not count in this call.
        if (!db->setWithTransaction(SYNC_HOME_FOLDER_PATH, DataSet("false")))
            DlogFunc(DLOG_ERROR, "checkHomeFolderSettings: could not turn the home folder sync off\n");
        sync = false;
    }
    std::string localFolder;
    DataSet excludeFolders(DataSet::LIST);
    bool fromTemplate = false;
    DataSet settings = memberOf(memberOf(readConfig(templatePath), "foldersListTopic"), "homeFolderSettings");
    if (isPresent(settings)) {
        DataSet wanted = memberOf(settings, "syncHomeFolder");
        // Template settings replace the result reached so far. If they exist but do not mention
        // syncHomeFolder, that counts as yes.
        sync = !isPresent(wanted) || wanted.boolValue();
        if (isPresent(memberOf(settings, "localFolder"))) localFolder = textOf(settings, "localFolder");
        // May become null when the template names no exclusions; setHomeFolder allows for that.
        excludeFolders = memberOf(settings, "excludeFolders");
        fromTemplate = true;
    }
    if (!sync || isPresent(getHomeFolder())) return;
    KOLPConnector* connector = connectedManagementLink(this);
    // Nothing is changed before this return, so a later call finds the same settings and can try
    // again.
    if (!connector) {
        DlogFunc(DLOG_INFO, "checkHomeFolderSettings: not connected to portal, the home folder waits\n");
        return;
    }
    const std::string deviceName = textOf(readConfig("/config/services"), "deviceName");
    // The fields must be complete before the request is sent, since rcvResponse reads them when
    // the answer arrives.
    homeFolderRequest->reset();
    homeFolderRequest->homeMissing = true;
    homeFolderRequest->fromTemplate = fromTemplate;
    homeFolderRequest->localFolder = localFolder;
    homeFolderRequest->excludeFolders = excludeFolders;
    if (!homeFolderTarget) homeFolderTarget = std::make_shared<AAPIBufferedResponseChannel*>(homeFolderRequest.get());
    if (!sendThroughRelay(connector, "/devices/" + deviceName,
                          NASSession::generateCmdDS("getFoldersList", DataSet(DataSet::OBJ), 1), homeFolderTarget))
        DlogFunc(DLOG_ERROR, "checkHomeFolderSettings: the portal link refused the request\n");
}

DataSet CloudSync::getHomeFolder() {
    if (!isPresent(foldersList)) return DataSet::NullDataSet;
    // The search runs on a copy, so a caller that changes the returned entry does not change
    // foldersList.
    DataSet copy = foldersList.clone();
    for (DataSet::Iterator it = copy.begin(); !it.atEnd(); ++it)
        if (textOf(*it, "scope") == "home") return *it;
    return DataSet::NullDataSet;
}

void CloudSync::setHomeFolder(DataSet portalFolders, const std::string& localFolder, DataSet excludeFolders,
                              bool fromTemplate) {
    // Checked again although checkHomeFolderSettings did so before sending: the folder may have
    // been added while the answer was on its way.
    if (isPresent(getHomeFolder()) || !isPresent(portalFolders)) return;
    DataSet home = DataSet::NullDataSet;
    for (DataSet::Iterator it = portalFolders.begin(); !it.atEnd(); ++it) {
        if (textOf(*it, "scope") != "home") continue;
        home = (*it).clone();
        break;
    }
    if (!isPresent(home)) return;
    // With no local folder given, the portal's entry is used with whatever location it already
    // carries.
    if (!localFolder.empty()) {
        // A template's folder only where template folders may lie.
        if (fromTemplate && allowedTemplatePath(localFolder).empty()) {
            DlogFunc(DLOG_ERROR, "setHomeFolder: the template's home folder %s is not allowed\n",
                     localFolder.c_str());
            return;
        }
        home.setAttribute("isDefaultPath", DataSet(false));
        home.setAttribute("localFolder", DataSet(localFolder.c_str()));
    }
    home.setAttribute("excludeFolders", isPresent(excludeFolders) ? excludeFolders.clone() : DataSet::NullDataSet);
    home.setAttribute("fromTemplate", DataSet(fromTemplate));
    DataSet stored = getCloudSyncFoldersList();
    // Without a stored list nothing is written and the flag stays set, so the wish is not lost.
    if (!isPresent(stored)) return;
    DataSet list = stored.clone();
    home.setAttribute("isEnabled", DataSet(true));
    home.setAttribute("scope", DataSet("home"));
    list.add(home.clone());
    // The list is written before the flag is cleared. If this write fails, the exception leaves
    // the flag as it was; in the reverse order a failure would lose the request.
    if (!db->setWithTransaction(FOLDERS_LIST_PATH, list)) throw Exception("Failed to set the folders list");
    if (!db->setWithTransaction(SYNC_HOME_FOLDER_PATH, DataSet("false")))
        throw Exception("Failed to clear the home folder request");
}

// ---------------------------------------------------------- changed paths

DataSet CloudSync::getUpdatedFoldersList() {
    // Hands out the recorded changes and forgets them, so the next call returns just what was
    // recorded since. A set of full paths removes duplicates and sorts the result. With folder 7
    // at "/data/a" and the recorded path "x/y.txt", the client gets "/data/a/x/y.txt".
    std::set<std::pair<long long, std::string>> recorded;
    {
        std::lock_guard<std::mutex> lock(*filesToUpdateMutex);
        // Swapping with an empty set keeps the lock short: folder lookups and logging run after it
        // is released, and changes recorded meanwhile go to the next call.
        recorded.swap(filesToUpdate);
    }
    std::set<std::string> paths;
    for (const auto& [folderId, path] : recorded) {
        std::shared_ptr<FolderData> folder = getFolderData(folderId);
        if (folder)
            paths.insert(folder->getRealPath() + "/" + path);
        else
            DlogFunc(DLOG_ERROR, "getUpdatedFoldersList: Failed to find data of folder %lld\n", folderId);
    }
    DataSet list(DataSet::LIST);
    for (const std::string& path : paths) {
        DataSet item(DataSet::OBJ);
        item.setAttribute("folder", DataSet(path.c_str()));
        list.add(item);
    }
    return list;
}
