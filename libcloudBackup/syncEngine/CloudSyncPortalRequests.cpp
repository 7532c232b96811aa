// The commands that need the portal: the portal's folder list, a new or
// merged cloud folder, a folder removed from the cloud and a public link.
// Each travels as one AAPI request over the management connection and
// answers from the main loop once the portal replied.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "db/Schema.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <cstdio>

namespace {

const char* const FOLDERS_LIST_PATH = "/config/cloudsync/multiFoldersListTopic/foldersList";
// These four texts reach the client when there is no better reason to give, such as a message from
// the portal.
const char* const FOLDER_LIST_FAILED = "Failed to get folder data from portal";
const char* const CREATE_FAILED = "Failed to create sync folder in portal";
const char* const REMOVE_FAILED = "Failed to remove cloud folder from portal";
const char* const LINK_FAILED = "Failed to get a public link to a cloud folder from portal";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

DataSet memberOf(const DataSet& data, const char* name) {
    // Null in gives null out, which lets lookups be nested without a test at each level.
    return isPresent(data) ? DataSet::memberOrNull(data, name) : DataSet::NullDataSet;
}

std::string textOf(const DataSet& data, const char* name, const std::string& fallback = "") {
    DataSet value = memberOf(data, name);
    // The fallback serves both a missing member and one whose value cannot be read as text, since
    // it is passed on to value().
    return isPresent(value) ? value.value(fallback.c_str()) : fallback;
}

bool isTrue(const DataSet& data, const char* name) {
    // A missing member counts as false, so a folder entry without "isEnabled" is treated as not
    // synced.
    DataSet value = memberOf(data, name);
    return isPresent(value) && value.boolValue();
}

}  // namespace

// Sends one request, records the reply's outcome and answers once from the
// main loop, then deletes itself. The session only aborts it (the client
// went away); the work still runs to its end.
class CloudSync::GeneralRequest : public OngoingCommandIface,
                                  public GenericCommand,
                                  public AAPIBufferedResponseChannel {
public:
    GeneralRequest(DB* db, CloudSync* engine, CmdResponseIface* response)
        : db(db), engine(engine), response(response) {}
    ~GeneralRequest() override {
        // Removes a call still queued for this object, which would otherwise run on freed memory.
        ServiceDispatcher::instance()->cancelDeferred(this);
        // A request destroyed before it answered still completes its command with an empty result,
        // so the client is not left waiting. operator() and abortCommand clear the pointer, which
        // keeps this from answering a second time.
        if (CmdResponseIface* channel = response) {
            response = nullptr;
            channel->cmdComplete(DataSet::NullDataSet);
        }
    }
    // Only the way back is cut. The object must stay alive, because the connection or the
    // dispatcher may still hold its address.
    void abortCommand() override { response = nullptr; }
    int getTimeout() override { return 180; }
    void operator()() override {
        if (CmdResponseIface* channel = response) {
            // Cleared before the answer goes out, so that neither the destructor run by "delete
            // this" nor a call made during the answer can use the channel again.
            response = nullptr;
            // errorCode alone decides between error and result, so a result left over from a
            // failed attempt is not sent.
            if (errorCode != 0)
                channel->cmdError(errorCode, errorText);
            else
                channel->cmdComplete(result);
        }
        delete this;
    }

    // Throws "Not connected to portal" without a connected management link.
    // A request the link refuses fails at once with failureText.
    void send(const std::string& uri, const std::string& command, DataSet param) {
        ManagementModule* management = engine->getManagementModule();
        KOLPConnector* connector = management ? management->getConnector() : nullptr;
        if (!connector || connector->getState() != eKolpConnected) throw Exception("Not connected to portal");
        const DataSet request = NASSession::generateCmdDS(command, param, 1);
        // The link gets the bare address of this object, which is why it must live until the
        // answer or the abort arrives.
        if (!connector->sendKolpRequest(AAPI_POST, uri, DataSet::toXML(request), this)) {
            DlogFunc(DLOG_ERROR, "%s: the portal link refused the request\n", command.c_str());
            // A refusal is reported through the main loop, not thrown. send() returns normally and
            // the caller gets a live command whose error follows, whereas a missing connection
            // leaves by exception.
            fail(failureText());
        }
    }

protected:
    virtual const char* failureText() const = 0;
    // Must be the last step on a request: operator() deletes the object, so its members may be
    // gone as soon as it is queued. Logging and changes to the result therefore come before it.
    void post() { ServiceDispatcher::instance()->execLater(this); }
    // The code must not be 0, because operator() would then send the result as a success.
    void fail(const std::string& text, int code = 1) {
        errorCode = code;
        errorText = text;
        post();
    }
    void abortResponse(const AAPIRequest* request) override {
        DlogFunc(DLOG_ERROR, "ManagementModule Request - ABORTED %s\n", request ? request->toString().c_str() : "");
        fail(failureText());
    }

    DB* db;
    CloudSync* engine;
    // Null once the command was answered or aborted; operator(), the destructor and abortCommand
    // all rely on this.
    CmdResponseIface* response;
    DataSet result = DataSet::NullDataSet;
    int errorCode = 0;
    std::string errorText;
};

