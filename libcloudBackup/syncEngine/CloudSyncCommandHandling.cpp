// The entry of the "CloudSyncSettings" commands: each name routed to its
// handler, answered once, at once or later by the object returned.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"
#include "libcloudBackup/syncEngine/CloudSyncCommands.h"
#include "libmodules/SessionFileAccess.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace {

// Both texts go to the client through cmdError with code 1, from startSyncingFolder and from
// addToCloudSyncChecks, so the wording is what the person gets as the reason.
const char NO_SYNC_ROOT[] =
    "There is no Cumulo folder on this computer to sync into (/config/cloudsync/path is not set)";
const char SYNC_OFF[] = "Cloud sync is switched off on this computer: switch it on first";

// Absence is told by comparison with the shared NullDataSet, so a member that exists but holds an
// empty string still counts as present.
bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A null pointer, a null data set and a missing member all give "", the same as a member that is
// really empty. Where that difference matters, as with "name" in addToCloudSyncChecks, hasParam
// has to be asked first.
std::string textParam(DataSet* params, const char* name) {
    if (!params || !isPresent(*params)) return "";
    DataSet value = DataSet::memberOrNull(*params, name);
    return isPresent(value) ? value.value("") : "";
}

bool hasParam(DataSet* params, const char* name) {
    return params && isPresent(*params) && isPresent(DataSet::memberOrNull(*params, name));
}

// Reached before any handler has run, so nothing has been sent on the response when this throws.
[[noreturn]] void unexpected(const std::string& command) {
    throw Exception("Internal Error - CloudSync got unexpected command " + command);
}

}  // namespace

// Only three commands have an answer without a channel; their answers are
// the ones executeOngoing gives. The session is the client's: its user
// limits what a read may show.
DataSet CloudSync::execute(const std::string&, const std::string& command, const std::string&, DataSet* params,
                           NASSession* session) {
    // A path the session may not read is answered with both arguments null, so neither the path
    // nor the cache reader reaches GetFileSynced. An empty path skips the access check and goes on
    // with the params as they came.
    if (command == "getFileSynced") {
        const std::string path = textParam(params, "path");
        if (!path.empty() && !sessionMayAccess(session, path, false)) return GetFileSynced(nullptr, nullptr);
        return GetFileSynced(params, cacheReader.get());
    }
    if (command == "getCloudSyncParams") return GetBackupServerParmas();
    if (command == "getSyncedFoldersList") return getSyncedFoldersListWrapper();
    // The null data set stands for "not answered here"; it is not an error, and such a command has
    // to come through executeOngoing.
    return DataSet::NullDataSet;
}

