// The synced folders as clients see them, one folder's entry, the revert of
// read-only folders to the portal's state and the parameters the user
// interfaces read.
#include "common/Dlog.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

namespace {

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A node that is absent reads as empty text, so callers need only one test, for emptiness, and
// cannot tell a missing value from a blank one.
std::string textAt(DB* db, const char* path) {
    DataSet value = db->get(path, nullptr, false, false);
    return isPresent(value) ? value.value("") : "";
}

}  // namespace

// Builds two nested objects: the inner one carries the folder's configuration, the outer one wraps
// it with history, states and sharing. The folder is dereferenced without a check, so callers must
// pass one that exists and keep it alive for the call. The reader serves only the sync status.
DataSet CloudSync::createSyncedFolderEntry(FolderData* folder, SyncCacheReader* reader) {
    DataSet entry(DataSet::OBJ, "CloudSyncFolderEntry");
    entry.setAttribute("name", DataSet(folder->getName().c_str()));
    entry.setAttribute("id", DataSet(folder->getFolderId()));
    entry.setAttribute("isEnabled", DataSet(true));
    entry.setAttribute("localFolder", DataSet(folder->getLocalPath().c_str()));
    // Empty texts are left out, so a client meets a missing attribute here, not an empty string.
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"owner", folder->getOwner()}, {"scope", folder->getScope()},
          {"scopeName", folder->getScopeName()}})
        if (!value.empty()) entry.setAttribute(name, DataSet(value.c_str()));
    if (!folder->folderUrl.empty()) entry.setAttribute("cumuloPortalRedirect", DataSet(folder->folderUrl.c_str()));
    entry.setAttribute("fromTemplate", DataSet(folder->isFromTemplate()));
    entry.setAttribute("isDefaultPath", DataSet(folder->getIsDefaultPath()));
    // Unlike the optional texts above, this list is set even when it has no paths, so clients can
    // rely on finding it.
    DataSet excluded(DataSet::LIST);
    for (const std::string& path : folder->getExcludeFoldersList()) excluded.add(DataSet(path.c_str()));
    entry.setAttribute("excludeFolders", excluded);

    DataSet item(DataSet::OBJ, "SyncedFolderEntry");
    item.setAttribute("folderEntry", entry);
    item.setAttribute("syncHistory", folder->getBackupHistory());
    // Two separate states go out, both as enum names and not numbers: this one is worked out with
    // the cache reader, while folderStatus below comes from the folder's own status object.
    item.setAttribute("syncStatus", DataSet(enumString("SyncStatusID", getFolderSyncStatus(folder, reader)).c_str()));
    item.setAttribute("folderStatus",
                      DataSet(enumString("SyncFolderStatusID", folder->getStatus().getStatus()).c_str()));
    if (isPresent(folder->sharedWith)) item.setAttribute("sharedWith", folder->sharedWith);
    item.setAttribute("collaborationAllowed", DataSet(folder->collaborationAllowed));
    return item;
}

// With no folders the result is an empty list, not a null data set.
DataSet CloudSync::getSyncedFoldersList(SyncCacheReader* reader) {
    DataSet list(DataSet::LIST);
    // A copy of the map: the cache is read for each folder, never under the
    // folder lock.
    for (const auto& entry : getFolderDataMap()) list.add(createSyncedFolderEntry(entry.second.get(), reader));
    return list;
}

// For callers that hold no reader: the object's own cacheReader is used, and the updated-folders
// request is called before the list is built.
DataSet CloudSync::getSyncedFoldersListWrapper() {
    updatedFoldersRequest->getUpdatedFoldersList();
    return getSyncedFoldersList(cacheReader.get());
}

// An unknown id gives the null data set, which callers must test for. The local shared pointer
// keeps the folder alive while its entry is built from the raw pointer.
DataSet CloudSync::getSyncedFolder(long long folderId, SyncCacheReader* reader) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, "getSyncedFolder: Failed to find data of folder %lld\n", folderId);
        return DataSet::NullDataSet;
    }
    return createSyncedFolderEntry(folder.get(), reader);
}