// The portal's folder list: the cloud folders not synced here.
class CloudSync::Request : public CloudSync::GeneralRequest {
public:
    Request(DB* db, CloudSync* engine, CmdResponseIface* response, bool isTemplate)
        : GeneralRequest(db, engine, response), isTemplate(isTemplate) {}
    void getFoldersList() {
        const DataSet deviceName = engine->readConfig("/config/services/deviceName");
        // A device without a stored name is addressed as "/devices/" with nothing after it.
        send("/devices/" + (isPresent(deviceName) ? std::string(deviceName.value("")) : std::string()),
             "getFoldersList", DataSet(DataSet::OBJ));
    }
    // Parses the reply and leaves the use of the list to handleList, so
    // AddSharedWithMeFolderRequest inherits the sending and the error handling. Exceptions thrown
    // by handleList also end in the catch here and reach the client as the general failure text.
    void rcvResponse(const AAPIRequest*, const AAPIResponse& reply, const std::string& body) override {
        try {
            DataSet parsed = DataSet::fromXML(body);
            if (reply.mStatus != AAPI_RC_OK) {
                DataSet msg = memberOf(parsed, "msg");
                // The portal's own message is preferred, as it says more than the fixed text.
                fail(isPresent(msg) ? msg.value("") : "Failed to get folder list from portal");
                return;
            }
            handleList(parsed);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "ManagementModule Request - rcvResponse exception %s\n", e.what());
            fail(FOLDER_LIST_FAILED);
        }
    }

protected:
    const char* failureText() const override { return FOLDER_LIST_FAILED; }
    virtual void handleList(DataSet& body) {
        DataSet list = memberOf(body, "foldersList");
        // The engine gets the full list before the filter below writes extra attributes into
        // entries and leaves out the synced folders.
        engine->setPortalFoldersList(&list, isTemplate);
        result = getNotSyncedFoldersList(list);
        post();
    }

public:
    // Flattens the portal's tree of up to three levels into one list of folders that are not
    // synced. An entry with children is a container and is not listed itself. For "Team" > "Sales"
    // > "Reports", the folder Reports is listed with scopeName "Team" and owner "Sales". If Sales
    // had no children, it would be listed itself with scopeName "Team" and its own owner. A null
    // list gives an empty answer.
    DataSet getNotSyncedFoldersList(DataSet foldersList) {
        DataSet answer(DataSet::LIST);
        if (!isPresent(foldersList)) return answer;
        auto scopeOf = [](const DataSet& entry, const char* fallback) { return textOf(entry, "scope", fallback); };
        for (DataSet::Iterator top = foldersList.begin(); !top.atEnd(); ++top) {
            DataSet entry = *top;
            const std::string topName = textOf(entry, "name");
            DataSet children = memberOf(entry, "children");
            // The presence of the member decides, not its content: an entry with an empty children
            // list still counts as a container and adds nothing.
            if (isPresent(children)) {
                for (DataSet::Iterator c = children.begin(); !c.atEnd(); ++c) {
                    DataSet child = *c;
                    DataSet grandChildren = memberOf(child, "children");
                    if (isPresent(grandChildren)) {
                        for (DataSet::Iterator g = grandChildren.begin(); !g.atEnd(); ++g) {
                            DataSet grandChild = *g;
                            // The entry's own scope wins; "shared with me" is used when it has
                            // none. Top-level folders fall back to "private" instead.
                            addFolderEntry(answer, grandChild, topName, scopeOf(grandChild, "shared with me"),
                                           textOf(child, "name"));
                        }
                    } else {
                        addFolderEntry(answer, child, topName, scopeOf(child, "shared with me"),
                                       textOf(child, "owner"));
                    }
                }
            } else if (!isTrue(entry, "isEnabled") && isPresent(memberOf(entry, "id"))) {
                addFolderEntry(answer, entry, "", scopeOf(entry, "private"), "");
            }
        }
        return answer;
    }

