// The folders list as the configuration stores it: adding and stopping a
// folder, storing the list, a portal list annotated with the local
// settings, a rename after one at the portal, and the knowledge report.
#include "common/AuthZAccess.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "fileSync/ExceptionsTypes.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/syncCache/KnowledgeText.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/IPathConvertor.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace {

const char* const FOLDERS_LIST_PATH = "/config/cloudsync/multiFoldersListTopic/foldersList";
// saveFoldersList compares the failure text with this whole string, so the two must match to the
// letter to yield code 6.
const char* const TEMPLATE_REFUSED = "Error: Folder Configured From Template";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A missing member counts as false.
bool isTrue(const DataSet& entry, const char* name) {
    DataSet value = DataSet::memberOrNull(entry, name);
    return isPresent(value) && value.boolValue(false);
}

DataSet startResult(int rc) {
    DataSet answer(DataSet::OBJ, "StartSyncingFolderResult");
    answer.setAttribute("startSyncingFolderRC", DataSet(enumString("StartSyncingFolderRC", rc).c_str()));
    return answer;
}

// The entry is cloned, so the answer stays valid after the entry has been removed from the list.
DataSet syncedFolderEntry(const DataSet& entry) {
    DataSet answer(DataSet::OBJ, "SyncedFolderEntry");
    answer.setAttribute("folderEntry", entry.clone());
    return answer;
}