// The command "revertFromCloud" works on the one folder named by the "folder" member of params;
// any other command goes through all folders. A null params, or one without that member, reverts
// nothing under "revertFromCloud", and an unknown id ends the call before any restart.
void CloudSync::revertReadOnlyFolders(const std::string& command, DataSet* params, SyncCacheReader* reader) {
    bool reverted = false;
    if (command == "revertFromCloud") {
        DataSet id = params && isPresent(*params) ? DataSet::memberOrNull(*params, "folder") : DataSet::NullDataSet;
        if (isPresent(id)) {
            const long long folderId = id.intValue(0LL);
            std::shared_ptr<FolderData> folder = getFolderData(folderId);
            if (!folder) {
                DlogFunc(DLOG_ERROR, "Failed to get requested folder %lld for re-sync\n", folderId);
                return;
            }
            reverted = folder->revertReadOnlyFolders(reader);
        }
    } else {
        // The revert call is itself the condition, so each folder is asked even after an earlier
        // one has answered true; putting the flag first in a short-circuit test would skip the
        // rest.
        for (const auto& entry : getFolderDataMap())
            if (entry.second->revertReadOnlyFolders(reader)) reverted = true;
    }
    // One stop and start covers all the reverted folders, and the stop must come first. When
    // nothing was reverted, the running sync is left alone.
    if (reverted) {
        termSync("Term sync in re-sync", false);
        startCloudSync();
    }
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Re-sync read only folders completed\n");
}

// The values start out empty or false and are filled in only as far as the connection and services
// allow, so a client gets an answer even when disconnected.
DataSet CloudSync::GetBackupServerParmas() {
    std::string cumulo;
    std::string cloudServer;
    std::string serverVersion;
    bool supportProjects = false;
    bool cloudSyncEnabled = false;
    // Evaluated afresh at each call, since it reads the members through this. The module pointer
    // is tested before it is used.
    auto syncServiceUp = [this] {
        return sessionConnected && managementModule && managementModule->isSyncServiceEnabled();
    };
    try {
        if (getModeFromDbXML() == 1 && syncServiceUp()) {
            cumulo = textAt(db, "/config/cloudsync/path");
            cloudServer = textAt(db, "/config/agent/serverLogin/srvname");
            serverVersion = textAt(db, "/status/services/portalVersion");
            // The service is asked again after the reads. If it went down meanwhile, the texts
            // already read stay in the answer, but both flags remain false.
            if (syncServiceUp()) {
                DataSet projects = db->get("/status/services/supportProjects", nullptr, false, false);
                supportProjects = isPresent(projects) && projects.boolValue();
                cloudSyncEnabled = true;
            }
        }
    } catch (const std::exception& e) {
        // Texts read before the exception are kept: a throw while reading the portal version
        // leaves cumulo and cloudServer filled, serverVersion empty and both flags false.
        DlogFunc(DLOG_ERROR, "getCloudSyncParams: %s\n", e.what());
        supportProjects = false;
        cloudSyncEnabled = false;
    }
    bool supportBackups = false;
    // A try block of its own, so that a failure in the sync part above does not cost the backup
    // flag, nor the other way round.
    try {
        supportBackups = sessionConnected && managementModule && managementModule->isBackupServiceEnabled();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "getCloudSyncParams: %s\n", e.what());
    }
    DataSet answer(DataSet::OBJ);
    // These four are constant empty texts, whatever the configuration holds.
    answer.setAttribute("devName", DataSet(""));
    answer.setAttribute("devAddr", DataSet(""));
    answer.setAttribute("backupShare", DataSet(""));
    answer.setAttribute("subdir", DataSet(""));
    answer.setAttribute("cumulo", DataSet(cumulo.c_str()));
    answer.setAttribute("cloudServer", DataSet(cloudServer.c_str()));
    // The only attribute that may be missing from the answer; the others are set unconditionally.
    if (!serverVersion.empty()) answer.setAttribute("serverVer", DataSet(serverVersion.c_str()));
    answer.setAttribute("supportProjects", DataSet(supportProjects));
    answer.setAttribute("supportBackups", DataSet(supportBackups));
    answer.setAttribute("managePersonalFoldersAllowed", DataSet(managePersonalFoldersAllowed.load()));
    answer.setAttribute("manageProjectsAllowed", DataSet(manageProjectsAllowed.load()));
    answer.setAttribute("cloudSyncEnabled", DataSet(cloudSyncEnabled));
    answer.setAttribute("invitationsAllowed", DataSet(invitationsAllowed));
    answer.setAttribute("invitationPublicLinkAllowed", DataSet(invitationPublicLinkAllowed));
    return answer;
}