private:
    void addFolderEntry(DataSet& answer, DataSet& entry, const std::string& scopeName, const std::string& scope,
                        const std::string& owner) {
        // Skips folders that are already synced here, and entries without an id, which could not
        // be named in a later command.
        if (isTrue(entry, "isEnabled") || !isPresent(memberOf(entry, "id"))) return;
        // An empty argument means "not known" and leaves the entry's own attribute as it is.
        if (!scopeName.empty()) entry.setAttribute("scopeName", DataSet(scopeName.c_str()));
        if (!scope.empty()) entry.setAttribute("scope", DataSet(scope.c_str()));
        if (!owner.empty()) entry.setAttribute("owner", DataSet(owner.c_str()));
        DataSet url = memberOf(entry, "cumuloUrl");
        // The redirect address is built from the engine's prefix and the encoded path; an entry
        // without cumuloUrl simply gets none.
        if (isPresent(url))
            entry.setAttribute("cumuloPortalRedirect",
                               DataSet((engine->getCumuloUrlPrefix() + "?GUI_openFmFolder=" +
                                        StringUtils::urlEncode(url.value(""), false))
                                           .c_str()));
        DataSet item(DataSet::OBJ, "SyncedFolderEntry");
        item.setAttribute("folderEntry", entry);
        item.setAttribute("canBeRemovedFromCloud", DataSet(true));
        answer.add(item);
    }

    // Passed on to setPortalFoldersList by handleList and not used for the filtering.
    bool isTemplate;
};

// A folder of the portal's shared-with-me folder, started by its name.
class CloudSync::AddSharedWithMeFolderRequest : public CloudSync::Request {
public:
    AddSharedWithMeFolderRequest(DB* db, CloudSync* engine, CmdResponseIface* response, const std::string& name)
        : Request(db, engine, response, false), folderName(name) {}

protected:
    // Takes the place of the plain list answer: it looks for the named folder and starts syncing
    // it. The engine's portal folder list is not updated on this path.
    void handleList(DataSet& body) override {
        // The search covers unsynced folders, so a folder that is already synced is reported with
        // the same message as one that does not exist.
        DataSet list = getNotSyncedFoldersList(memberOf(body, "foldersList"));
        const std::string sharing = engine->getSharingFolderName();
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            DataSet entry = memberOf(*it, "folderEntry");
            // scopeName was filled in by addFolderEntry from the top-level entry, so this matches
            // folders that lie under the sharing folder. The wanted name is compared with
            // displayName, not with name.
            if (textOf(entry, "scopeName") != sharing || textOf(entry, "displayName") != folderName) continue;
            DataSet params(DataSet::OBJ);
            params.setAttribute("folderEntry", entry);
            params.setAttribute("merge", DataSet(true));
            params.setAttribute("overrideExisting", DataSet(false));
            DataSet started = engine->startSyncingFolderHandler(&params);
            if (textOf(started, "startSyncingFolderRC") != "OK") {
                // A refusal by the engine is passed on as an ordinary result, not as a command
                // error, so the client sees the engine's own code.
                result = started;
            } else {
                // A success is put into the form that a folder creation returns, with the entry
                // taken from two levels down in the engine's answer.
                result = DataSet(DataSet::OBJ, "CreateCumuloResult");
                result.setAttribute("rc", DataSet("0"));
                result.setAttribute("createFolderRC", DataSet("OK"));
                result.setAttribute("folderEntry", memberOf(memberOf(started, "syncedFolderEntry"), "folderEntry"));
            }
            post();
            return;
        }
        char text[512];
        // snprintf cuts the text at 511 characters and ends it with a null, so a long folder name
        // shortens the message and cannot overrun the buffer.
        snprintf(text, sizeof text, "There is no folder with this name in your online \"%s\" folder", sharing.c_str());
        fail(text);
    }

