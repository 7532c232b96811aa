// The module's answers to the user interfaces: the folder figures from the
// portal ("getFolderData"), a path's backup status for the overlay icons
// ("getFolderOrFileBackupStatus"), and the cloud listings of the task
// commands.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "fileSync/CloudFolder.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/backup/BackupConfStatusID.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/backupSets/BackupSetsMatcher.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libmodules/SessionFileAccess.h"

namespace {

// Serves the user interfaces' commands and the cloud listings. A folder data command enters
// executeOngoing, which either sends locally known figures at once or creates a Request; that
// object asks the portal, waits for one of its two callbacks, and is run by the service dispatcher
// to answer the client and delete itself. A status command enters execute and is answered in the
// same call by walking the include and exclude trees down the path, one name at a time. The
// listings resolve a folder id to a folder and call the cloud file system with mClosedLock held,
// after checking that the module is up.
const char* const kGetFolderData = "getFolderData";
const char* const kFileStatus = "getFolderOrFileBackupStatus";
const char* const kPortalFailed = "Failed to get folder data from portal";
// As a folderId this selects the backup folder. Other ids are looked up among the sync engine's
// synced folders.
constexpr long long kBackupFolderId = -1;

bool absent(const DataSet& value) { return value == DataSet::NullDataSet; }

DataSet overlayIcon(int ordinal) { return DataSet(enumString("FileOverlayIcon", ordinal).c_str()); }

// The matcher takes lists of nodes, so a cursor that has run off its tree becomes an empty list
// and not a list holding a null node.
NodeMatch nodesOf(const DataSet& cursor) { return absent(cursor) ? NodeMatch() : NodeMatch{cursor}; }

// A node with filter rules is not settled by its name alone: the file's own record has to be
// judged by the rules as well.
bool hasRules(const DataSet& node) {
    DataSet rules = node.getAttributeNoThrow("filterRules");
    return !absent(rules);
}

}  // namespace

// ------------------------------------------------------------ getFolderData

SyncModule::Request::Request(DB*, SyncModule* module, CmdResponseIface* channel, bool isCloudFolder)
    : mCloudFolder(isCloudFolder), mModule(module), mChannel(channel) {
    // May throw. The destructor does not run for an object whose constructor failed, so the
    // channel is left unanswered here and the exception goes to the caller of executeOngoing.
    send();
}

// A run still queued with the dispatcher is cancelled first, as it would call into a deleted
// object. A channel that is still set means no answer was given, so the client gets an empty
// completion. After operator() the channel is null and nothing is sent twice.
SyncModule::Request::~Request() {
    ServiceDispatcher::instance()->cancelDeferred(this);
    CmdResponseIface* channel = mChannel;
    mChannel = nullptr;
    if (channel) channel->cmdComplete(DataSet::NullDataSet);
}

// Posts the command to the portal and names this object as the receiver, so the outcome comes back
// through rcvResponse or abortResponse. A missing connector, a link that is not connected and a
// refused request all throw.
void SyncModule::Request::send() {
    ManagementModule* mgmt = mModule->getManagementModule();
    KOLPConnector* connector = mgmt ? mgmt->getConnector() : nullptr;
    if (!connector || connector->getState() != eKolpConnected) throw Exception("Not connected to portal");
    DataSet param(DataSet::OBJ);
    if (mCloudFolder) param.setAttribute("cloudsync", DataSet("true"));
    const DataSet command = NASSession::generateCmdDS(kGetFolderData, param, 1);
    const DataSet device = mModule->readOrNull("/config/services/deviceName");
    // A device named nas1 gives /devices/nas1. Without a device name the path stays /devices/.
    const std::string path = std::string("/devices/") + (absent(device) ? "" : device.value(""));
    if (!connector->sendKolpRequest(AAPI_POST, path, DataSet::toXML(command), this))
        throw Exception("Not connected to portal");
}