// A name the portal gives to one folder level.
bool isSingleName(const std::string& name) {
    // Used before a rename: "Photos" passes, while "", "..", and "a/b" are refused because they
    // would point to some other level than one folder below the root.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Finds the folder a request means. An explicit "folderID" wins over "path", and -1 stands for no
// folder, which is also the answer during an index upgrade.
long long CloudSync::getFolderID(DataSet* params) const {
    if (indexUpgradeRunning || !params) return -1;
    DataSet id = DataSet::memberOrNull(*params, "folderID");
    if (isPresent(id)) return id.intValue(-1LL);
    DataSet path = DataSet::memberOrNull(*params, "path");
    if (!isPresent(path)) return -1;
    long long found = -1;
    // The lookup by path is not a const method, hence the cast.
    return const_cast<CloudSync*>(this)->getFolderID(path.value(""), found) ? found : -1;
}

// Edits a clone of the current list and stores it afterwards, so the list in use is not altered in
// place. If storing is refused, that is logged and the caller still gets the answer.
DataSet CloudSync::stopSyncingFolderHandler(long long id) {
    if (id == -1) return DataSet::NullDataSet;
    DataSet current = getCloudSyncFoldersList();
    DataSet list = isPresent(current) ? current.clone() : DataSet::NullDataSet;
    DataSet answer = stopSyncingFolder(list, id);
    if (isPresent(list) && !db->setWithTransaction(FOLDERS_LIST_PATH, list))
        DlogFunc(DLOG_ERROR, "stopSyncingFolder: the folders list was refused\n");
    return answer;
}

// Changes the caller's list in memory and leaves storing to the caller. The answer is null when
// the list is null or has no entry with this id.
DataSet CloudSync::stopSyncingFolder(DataSet& list, long long id) {
    if (!isPresent(list)) return DataSet::NullDataSet;
    DataSet answer = DataSet::NullDataSet;
    const std::string key = std::to_string(id);
    DataSet entry = list.findByPrimaryKey(key.c_str());
    if (isPresent(entry)) {
        // Taken before the removal below, as the answer needs the entry's content.
        answer = syncedFolderEntry(entry);
        // An entry that came from a template is reported in the answer but remains in the list.
        if (!isTrue(entry, "fromTemplate")) list.removeByPrimaryKey(key.c_str());
    }
    // Ends the first-run state even when the id was not found; getServiceStatus then stops adding
    // up the totals.
    SyncCacheInfo::mFirstRun = false;
    return answer;
}

// The same list serves for the checks and as the target, and it is stored only if the entry was
// accepted. When storing fails, the whole answer is replaced by one that carries just the error
// code.
DataSet CloudSync::startSyncingFolder(DataSet& list, DataSet entry, bool merge, bool overrideExisting) {
    DataSet answer(DataSet::OBJ, "StartSyncingFolderResult");
    if (addFolderToList(list, entry, merge, overrideExisting, answer, list)) {
        const int rc = saveFoldersList(list);
        if (rc != 0) answer = startResult(rc);
    }
    return answer;
}

// Checks a new entry against list and appends it to target, which may be another list. On refusal
// it returns false with the reason in the answer's "startSyncingFolderRC". The old entry is
// removed after the last check, so a refusal leaves both lists as they were.
bool CloudSync::addFolderToList(DataSet& list, DataSet entry, bool merge, bool overrideExisting, DataSet& answer,
                                DataSet& target) {
    // Writes the code and returns false, so each refusal below is a single statement.
    auto refuse = [&answer](int rc) {
        answer.setAttribute("startSyncingFolderRC", DataSet(enumString("StartSyncingFolderRC", rc).c_str()));
        return false;
    };
    if (indexUpgradeRunning) return refuse(2);
    if (!isPresent(list)) return refuse(1);
    // The folder is brought to its share form and written back into the entry, because the
    // comparisons with stored entries below use that form.
    const std::string sharePath = changePathToSharePath(getLocalFolder(entry));
    entry.setAttribute("localFolder", DataSet(sharePath.c_str()));
    std::string fullPath = sharePath;
    std::string volume;
    if (!syncModule->getShareFullPathAndVol(sharePath, fullPath, volume))
        DlogFunc(DLOG_ERROR, "addFolderToList: no share for %s\n", sharePath.c_str());
    const bool writable = AuthZAccess::instance()->checkAccessForCurrentUser(fullPath, true, false);
    DataSet idValue = DataSet::memberOrNull(entry, "id");
    if (!isPresent(idValue)) return refuse(1);
    int foundIndex = -1;
    bool sameLocalFolder = false;
    // With an active path convertor this whole block is skipped: write access, duplicates and
    // directory content are not looked at, and the entry is simply added.
    if (!(pathConvertor && pathConvertor->isActive())) {
        const long long id = idValue.intValue(0LL);
        // Overriding skips this test, since the folder being replaced may itself be what makes the
        // path count as synced.
        const bool synced = !overrideExisting && pathIsSynced(sharePath);
        if (synced || !writable) {
            DlogFunc(DLOG_ERROR, "startSyncingFolder: Folder with folderID=%lld cannot be synchronized\n", id);
            // If both reasons hold, 4 for an already synced path is reported rather than 2.
            return refuse(synced ? 4 : 2);
        }
        int index = 0;
        // Looks for an entry with the same id, which may be replaced when overriding, or for
        // another id on the same local folder, which is refused with 4 even then.
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it, ++index) {
            DataSet element = *it;
            DataSet otherId = DataSet::memberOrNull(element, "id");
            if (isPresent(otherId) && otherId.intValue(0LL) == id) {
                if (!overrideExisting) {
                    DlogFunc(DLOG_ERROR, "startSyncingFolder: Folder with folderID=%lld already exists\n", id);
                    return refuse(4);
                }
                foundIndex = index;
                sameLocalFolder = getLocalFolder(element) == sharePath;
                break;
            }
            if (getLocalFolder(element) == sharePath) {
                DlogFunc(DLOG_ERROR, "startSyncingFolder: Folder with path=%s already exists\n", sharePath.c_str());
                return refuse(4);
            }
        }
        // Applies to a new folder, or to one that moves to another local folder. An override that
        // keeps its local folder skips it, as that directory is expected to hold the folder's own
        // files, and merge says that existing content is acceptable.
        if ((foundIndex < 0 || !sameLocalFolder) && !merge) {
            void* cursor = nullptr;
            std::string first;
            const bool holdsEntries = FSUtils::getFirstFileInDir(fullPath.c_str(), &cursor, first) == 1;
            // Released before the result is acted on, so the refusal below does not leak the
            // cursor.
            FSUtils::deleteDirCursor(cursor);
            if (holdsEntries) {
                // Code 3 also carries the path, so the caller can tell which directory was not
                // empty.
                answer.setAttribute("localFolder", DataSet(sharePath.c_str()));
                return refuse(3);
            }
        }
        // The index is still right here because nothing has changed the list since the loop found
        // it.
        if (foundIndex >= 0) list.remove(foundIndex);
    }
    entry.setAttribute("isEnabled", DataSet(true));
    target.add(entry.clone());
    answer.setAttribute("startSyncingFolderRC", DataSet(enumString("StartSyncingFolderRC", 0).c_str()));
    answer.setAttribute("syncedFolderEntry", syncedFolderEntry(entry));
    return true;
}