private:
    std::string folderName;
};

// A new cloud folder for a local one, or a merge with one of that name.
class CloudSync::CreateSyncFolderRequest : public CloudSync::GeneralRequest {
public:
    CreateSyncFolderRequest(DB* db, CloudSync* engine, CmdResponseIface* response, const std::string& localPath,
                            const std::string& cloudName, bool merge)
        : GeneralRequest(db, engine, response), localPath(localPath), cloudName(cloudName), merge(merge) {}
    void addToCloudSync(const std::string& specialType) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("name", DataSet(cloudName.c_str()));
        param.setAttribute("cumuloType", DataSet("Personal"));
        // The special type changes the portal method and not the parameters.
        // getPortalSyncMethodName runs before anything is sent, so an unknown type throws with no
        // folder created.
        send("", getPortalSyncMethodName(specialType), param);
    }
    // Picks the portal method by folder type and portal version. An empty type gives the plain
    // method. For "attachmentsFolder", a portal at 5.0.40 also gets the plain method, while one at
    // 5.0.44 or with a missing or unreadable version gets the special one.
    std::string getPortalSyncMethodName(const std::string& type) {
        if (type.empty()) return "addCumuloReturnID";
        if (type != "attachmentsFolder") throw Exception("No such special folder: " + type);
        const DataSet version = memberOf(engine->readConfig("/status/services"), "portalVersion");
        unsigned packed = 0;
        // The order matters: packed holds a usable version only after setPortalVersion has
        // returned true, and the comparison is skipped otherwise.
        if (isPresent(version) && engine->getSyncModule()->setPortalVersion(version.value(""), packed) &&
            engine->getSyncModule()->isPortalVersionBefore("5.0.44", packed))
            return "addCumuloReturnID";
        return "addAttachmentsFolderReturnId";
    }
    // Turns the portal's answer into a CreateCumuloResult and, on success, stores the folder
    // locally. Refusals by the portal travel as a completed result with rc 1 and a reason; a
    // command error is used when handling the answer throws.
    void rcvResponse(const AAPIRequest*, const AAPIResponse& reply, const std::string& body) override {
        try {
            DataSet parsed = DataSet::fromXML(body);
            result = DataSet(DataSet::OBJ, "CreateCumuloResult");
            DataSet rcValue = memberOf(parsed, "rc");
            if (reply.mStatus != AAPI_RC_OK || !isPresent(rcValue)) {
                // The person must learn why, and so must whoever reads the log.
                const std::string reason =
                    textOf(parsed, "msg",
                           reply.mStatus != AAPI_RC_OK
                               ? "The portal could not create the cloud folder (it answered status " +
                                     std::to_string(reply.mStatus) + ")"
                               : std::string("The portal's answer holds no result"));
                DlogFunc(DLOG_ERROR, "CreateSyncFolderRequest - the portal did not create \"%s\": %s\n",
                         cloudName.c_str(), reason.c_str());
                setOutcome(1, 1);
                result.setAttribute("errorMsg", DataSet(reason.c_str()));
                post();
                return;
            }
            const int n = rcValue.intValue(-1);
            // rc is reduced to 0 or 1, while the portal's number survives as a name in
            // createFolderRC.
            setOutcome(n != 0 ? 1 : 0, n);
            const std::string errorMsg = textOf(parsed, "errorMsg");
            if (isPresent(memberOf(parsed, "errorMsg"))) result.setAttribute("errorMsg", DataSet(errorMsg.c_str()));
            if (n == 0) {
                // addCumuloDS must come first, since it fills in the local folder that
                // setPinnedFolder reads from the entry.
                engine->setPinnedFolder(engine->addCumuloDS(memberOf(parsed, "folderEntry"), result, localPath), true);
            } else if (n == 3) {
                const std::string suggested = textOf(parsed, "suggestedNewName");
                if (!merge && !suggested.empty()) result.setAttribute("suggestedNewName", DataSet(suggested.c_str()));
                if (engine->isFolderSynced(cloudName)) {
                    setOutcome(1, 4);
                } else if (merge) {
                    engine->setPinnedFolder(engine->addCumuloDS(memberOf(parsed, "folderEntry"), result, localPath),
                                            true);
                    // The outcome is changed to success after the folder was stored; if storing
                    // throws, the catch below reports a failure instead.
                    setOutcome(0, 0);
                }
            }
            // Reads the outcome back from the result, so a code 3 that a merge settled is not
            // logged as an error.
            if (textOf(result, "rc") != "0")
                DlogFunc(DLOG_ERROR, "CreateSyncFolderRequest - \"%s\" not added: %s %s\n", cloudName.c_str(),
                         textOf(result, "createFolderRC").c_str(), errorMsg.c_str());
            post();
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "ManagementModule Request - rcvResponse exception %s\n", e.what());
            result = DataSet::NullDataSet;
            fail(CREATE_FAILED);
        }
    }