// Only stores the outcome; the client is answered later, in operator(). An empty body with an OK
// status is a success with a null result. A body that cannot be parsed ends in the catch and
// becomes an error whatever the status was.
void SyncModule::Request::rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string& body) {
    try {
        const DataSet parsed = body.empty() ? DataSet::NullDataSet : DataSet::fromXML(body);
        if (response.mStatus == AAPI_RC_OK) {
            mErrorCode = 0;
            mResult = parsed;
        } else {
            mErrorCode = 1;
            mErrorText = "Fail to get folder data from portal";
            // The portal's own msg replaces the general text, but only when the body parsed to an
            // object that has one.
            const DataSet msg = !absent(parsed) && parsed.isType(DataSet::OBJ) ? parsed.getAttributeNoThrow("msg")
                                                                              : DataSet::NullDataSet;
            if (!absent(msg)) mErrorText = msg.value("");
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementModule Request - rcvResponse exception %s\n", e.getFullText().c_str());
        mErrorCode = 1;
        mErrorText = kPortalFailed;
    }
    // Placed after the try block so that success, a portal error and a parse failure all queue the
    // answer.
    ServiceDispatcher::instance()->execLater(this);
}

// The request may be null. Its text is built inside the try, so an Exception thrown there cannot
// keep the error from being stored and the answer from being queued.
void SyncModule::Request::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(DLOG_ERROR, "ManagementModule Request - ABORTED %s\n",
                 request ? request->toString().c_str() : "");
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "AttachAAPICback - abortResponse exception %s\n", e.getFullText().c_str());
    }
    mErrorCode = 1;
    mErrorText = kPortalFailed;
    ServiceDispatcher::instance()->execLater(this);
}

// Gives the one answer. The member is cleared before the channel is used, so the destructor run by
// the delete below finds nothing left to complete.
void SyncModule::Request::operator()() {
    CmdResponseIface* channel = mChannel;
    mChannel = nullptr;
    if (!channel) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "getFolderData: the client is gone, the answer is dropped\n");
    } else if (mErrorCode != 0) {
        channel->cmdError(mErrorCode, mErrorText);
    } else {
        channel->cmdComplete(mResult);
    }
    // Ends the object's life, so nothing may touch a member after this and no one else may delete
    // the request once it has been queued.
    delete this;
}

// Returns null when the default figures have already gone out through the channel, otherwise the
// Request that will answer later and delete itself.
OngoingCommandIface* SyncModule::executeOngoing(const std::string& className, const std::string& command,
                                                const std::string& path, DataSet* params, CmdResponseIface* channel,
                                                NASSession* session) {
    // The file status answers at once, through execute.
    if (command == kFileStatus)
        return CommandListener::executeOngoing(className, command, path, params, channel, session);
    if (command != kGetFolderData) throw Exception("Internal Error - ManagementModule got unexpected command " + command);
    const DataSet flag = params && !absent(*params) ? params->getAttributeNoThrow("isCloudFolder") : DataSet::NullDataSet;
    // The flag is required: without it there is no telling which of the two kinds of figures is
    // wanted.
    if (absent(flag)) throw Exception("Get folder data should get isCloudFolder parama");
    const bool cloud = flag.boolValue();
    if (cloud) {
        // The portal is asked for cloud figures only with a sync engine in mode 1, the link up and
        // the sync service enabled. If one of these fails, the client gets zeros and no error.
        if (!mCloudSync || mCloudSync->getModeFromDbXML() != 1 || !portalLinkUp() || !mManagementModule ||
            !mManagementModule->isSyncServiceEnabled()) {
            defaultFolderData(true, channel);
            return nullptr;
        }
    } else if (mBackupConfStatus != kConfOK && isPortalVersionBefore("4.1.15", mPortalVersion)) {
        // Both conditions must hold for the local figures. With the status at kConfOK the portal
        // is asked whatever its version.
        defaultFolderData(false, channel);
        return nullptr;
    }
    return new Request(mDB, this, channel, cloud);
}