// Stores the list in one transaction and returns a StartSyncingFolderRC code: 0 when stored, 6
// when refused because of a template, 2 for other failures.
int CloudSync::saveFoldersList(DataSet& list) {
    try {
        std::unique_ptr<DBTransaction> tx = db->startTransaction("");
        db->set(FOLDERS_LIST_PATH, list, tx.get(), true, false);
        // A failed commit is turned into an exception, so it is translated to a code in the same
        // place as an error thrown by set.
        if (!db->commit(tx.get())) throw Exception(tx->error);
        return 0;
    } catch (const Exception& e) {
        return e.getMessage() == TEMPLATE_REFUSED ? 6 : 2;
    }
}

// Marks the portal's folders with the local settings, taken from the template or from the engine's
// own list. It goes down three levels and handles entries without "children"; an entry that has
// children is passed through to them and gets no mark itself. The portal list is changed in place.
void CloudSync::setPortalFoldersList(DataSet* portalList, bool fromTemplate) {
    DataSet configured =
        fromTemplate ? DataSet::memberOrNull(DataSet::memberOrNull(readConfig(templatePath), "foldersListTopic"), "foldersList") : foldersList;
    if (!isPresent(configured) || !portalList || !isPresent(*portalList)) return;
    for (DataSet::Iterator it = portalList->begin(); !it.atEnd(); ++it) {
        DataSet e = *it;
        DataSet children = DataSet::memberOrNull(e, "children");
        if (!isPresent(children)) {
            setPortalFolderById(e, configured);
            continue;
        }
        for (DataSet::Iterator child = children.begin(); !child.atEnd(); ++child) {
            DataSet c = *child;
            DataSet grandChildren = DataSet::memberOrNull(c, "children");
            if (!isPresent(grandChildren)) {
                setPortalFolderById(c, configured);
                continue;
            }
            for (DataSet::Iterator g = grandChildren.begin(); !g.atEnd(); ++g) {
                DataSet leaf = *g;
                setPortalFolderById(leaf, configured);
            }
        }
    }
}

// Copies the enabled state and the local folder from the configured entry with the same id.
// Returns false when the portal entry has no id or is not configured.
bool CloudSync::setPortalFolderById(DataSet& portalEntry, DataSet& configured) {
    const std::string name = DataSet::memberOrNull(portalEntry, "name").value("");
    DataSet idValue = DataSet::memberOrNull(portalEntry, "id");
    // Written first, so an entry that finds no match below still carries the field, as disabled.
    portalEntry.setAttribute("isEnabled", DataSet(false));
    if (!isPresent(idValue)) return false;
    DataSet entry = configured.findByPrimaryKey(std::to_string(idValue.intValue(0LL)).c_str());
    if (!isPresent(entry)) return false;
    const std::string configuredName = DataSet::memberOrNull(entry, "name").value("");
    // The same id under another name means a rename at the portal. The directory follows only if
    // the entry has no "localFolder": such a folder lies under the sync root by its name, whereas
    // an explicit local folder does not depend on the portal's name.
    if (configuredName != name && !isPresent(DataSet::memberOrNull(entry, "localFolder"))) changeFolderName(configuredName, name);
    portalEntry.setAttribute("isEnabled", DataSet(isTrue(entry, "isEnabled")));
    DataSet local = DataSet::memberOrNull(entry, "localFolder");
    if (isPresent(local)) portalEntry.setAttribute("localFolder", local.clone());
    return true;
}