protected:
    const char* failureText() const override { return CREATE_FAILED; }

private:
    // Throws for a code the schema does not name.
    void setOutcome(int rc, int code) {
        // The name is looked up before anything is set, so a code that throws leaves the earlier
        // outcome untouched.
        result.setAttribute("createFolderRC", DataSet(enumString("CreateCumuloRC", code).c_str()));
        result.setAttribute("rc", DataSet(rc));
    }

    std::string localPath;
    std::string cloudName;
    bool merge;
};

// A cloud folder that is not synced here, removed at the portal.
class CloudSync::RemoveFolderRequest : public CloudSync::GeneralRequest {
public:
    RemoveFolderRequest(DB* db, CloudSync* engine, CmdResponseIface* response, long long folderId)
        : GeneralRequest(db, engine, response), folderId(folderId) {}
    void removeFromCloud() {
        DataSet param(DataSet::OBJ, "SyncedFolderParams");
        param.setAttribute("folderID", DataSet(folderId));
        send("", "removeCumulo", param);
    }
    void rcvResponse(const AAPIRequest*, const AAPIResponse& reply, const std::string& body) override {
        try {
            DataSet parsed = DataSet::fromXML(body);
            DataSet rcValue = memberOf(parsed, "rc");
            // The body's rc counts only with a good status. An error status gives 1 even if the
            // body says 0, and so does a good status without an rc.
            const int rc = reply.mStatus == AAPI_RC_OK && isPresent(rcValue) ? rcValue.intValue(-1) : 1;
            result = DataSet(DataSet::OBJ);
            // The outcome goes back as a result that holds the name of the code, also when the
            // portal refused.
            result.setAttribute("rc", DataSet(enumString("RemoveCumuloRC", rc).c_str()));
            post();
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "ManagementModule Request - rcvResponse exception %s\n", e.what());
            result = DataSet::NullDataSet;
            fail(REMOVE_FAILED);
        }
    }

protected:
    const char* failureText() const override { return REMOVE_FAILED; }

private:
    long long folderId;
};