// Completes the channel itself, so the caller must not answer again. Cloud figures are plain
// zeros; backup figures come from the quota data and the stored history.
void SyncModule::defaultFolderData(bool cloud, CmdResponseIface* channel) {
    DataSet data(DataSet::OBJ, "FolderData");
    if (cloud) {
        data.setAttribute("totalFiles", DataSet(0));
        data.setAttribute("totalSize", DataSet(0));
    } else {
        data.setAttribute("portalQuotaData", getPortalQuotaData());
        // Taken only after the quota data has been fetched, so that call does not run under the
        // history lock.
        std::lock_guard<std::mutex> lock(mBackupHistoryMutex);
        for (const char* figure : {"totalFiles", "totalSize"}) {
            const DataSet value = absent(mBackupHistory) ? mBackupHistory : mBackupHistory.getAttributeNoThrow(figure);
            // A figure the history lacks is left out of the answer, not sent as zero.
            if (!absent(value)) data.setAttribute(figure, value);
        }
    }
    channel->cmdComplete(data);
}

// ------------------------------------------------ getFolderOrFileBackupStatus

DataSet SyncModule::execute(const std::string&, const std::string& command, const std::string&, DataSet* params,
                            NASSession* session) {
    // The folder data command needs a channel to answer through, which this synchronous entry does
    // not have.
    if (command != kFileStatus) throw Exception("Bug: this method is asynchronous");
    return getFolderOrFileStatus(params, session);
}

// Finds the overlay icon for one path. The answer starts with icon 0, and each early return leaves
// it so; the walk below can only raise it to 1 or 2 or add the template marks.
DataSet SyncModule::getFolderOrFileStatus(DataSet* params, NASSession* session) {
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("FileOverlayIcon", overlayIcon(0));
    const DataSet pathValue = params && !absent(*params) ? params->getAttributeNoThrow("path") : DataSet::NullDataSet;
    const bool serviceUp =
        portalLinkUp() && mInitialized && mManagementModule && mManagementModule->isBackupServiceEnabled();
    if (!serviceUp && absent(pathValue)) return answer;
    // One tree is enough to go on, since the matcher accepts an empty list for the other.
    if (absent(mIncludeTree) && absent(mExcludeTree)) return answer;
    // Without a path there is nothing to match.
    if (absent(pathValue)) return answer;
    const std::string path = pathValue.value("");
    // The filter rules make the daemon look the path up: only for a client
    // whose user may do so itself.
    if (!SessionFileAccess(session).mayStat(path)) return answer;

    std::vector<std::string> names;
    StringUtils::tokenize(StringUtils::TranslateToCygpath(path, ""), names, "/");
    const bool isDirectory = params->getBoolValueIfExist("isDirectory", false);
    DataSet record(DataSet::OBJ, "File");
    // The record describes the full path, not the level being visited, so rules found on a parent
    // folder are applied to the requested file itself.
    createDataSetFile(path, record, isDirectory);

    // The first name picks the top node in each tree and the loop starts at the second. A path of
    // a single name therefore never enters the loop.
    DataSet include = names.empty() ? DataSet::NullDataSet : getChildIfExists(mIncludeTree, names[0]);
    DataSet exclude = names.empty() ? DataSet::NullDataSet : getChildIfExists(mExcludeTree, names[0]);
    BackupSetMatchResult match;
    bool addedByTemplate = false, addedByRule = false, excludedByRule = false;
    for (size_t i = 1; i < names.size(); ++i) {
        // The cursors stand at the parent, names[i - 1], and names[i] is matched below them. The
        // result stays in match after the loop, so the last level visited decides the icon.
        BackupSetsMatcher::isInBackupSets(names[i], names[i - 1], nodesOf(include), nodesOf(exclude), false, &match);
        // Nothing here or further down is selected, so going deeper could not change the answer.
        if (!match.shouldBackup && !match.needToCheckChildren && !match.shouldCheckFiles) break;
        if (match.shouldBackup)
            for (DataSet& node : match.includeMatch)
                prepareOutputForOverlayIcons(node, names[i], isDirectory, match, addedByTemplate);
        // Rules are consulted only if several nodes matched or the single one has rules. One plain
        // node is already settled by the match above.
        if (!match.includeMatch.empty() && (match.includeMatch.size() > 1 || hasRules(match.includeMatch.front())))
            addedByRule = BackupSetsMatcher::isFileInBackupSet(names[i], names[i - 1], record, match.includeMatch, true);
        if (!match.excludeMatch.empty() && (match.excludeMatch.size() > 1 || hasRules(match.excludeMatch.front())))
            excludedByRule =
                BackupSetsMatcher::isFileInBackupSet(names[i], names[i - 1], record, match.excludeMatch, true);
        // The first level at which a rule decides ends the walk; deeper nodes do not override it.
        if (addedByRule || excludedByRule) break;
        include = getChildIfExists(include, names[i]);
        exclude = getChildIfExists(exclude, names[i]);
        // The walk goes on while either tree still has a node for this path.
        if (absent(include) && absent(exclude)) break;
    }

    // Exclusion is tested first, so a path that rules both add and exclude at the same level keeps
    // icon 0.
    if (excludedByRule) {
        answer.setAttribute("ExcludedByTemplate", DataSet(true));
    } else if (addedByRule) {
        answer.setAttribute("FileOverlayIcon", overlayIcon(1));
        answer.setAttribute("AddedByTemplate", DataSet(true));
    } else if (match.shouldBackup || (match.needToCheckChildren && isDirectory)) {
        // Icon 1 is for a path that is backed up itself, icon 2 for a folder of which only
        // something below may be. A file with just needToCheckChildren set does not get here and
        // keeps icon 0.
        answer.setAttribute("FileOverlayIcon", overlayIcon(match.shouldBackup ? 1 : 2));
        if (addedByTemplate) answer.setAttribute("AddedByTemplate", DataSet(true));
    }
    return answer;
}