// Matches by name instead of id, and the first match wins. Unlike setPortalFolderById it leaves an
// entry without a match untouched, so "isEnabled" is then not added.
void CloudSync::setPortalFolderByName(DataSet& portalEntry, DataSet& configured) {
    const std::string name = DataSet::memberOrNull(portalEntry, "name").value("");
    for (DataSet::Iterator it = configured.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        if (std::string(DataSet::memberOrNull(entry, "name").value("")) != name) continue;
        portalEntry.setAttribute("isEnabled", DataSet(isTrue(entry, "isEnabled")));
        DataSet local = DataSet::memberOrNull(entry, "localFolder");
        if (isPresent(local)) portalEntry.setAttribute("localFolder", local.clone());
        return;
    }
}

// Renames a directory directly below the sync root. With a root of /vol/sync, "A" to "B" moves
// /vol/sync/A to /vol/sync/B. Failures are logged and not returned, so the caller goes on with the
// portal's name either way.
void CloudSync::changeFolderName(const std::string& oldName, const std::string& newName) {
    DataSet syncRoot = readConfig("/config/cloudsync/path");
    if (!isPresent(syncRoot)) return;
    std::string root, volume;
    if (!syncModule->getShareFullPathAndVol(syncRoot.value(""), root, volume)) {
        DlogFunc(DLOG_ERROR, "Volume unavailable (failed to change folder name)\n");
        return;
    }
    const std::string from = root + "/" + oldName;
    const std::string to = root + "/" + newName;
    // Both names are checked before the rename, because a slash or ".." in either would take the
    // path out of its level.
    if (!isSingleName(oldName) || !isSingleName(newName)) {
        DlogFunc(DLOG_ERROR, "Failed to rename folder. old name %s. new name %s\n", from.c_str(), to.c_str());
        return;
    }
    // The portal's rename never replaces an item of the user's.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        DlogFunc(DLOG_ERROR, "Failed to rename folder. old name %s. new name %s: %s\n", from.c_str(), to.c_str(),
                 strerror(errno));
}

// Reports on a copy of the current folder map, so the map's lock is not held during the cache
// queries.
DataSet CloudSync::getSyncKnowledgeFromDB(SyncCacheReader* reader) {
    return getSyncKnowledgeFromDB(reader, getFolderDataMap());
}

// Writes the cache's knowledge as two lists of text lines, one for versions and one for
// exceptions. Without a reader the answer is an empty record that lacks both lists.
DataSet CloudSync::getSyncKnowledgeFromDB(SyncCacheReader* reader,
                                          const std::map<long long, std::shared_ptr<FolderData>>& folders) {
    DataSet answer(DataSet::OBJ, "SyncKnowledge");
    if (!reader) return answer;
    DataSet versions(DataSet::LIST, nullptr, nullptr, true);
    DataSet exceptions(DataSet::LIST, nullptr, nullptr, true);
    for (const auto& entry : folders) {
        const std::string heading = "Folder: " + std::to_string(entry.first);
        // The heading goes into both lists before any data, so a folder without versions or
        // exceptions still shows up.
        versions.add(DataSet(heading.c_str()), -1, true);
        exceptions.add(DataSet(heading.c_str()), -1, true);
        VersionsVector vector;
        reader->getVersionsVector(entry.first, vector);
        for (const auto& device : vector) {
            const std::string line = "Device: " + device.first + " Seq: " + std::to_string(device.second);
            versions.add(DataSet(line.c_str()), -1, true);
        }
        ExceptionsRangeMap ranges;
        reader->getExceptionsVector(entry.first, ranges);
        for (const auto& type : ranges.types()) {
            for (const auto& device : type.second) {
                for (const auto& interval : device.second) {
                    // first and last give the sequence numbers really contained, whichever way the
                    // interval is bounded: one that runs from 5 up to but not including 9 is
                    // written as "start 5 end 8".
                    const std::string line = "Type: " + ExceptionsTypes::toString(type.first) +
                                             " Device: " + device.first + " Seq: start " +
                                             std::to_string(boost::icl::first(interval)) + " end " +
                                             std::to_string(boost::icl::last(interval));
                    exceptions.add(DataSet(line.c_str()), -1, true);
                }
            }
        }
    }
    answer.setAttribute("VersionsVector", versions);
    answer.setAttribute("ExceptionsVector", exceptions);
    return answer;
}