// A public link to a path in a synced folder.
class CloudSync::CopyLinkRequest : public CloudSync::GeneralRequest {
public:
    CopyLinkRequest(DB* db, CloudSync* engine, CmdResponseIface* response, long long folderId,
                    const std::string& sharePath, DataSet mode, DataSet expiresOn, const std::string& portalAddress)
        : GeneralRequest(db, engine, response),
          sharePath(sharePath),
          mode(mode),
          expiresOn(expiresOn),
          folderId(folderId),
          portalAddress(portalAddress),
          oldApi(engine->getSyncModule()->isPortalVersionBefore("5.0.26", engine->getPortalVersion())) {}
    void copyLink() {
        // Portals before 5.0.26 have the link made by "copyLink" from a folder id and a path.
        // Newer ones get "createShare", which names the target by its address and describes the
        // link as a share with an external invitee.
        if (oldApi) {
            DataSet param(DataSet::OBJ, "CopyLinkParam");
            param.setAttribute("folderId", DataSet(folderId));
            param.setAttribute("path", DataSet(sharePath.c_str()));
            param.setAttribute("mode", mode);
            param.setAttribute("expiresOn", expiresOn);
            send("", "copyLink", param);
            return;
        }
        DataSet invitee(DataSet::OBJ, "Collaborator");
        invitee.setAttribute("type", DataSet("external"));
        DataSet share(DataSet::OBJ, "ShareConfig");
        share.setAttribute("protectionLevel", DataSet("publicLink"));
        share.setAttribute("expiration", expiresOn);
        share.setAttribute("accessMode", mode);
        share.setAttribute("invitee", invitee);
        DataSet param(DataSet::OBJ, "CreateShareParam");
        // The parts are joined without adding slashes, so each must bring its own: "/Team" and
        // "/a.txt" give "/Portalia/webdav/Team/a.txt".
        param.setAttribute("url", DataSet(("/Portalia/webdav" + portalAddress + sharePath).c_str()));
        param.setAttribute("share", share);
        send("", "createShare", param);
    }
    // A refusal never reads as a link: a status other than 200 fails with
    // the portal's message.
    void rcvResponse(const AAPIRequest*, const AAPIResponse& reply, const std::string& body) override {
        try {
            DataSet parsed = DataSet::fromXML(body);
            // A good reply to the older call goes to the client as it came.
            result = parsed;
            int code = reply.mStatus == AAPI_RC_OK ? 0 : 1;
            // The newer call can refuse inside a reply with a good status, so the body's rc is
            // checked as well.
            if (!oldApi && code == 0) {
                DataSet rcValue = memberOf(parsed, "rc");
                if (isPresent(rcValue)) code = rcValue.intValue(1);
                if (code == 0) {
                    // The share's answer is reduced to a CopyLinkResult holding rc and linkUrl, so
                    // the client does not get the share itself.
                    result = DataSet(DataSet::OBJ, "CopyLinkResult");
                    result.setAttribute("rc", DataSet("Ok"));
                    result.setAttribute("linkUrl", DataSet(textOf(parsed, "publicLink").c_str()));
                }
            }
            if (code != 0) {
                DataSet msg = memberOf(parsed, "msg");
                result = DataSet::NullDataSet;
                // The code becomes the client's error code: an rc of 5 arrives as error 5 with the
                // portal's message, an error status as 1.
                fail(isPresent(msg) ? std::string(msg.value("")) : std::string(LINK_FAILED), code);
                return;
            }
            post();
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "ManagementModule Request - rcvResponse exception %s\n", e.what());
            result = DataSet::NullDataSet;
            fail(LINK_FAILED);
        }
    }

protected:
    const char* failureText() const override { return LINK_FAILED; }

private:
    std::string sharePath;
    DataSet mode;
    DataSet expiresOn;
    long long folderId;
    std::string portalAddress;
    bool oldApi;
};

// ------------------------------------------------------------ the engine's

namespace {

// A request whose sending failed answers nothing: the exception is the
// command's only result.
template <class R, class F>
void sendOrForget(R& request, F send) {
    try {
        send();
    } catch (...) {
        // Has to happen before the exception unwinds the caller's unique_ptr. The destructor would
        // otherwise complete the command with an empty result, and the client would get that in
        // addition to the exception.
        request.abortCommand();
        throw;
    }
}

}  // namespace