// Fills the record that the filter rules judge. The file /share/docs/a.tar.gz gives FileName
// a.tar.gz, PathName /share/docs/ and FileType gz. A folder puts its whole path in PathName and
// leaves the other two empty.
void SyncModule::createDataSetFile(const std::string& path, DataSet& file, bool isDirectory) {
    const size_t slash = path.rfind('/');
    // A path without a slash, or a bare "/", leaves the record without attributes.
    if (slash == std::string::npos || path.size() < 2) return;
    if (isDirectory) {
        file.setAttribute("FileName", DataSet(""));
        file.setAttribute("PathName", DataSet(path.c_str()));
        file.setAttribute("FileType", DataSet(""));
    } else {
        const std::string name = path.substr(slash + 1);
        const size_t dot = name.rfind('.');
        file.setAttribute("FileName", DataSet(name.c_str()));
        file.setAttribute("PathName", DataSet(path.substr(0, slash + 1).c_str()));
        file.setAttribute("FileType", DataSet(dot == std::string::npos ? "" : name.substr(dot + 1).c_str()));
    }
    file.setAttribute("QueryThefilesystem", DataSet(true));
}

// Names in the tree are patterns, so one child can stand for many names; the first that matches in
// list order wins. A null tree or a node without children gives null, which lets the caller step
// down without checks.
DataSet SyncModule::getChildIfExists(DataSet& tree, const std::string& name) {
    if (absent(tree)) return DataSet::NullDataSet;
    const DataSet children = tree.getAttributeNoThrow("children");
    if (absent(children)) return DataSet::NullDataSet;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        const DataSet pattern = (*it).getAttributeNoThrow("name");
        if (!absent(pattern) && StringUtils::pattern_match(name, pattern.value(""), false)) return *it;
    }
    return DataSet::NullDataSet;
}

// Corrects the match for nodes that come from a template; others are left alone. A template
// selects files, so a folder under it is shown as one to look into (icon 2) and not as backed up
// itself.
void SyncModule::prepareOutputForOverlayIcons(DataSet& node, const std::string& name, bool isDirectory,
                                              BackupSetMatchResult& match, bool& addedByTemplate) {
    if (!node.getBoolValueIfExist("isTemplate", false)) return;
    if (isDirectory) {
        match.shouldBackup = false;
        const DataSet nodeName = node.getAttributeNoThrow("name");
        // A literal comparison, unlike the pattern match that found the node: the folder the
        // template is set on counts even if the node has rules.
        if (!absent(nodeName) && name == nodeName.value("")) {
            match.needToCheckChildren = true;
            addedByTemplate = true;
            return;
        }
        if (!hasRules(node)) {
            match.needToCheckChildren = true;
            addedByTemplate = true;
        }
        return;
    }
    // Without rules the name match is enough and the file keeps shouldBackup. With rules it is
    // withdrawn, and the rule check in the caller decides.
    if (!hasRules(node))
        addedByTemplate = true;
    else
        match.shouldBackup = false;
}