// The table of handlers is built anew on each call and one entry is run before the call returns.
// Handlers capture params, response and the helper lambdas by reference, so none of them may be
// stored or run later. A null return means there is no object for the caller to keep.
OngoingCommandIface* CloudSync::executeOngoing(const std::string& className, const std::string& command,
                                               const std::string& path, DataSet* params, CmdResponseIface* response,
                                               NASSession* session) {
    using Handler = std::function<OngoingCommandIface*()>;
    // Sends the answer and returns null in one expression, so a handler that ends with it cannot
    // also hand back an ongoing command for the same response.
    auto complete = [response](DataSet answer) -> OngoingCommandIface* {
        response->cmdComplete(answer);
        return nullptr;
    };
    // For commands that have nothing to report: the client still needs its one reply, and gets the
    // null data set once the work has returned.
    auto empty = [response]() -> OngoingCommandIface* {
        response->cmdComplete(DataSet::NullDataSet);
        return nullptr;
    };
    // The helpers that receive this list work on a clone, so whatever they alter stays out of the
    // list getCloudSyncFoldersList gave. A null list is passed back uncloned, which keeps the
    // isPresent test valid for the callers.
    auto foldersCopy = [this]() {
        DataSet list = getCloudSyncFoldersList();
        return isPresent(list) ? list.clone() : list;
    };
    const std::unordered_map<std::string, Handler> handlers = {
        {"getFileSynced", [&] { return complete(execute(className, command, path, params, session)); }},
        {"getCloudSyncParams", [&] { return complete(execute(className, command, path, params, session)); }},
        {"getFileSyncedList",
         [&]() -> OngoingCommandIface* {
             const std::string requestPath = textParam(params, "path");
             RequestGetFileSyncedList* request = nullptr;
             if (!requestPath.empty() && sessionMayAccess(session, requestPath, false))
                 request = RequestGetFileSyncedList::BuildRequest(response, this, requestPath, requestPath, {});
             // An empty path, a path the session may not read and a request that could not be
             // built all end in the same empty list, so the client cannot tell a refusal from a
             // folder without entries.
             if (!request) return complete(DataSet(DataSet::LIST));
             return request->startRequest();
         }},
        {"getFoldersList", [&] { return startFoldersListRequest(response, false); }},
        {"getNotSyncedFoldersList", [&] { return startFoldersListRequest(response, false); }},
        {"getTemplateFoldersList", [&] { return startFoldersListRequest(response, true); }},
        {"setFoldersList",
         [&] {
             setFoldersList(params);
             return empty();
         }},
        {"isInCloudSync",
         [&] {
             DataSet answer(DataSet::OBJ);
             // Set to false before anything is looked up, so the early return for a missing list
             // or path is already a complete "not in sync" answer.
             answer.setAttribute("isEnabled", DataSet(false));
             DataSet list = foldersCopy();
             if (!isPresent(list) || !hasParam(params, "path")) return complete(answer);
             std::string physical = textParam(params, "path");
             syncModule->getPhysicalPathToShare(physical, physical);
             std::vector<std::string> parts;
             StringUtils::tokenize(physical, parts, "/");
             unsigned level = 0;
             isInCloudSync(list, level, parts, answer);
             return complete(answer);
         }},
        {"addToCloudSync", [&] { return addToCloudSyncChecks(params, response, session, false); }},
        {"addSpecialFolderToCloudSync", [&] { return addToCloudSyncChecks(params, response, session, true); }},
        {"showKnowledge",
         [&] { return complete(getSyncKnowledgeFromDB(cacheReader.get(), getReadableFolders(session))); }},
        {"startSyncingFolder",
         [&]() -> OngoingCommandIface* {
             // Without a root the folder's place would be "/" + its name.
             const DataSet root = readConfig("/config/cloudsync/path");
             if (!isPresent(root) || std::string(root.value("")).empty()) {
                 // The mode is looked at only once the root is known to be empty: mode 1 with no
                 // root gives NO_SYNC_ROOT, any other mode gives SYNC_OFF. With a root set, the
                 // mode is not checked here at all.
                 response->cmdError(1, getModeFromDbXML() == 1 ? NO_SYNC_ROOT : SYNC_OFF);
                 return nullptr;
             }
             return complete(startSyncingFolderHandler(params));
         }},
        {"makeNewLocalFolder",
         [&]() -> OngoingCommandIface* {
             makeNewLocalFolder(response, textParam(params, "path"), session);
             return nullptr;
         }},
        {"removeFolderFromCloud",
         [&] {
             DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
             const long long id = isPresent(idValue) ? idValue.intValue(0LL) : 0;
             // A folder the engine still holds is not removed: the reply is just the current
             // folder list. Only an id that getFolderData does not find goes on to the removal
             // request.
             if (getFolderData(id)) return complete(getCloudSyncFoldersList());
             return startRemoveFolderRequest(response, id);
         }},
        {"getCumuloUrl", [&] { return complete(getCumuloUrl(textParam(params, "path"), false, false)); }},
        {"getCumuloInviteUrl", [&] { return complete(getCumuloUrl(textParam(params, "path"), true, false)); }},
        {"getCumuloCollaborationUrl", [&] { return complete(getCumuloUrl(textParam(params, "path"), false, true)); }},
        {"excludeFolder", [&] { return complete(excludeFolder(foldersCopy(), textParam(params, "path"))); }},
        {"includeFolder",
         [&]() -> OngoingCommandIface* {
             DataSet answer = includeFolder(response, foldersCopy(), textParam(params, "path"));
             // A null result is a signal and not an answer: the reply is then left to
             // includeFolder, which was given the response. Completing here as well would risk a
             // second answer.
             if (isPresent(answer)) response->cmdComplete(answer);
             return nullptr;
         }},
        {"copyLink",
         [&]() -> OngoingCommandIface* {
             const std::string target = textParam(params, "path");
             std::shared_ptr<FolderData> folder = getFolderData(target);
             if (!folder) {
                 DlogFunc(DLOG_ERROR, "Error getting folder data\n");
                 response->cmdError(1, "Error creating link");
                 return nullptr;
             }
             // What follows the folder's real path is the part inside the folder: with
             // "/sync/Docs" (10 characters) and "/sync/Docs/a/b.txt" the rest is "/a/b.txt". The
             // smaller size is taken because substr throws when the start lies beyond the end of
             // the string.
             const size_t cut = std::min(target.size(), folder->getRealPath().size());
             // Both options may be missing; they are then passed on as the null data set, not
             // replaced by a default here.
             DataSet mode = params ? DataSet::memberOrNull(*params, "mode") : DataSet::NullDataSet;
             DataSet expiresOn = params ? DataSet::memberOrNull(*params, "expiresOn") : DataSet::NullDataSet;
             return startCopyLinkRequest(response, folder->getFolderId(), changePathToSharePath(target.substr(cut)),
                                         mode, expiresOn, folder->portalFolderPath);
         }},
        {"getCopyLinkDefaults",
         [&] {
             const std::string target = textParam(params, "path");
             return complete(
                 getCopyLinkDefaults(target, FSUtils::getFileType(target.c_str()) == FSUtils::DIR_TYPE));
         }},
        {"getSyncFailedFiles", [&] { return complete(getSyncFailedFiles(session)); }},
        {"fixNotSyncedFiles",
         [&] {
             fixNotSyncedFiles();
             return empty();
         }},
        {"getFilesFromDB", [&] { return getFilesFromDBFor(params, response, session); }},
        {"getCloudSyncStatus",
         [&]() -> OngoingCommandIface* {
             handleRequestGetCloudSyncStatus(response);
             return nullptr;
         }},
        {"getCloudSyncFolderStatus",
         [&]() -> OngoingCommandIface* {
             handleRequestGetCloudSyncFolderStatus(params, response);
             return nullptr;
         }},
        // Without a download side (no sync run) there is nothing to send.
        {"sendExceptionRequest",
         [&] {
             // The test of downloadTask and the call on it share one lock, so a thread that clears
             // the task under runMutex cannot do so between the two.
             std::lock_guard<std::recursive_mutex> lock(*runMutex);
             if (downloadTask) downloadTask->sendExceptionRequest(textParam(params, "type"));
             return empty();
         }},
        {"restartSyncingFolder",
         [&]() -> OngoingCommandIface* {
             // Works like includeFolder: only a present answer is sent from here, a null one
             // leaves the reply to the handler that holds the response.
             DataSet answer = restartSyncingFolderHandler(response, params);
             if (isPresent(answer)) response->cmdComplete(answer);
             return nullptr;
         }},
        {"deleteCloudSyncDB",
         [&] {
             handleResetCloudSync();
             return empty();
         }},
        {"removeConflictFilesFromFolder",
         [&] {
             deleteConflictFilesFromFileSystem(params);
             return empty();
         }},
        {"removeConflictFilesFromAllFolders",
         [&] {
             deleteAllConflictFilesFromFileSystem();
             return empty();
         }},
        // This system never has an evictor.
        {"runEvictor", [&] { return complete(noEvictorAnswer()); }},
        {"forceExecuteEvictor", [&] { return complete(noEvictorAnswer()); }},
        {"traceCounters",
         [&] {
             counters->traceCounters();
             return empty();
         }},
        {"stopCountersTrace",
         [&] {
             counters->stopCountersTrace();
             return empty();
         }},
        {"verifyCounterFromTrace",
         [&] {
             DataSet answer(DataSet::OBJ);
             verifyCountersFromTrace(params, answer);
             return complete(answer);
         }},
        {"markFolderForScan",
         [&] {
             DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
             // Stays true unless the client passes the flag, so overriding it takes an explicit
             // false. A missing folderID is passed on as 0.
             bool ignoreOvl = true;
             if (params && isPresent(*params)) params->getOptionalBoolVal("ignoreOvl", ignoreOvl);
             markFolderToScan(cacheWriter.get(), isPresent(idValue) ? idValue.intValue(0LL) : 0, ignoreOvl);
             return empty();
         }},
        {"getSyncedFoldersList", [&] { return complete(execute(className, command, path, params, session)); }},
        {"getUpdatedFolders", [&] { return complete(getUpdatedFoldersList()); }},
        {"getSyncedFolder",
         [&] {
             DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
             return complete(getSyncedFolder(isPresent(idValue) ? idValue.intValue(0LL) : 0, cacheReader.get()));
         }},
        {"revertFromCloud",
         [&] {
             // Both revert commands call the same function, and the command name passed along is
             // what lets it tell them apart.
             revertReadOnlyFolders(command, params, cacheReader.get());
             return empty();
         }},
        {"revertFromCloudAll",
         [&] {
             revertReadOnlyFolders(command, params, cacheReader.get());
             return empty();
         }},
        {"checkPopulateFolders",
         [&] {
             // The flag is stored before the rescan and the restart, so it is already in the
             // database when the sync starts again. If storing fails, the exception leaves the
             // running sync untouched.
             if (!db->setWithTransaction("/config/cloudsync/checkPopulateFolders", DataSet(true)))
                 throw Exception("Failed to set checkPopulateFolders");
             rescanFilesIfNeeded();
             handleCallTermSync("Restart sync - start checking populate folders", 0);
             return empty();
         }},
    };
    auto found = handlers.find(command);
    if (found == handlers.end()) unexpected(command);
    return found->second();
}