// Marks the portal's entry as enabled, private and tied to the given local path, appends it to the
// stored folder list and returns it. Without an entry from the portal it starts from an empty one.
DataSet CloudSync::addCumuloDS(DataSet entry, DataSet result, const std::string& localPath) {
    if (!isPresent(entry)) entry = DataSet(DataSet::OBJ);
    entry.setAttribute("isEnabled", DataSet(true));
    entry.setAttribute("isDefaultPath", DataSet(false));
    entry.setAttribute("localFolder", DataSet(localPath.c_str()));
    entry.setAttribute("scope", DataSet("private"));
    DataSet stored = getCloudSyncFoldersList();
    // The stored list is copied before it is extended. If there is none yet, a new list is
    // started, where setHomeFolder would give up.
    DataSet list = isPresent(stored) ? stored.clone() : DataSet(DataSet::LIST, "id");
    list.add(entry.clone());
    if (!db->setWithTransaction(FOLDERS_LIST_PATH, list)) throw Exception("Failed to set the folders list");
    // Placed after the write, so the result does not name a folder that could not be stored.
    result.setAttribute("folderEntry", entry);
    return entry;
}

void CloudSync::setPinnedFolder(DataSet entry, bool pinned) {
    if (!isStubsEnabled()) return;
    // The entry's local folder is first changed to its share path and then resolved to a real one;
    // an empty outcome is logged and does not fail the folder's creation.
    const std::string realPath = getFolderRealPath(changePathToSharePath(getLocalFolder(entry)));
    if (realPath.empty()) {
        DlogFunc(DLOG_ERROR, "setPinnedFolder: Failed to set pinned folder for %s\n", textOf(entry, "name").c_str());
        return;
    }
    // No caching module of this system marks paths pinned.
    (void)pinned;
}

bool CloudSync::isFolderSynced(const std::string& name) {
    // The map is walked under its lock so that it cannot change during the search. The names must
    // match exactly, including case.
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    for (const auto& entry : folderDataMap)
        if (entry.second->getName() == name) return true;
    return false;
}

OngoingCommandIface* CloudSync::startFoldersListRequest(CmdResponseIface* response, bool isTemplate) {
    // The unique_ptr frees the request if sending throws. Once it is under way, release() gives up
    // ownership, because the request deletes itself after answering. The returned pointer lets the
    // session abort it. The other start methods follow the same pattern.
    auto request = std::make_unique<Request>(db, this, response, isTemplate);
    sendOrForget(*request, [&] { request->getFoldersList(); });
    return request.release();
}

OngoingCommandIface* CloudSync::startCreateSyncFolderRequest(CmdResponseIface* response, const std::string& localPath,
                                                             const std::string& cloudName, bool merge,
                                                             const std::string& specialType) {
    auto request = std::make_unique<CreateSyncFolderRequest>(db, this, response, localPath, cloudName, merge);
    sendOrForget(*request, [&] { request->addToCloudSync(specialType); });
    return request.release();
}

OngoingCommandIface* CloudSync::startAddSharedWithMeFolderRequest(CmdResponseIface* response,
                                                                  const std::string& name) {
    auto request = std::make_unique<AddSharedWithMeFolderRequest>(db, this, response, name);
    // Sends the same portal command as startFoldersListRequest; the difference lies in the
    // handleList override that receives the answer.
    sendOrForget(*request, [&] { request->getFoldersList(); });
    return request.release();
}

OngoingCommandIface* CloudSync::startRemoveFolderRequest(CmdResponseIface* response, long long folderId) {
    auto request = std::make_unique<RemoveFolderRequest>(db, this, response, folderId);
    sendOrForget(*request, [&] { request->removeFromCloud(); });
    return request.release();
}

OngoingCommandIface* CloudSync::startCopyLinkRequest(CmdResponseIface* response, long long folderId,
                                                     const std::string& sharePath, DataSet mode, DataSet expiresOn,
                                                     const std::string& portalAddress) {
    auto request =
        std::make_unique<CopyLinkRequest>(db, this, response, folderId, sharePath, mode, expiresOn, portalAddress);
    sendOrForget(*request, [&] { request->copyLink(); });
    return request.release();
}