// ---------------------------------------------------------------- Listings

void SyncModule::listCloudFoldersIds(std::vector<long long>* ids) {
    // Ids are appended to what the caller's vector already holds. Without a sync engine it is left
    // untouched.
    if (!mCloudSync) return;
    for (long long id : mCloudSync->getSyncedFolderIds()) ids->push_back(id);
}

CloudFS::FilesIterator* SyncModule::listFiles(const std::string& snapshotId, const std::string& path) {
    return listFiles(kBackupFolderId, snapshotId, path);
}

// The folder and its transfer client: the backup folder over the management
// link, or a synced folder of the sync engine (over the same link until the
// engine has a transfer client of its own). Null when unknown.
static CloudFolder* resolveFolder(long long folderId, CloudFolder* backupFolder, ModuleSyncEngine* sync) {
    // This may be null too, so callers have to test the result for both kinds of folder.
    if (folderId == kBackupFolderId) return backupFolder;
    CloudFolder* folder = nullptr;
    if (!sync || !sync->findSyncedFolder(folderId, folder)) {
        DlogFunc(DLOG_ERROR, "%s: Failed to find folder %lld\n", "getSyncObjects", folderId);
        return nullptr;
    }
    return folder;
}

// Returns null for an unknown folder and for a failed listing alike; the reason is only in the
// log. The snapshot listings below throw instead.
CloudFS::FilesIterator* SyncModule::listFiles(long long folderId, const std::string& snapshotId,
                                              const std::string& path) {
    try {
        CloudFolder* folder = resolveFolder(folderId, mBackupFolder.get(), mCloudSync.get());
        if (!folder) return nullptr;
        // Held over both the check and the listing, so no other holder of the lock can get in
        // between them.
        std::lock_guard<std::recursive_mutex> lock(mClosedLock);
        checkModuleUp(folderId != kBackupFolderId);
        return mCloudFS->GZipList(folder, path, snapshotId, false);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to list the cloud folder contents: %s\n", e.getFullText().c_str());
        return nullptr;
    }
}

void SyncModule::listSnapshots(std::vector<std::string>& ids) { listSnapshots(kBackupFolderId, ids); }

void SyncModule::listSnapshots(long long folderId, std::vector<std::string>& ids) {
    std::lock_guard<std::recursive_mutex> lock(mClosedLock);
    // Stands outside the try, so a module that is down is reported with its own text and not as a
    // failed fetch.
    checkModuleUp(folderId != kBackupFolderId);
    CloudFolder* folder = resolveFolder(folderId, mBackupFolder.get(), mCloudSync.get());
    // An unknown folder leaves ids as it was and does not throw, so the caller cannot tell it from
    // a folder without snapshots.
    if (!folder) return;
    try {
        mCloudFS->GetListSnapshots(folder, ids);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to fetch the list of snapshots: %s\n", e.getFullText().c_str());
        throw Exception("Failed to fetch the list of snapshots", e);
    }
}

void SyncModule::listSnapshots(std::map<long long, std::string>& byNumber) {
    std::lock_guard<std::recursive_mutex> lock(mClosedLock);
    checkModuleUp(false);
    if (!mBackupFolder) return;
    try {
        mCloudFS->GetListSnapshots(mBackupFolder.get(), byNumber);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to fetch the list of snapshots: %s\n", e.getFullText().c_str());
        throw Exception("Failed to fetch the list of snapshots", e);
    }
}

// An empty string means the snapshot could not be found out. The failure is traced only when
// backup debugging is on.
std::string SyncModule::getCurrentSnapshot() {
    try {
        std::lock_guard<std::recursive_mutex> lock(mClosedLock);
        checkModuleUp(false);
        return mCloudFS->GetCurrentSnapshot(mBackupFolder.get());
    } catch (const Exception& e) {
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Failed to get current snapshot: %s\n", e.getFullText().c_str());
        return "";
    }
}