// The "rc" attribute carries the text enumString gives for value 2 of the enum, not the number, so
// clients compare strings.
DataSet CloudSync::noEvictorAnswer() {
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("rc", DataSet(enumString("EvictorCommandResponseRC", 2).c_str()));
    return answer;
}

// The local checks of adding a folder; the portal's part comes with the
// folder-creation request.
OngoingCommandIface* CloudSync::addToCloudSyncChecks(DataSet* params, CmdResponseIface* response,
                                                     NASSession* session, bool special) {
    DataSet stored = getCloudSyncFoldersList();
    if (!isPresent(stored) || !hasParam(params, "path")) {
        response->cmdComplete(DataSet::NullDataSet);
        return nullptr;
    }
    const std::string path = textParam(params, "path");
    // Starts as the given path, but the lookup may leave it empty; that emptiness is kept in
    // "mapped" and refused further down.
    std::string physical = path;
    syncModule->getPhysicalPathToShare(path, physical);
    const bool mapped = !physical.empty();
    std::string fullPath = path;
    std::string volume;
    // A failed lookup is only logged. Since fullPath was preset to the given path, the access
    // check below still has something to judge.
    if (!syncModule->getShareFullPathAndVol(path, fullPath, volume))
        DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", "getShareFullPathAndVol", __FILE__, __LINE__,
                 "addToCloudSync");
    // Access comes before the question whether the path is synced, so a session without it gets
    // code 2 and learns nothing about the folder's state. This check passes true where the reading
    // commands pass false. A running index upgrade is refused with the same code.
    if (!sessionMayAccess(session, fullPath, true) || indexUpgradeRunning) {
        failCumuloCreation(response, 2, path);
        return nullptr;
    }
    // Has a code of its own, 6, so the client can tell an already synced folder from the refusals
    // with code 2.
    if (pathIsSynced(physical, false)) {
        failCumuloCreation(response, 6, path);
        return nullptr;
    }
    if (!mapped) {
        failCumuloCreation(response, 2, path);
        return nullptr;
    }
    const DataSet rootValue = readConfig("/config/cloudsync/path");
    const std::string syncRoot = isPresent(rootValue) ? rootValue.value("") : "";
    // A cloud folder made while sync is off would not sync, yet the person
    // would read success. Without the service the portal says why itself.
    if (managementModule && managementModule->isSyncServiceEnabled()) {
        // Null means that nothing stands in the way. The mode is tested first, so with sync off
        // and no root set the person is told to switch sync on, not to set a folder.
        const char* off = nullptr;
        if (getModeFromDbXML() != 1)
            off = SYNC_OFF;
        else if (syncRoot.empty())
            off = NO_SYNC_ROOT;
        if (off) {
            DlogFunc(DLOG_ERROR, "addToCloudSync: %s not added: %s\n", path.c_str(), off);
            response->cmdError(1, off);
            return nullptr;
        }
    }
    std::vector<std::string> parts;
    StringUtils::tokenize(physical, parts, "/");
    // The cloud folder is named after the last part of the path by default: "/volume/docs" gives
    // "docs". The empty case is split off because back() on an empty vector is undefined.
    std::string cloudName = parts.empty() ? std::string() : parts.back();
    // Presence decides here, not content: a "name" that is given but empty replaces the default
    // with an empty name.
    if (hasParam(params, "name")) cloudName = textParam(params, "name");
    bool merge = false;
    if (hasParam(params, "merge")) merge = DataSet::memberOrNull(*params, "merge").boolValue();
    // A "type" sent with plain addToCloudSync is ignored; only addSpecialFolderToCloudSync passes
    // it on.
    const std::string specialType = special && hasParam(params, "type") ? textParam(params, "type") : "";
    const std::string sharing = getSharingFolderName();
    // The root can still be empty here when the sync service is not enabled, and back() below
    // needs at least one character. The request for shared folders gets only the cloud name; merge
    // and the special type play no part in it.
    if (!sharing.empty() && !syncRoot.empty()) {
        std::string sharedRoot = syncRoot;
        // Avoids a doubled separator: "/data/sync" and "/data/sync/" both lead to "/data/sync/"
        // followed by the sharing folder's name.
        if (sharedRoot.back() != '/') sharedRoot += '/';
        sharedRoot += sharing;
        if (physical.compare(0, sharedRoot.size(), sharedRoot) == 0)
            return startAddSharedWithMeFolderRequest(response, cloudName);
    }
    return startCreateSyncFolderRequest(response, physical, cloudName, merge, specialType);
}

OngoingCommandIface* CloudSync::getFilesFromDBFor(DataSet* params, CmdResponseIface* response, NASSession* session) {
    DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
    if (!SessionFileAccess::seesEverything(session) && isPresent(idValue)) {
        // An id that matches no folder leaves target empty, which ends in the empty list below.
        std::shared_ptr<FolderData> folder = getFolderData(idValue.intValue(0LL));
        std::string target = folder ? folder->getRealPath() : "";
        const std::string sub = textParam(params, "path");
        if (!target.empty() && !sub.empty()) target += "/" + sub;
        // A path gone from the disk is judged by the nearest folder above it
        // that is still there.
        struct stat st;
        // For "/sync/Docs/old/a.txt" with "old" deleted, the loop steps to "/sync/Docs/old" and
        // then to "/sync/Docs", where it stops. It ends at "/" at the latest, because a single
        // character fails the size test. lstat does not follow links, so a link whose target is
        // gone still counts as there.
        while (target.size() > 1 && ::lstat(target.c_str(), &st) != 0) {
            const size_t slash = target.find_last_of('/');
            target = slash == std::string::npos || slash == 0 ? std::string("/") : target.substr(0, slash);
        }
        // A refusal looks the same as a folder without files: an empty list, no error.
        if (target.empty() || !sessionMayAccess(session, target, false)) {
            response->cmdComplete(DataSet(DataSet::LIST));
            return nullptr;
        }
    }
    // The params go on unchanged; the shortened target served the access check only, so entries of
    // deleted paths can still be asked for.
    return handleRequestGetFilesFromDB(params, response);
}
