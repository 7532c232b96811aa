// The engine's folder objects: one per enabled entry of the folders list,
// the map from folder paths to folder ids, the lookups, the logical file
// system and the scan-on-change worker.
#include "common/Dlog.h"
#include "common/CaughtFailure.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "db/DB.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheFileSystemScanner.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <boost/thread/thread.hpp>

#include <sys/stat.h>

#include <vector>

namespace {

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Reads one text field of an entry. The fallback stands in both when the member is absent and as
// the default handed to value(), so callers never have to test for the member themselves.
std::string text(const DataSet& entry, const char* name, const std::string& fallback = "") {
    DataSet value = DataSet::memberOrNull(entry, name);
    return isPresent(value) ? value.value(fallback.c_str()) : fallback;
}

// An absent member counts as false, so an entry without "isEnabled" is treated as a disabled
// folder in the list walks below.
bool isTrue(const DataSet& entry, const char* name) {
    DataSet value = DataSet::memberOrNull(entry, name);
    return isPresent(value) && value.boolValue(false);
}

// One path component as the portal names it: no separator, no NUL, not
// "." or "..", not empty.
bool isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Strict containment by text: the root itself is not inside itself. The added separator keeps
// siblings out: with root "/vol/sync" the prefix is "/vol/sync/", so "/vol/sync/a" passes while
// "/vol/sync2/a" and "/vol/sync" do not. An empty root holds nothing. The paths are compared as
// given, without resolving "..", which is why the caller also checks the single components.
bool isInsideRoot(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Decides whether the path worked out for an entry may be used. An entry with its own localFolder
// is not measured against the sync root. For the others, two things must hold: the names the path
// is built from are single components, and the path lies below the configured root. makeFolderData
// refuses to make the folder object when this returns false.
bool CloudSync::isConfinedToSyncRoot(DataSet entry, const std::string& path) {
    if (isPresent(DataSet::memberOrNull(entry, "localFolder"))) return true;
    bool components = true;
    DataSet url = DataSet::memberOrNull(entry, "cumuloUrl");
    if (isPresent(url)) {
        const std::string relative = url.value("");
        // A cumuloUrl has to start with a slash, and each part after it must be a component of its
        // own. For "/a/b" the parts are "a" and "b". For "/a/../b" the walk ends at "..".
        components = !relative.empty() && relative[0] == '/';
        size_t start = 1;
        // The bound is <= so that the empty part after a trailing slash is looked at too: "/a/"
        // has size 3, start becomes 3, the part is "" and the entry is refused. A lone "/" fails
        // the same way at start 1.
        while (components && start <= relative.size()) {
            const size_t slash = relative.find('/', start);
            const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            components = isSingleComponent(part);
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    } else {
        // Without a cumuloUrl the names themselves are checked, and which of them matter depends
        // on the scope: the folder name in each case, scopeName for "projects" and "shared with
        // me", and owner for "shared with me" and "users". A missing scopeName is replaced by the
        // scope's own text, while a missing owner gives an empty name and fails.
        const std::string scope = text(entry, "scope", "private");
        components = isSingleComponent(text(entry, "name"));
        if (scope == "projects" || scope == "shared with me")
            components = components && isSingleComponent(text(entry, "scopeName", scope));
        if (scope == "shared with me" || scope == "users")
            components = components && isSingleComponent(text(entry, "owner"));
    }
    // Both tests are needed, since the containment test compares text only and a ".." inside the
    // path would pass it. An unset root refuses the entry.
    const std::string root = text(readConfig("/config/cloudsync"), "path");
    if (components && isInsideRoot(path, root)) return true;
    DlogFunc(DLOG_ERROR, "Folder %lld: the portal's names give the path %s outside the sync root %s\n",
             DataSet::memberOrNull(entry, "id").intValue(0LL), path.c_str(), root.c_str());
    return false;
}

// Takes ownership of a finished folder and replaces an object already held under the same id,
// unlike enterFolderLocked, which keeps the one that is there. A folder whose real path is unknown
// can be found by id but gets no name.
void CloudSync::addFolderData(std::unique_ptr<FolderData> folder) {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    std::shared_ptr<FolderData> shared(std::move(folder));
    const long long id = shared->getFolderId();
    folderDataMap[id] = shared;
    if (!shared->getRealPath().empty())
        folderNames.insert(shared->getLocalPath(), shared->getCaseAnswer() == CaseProbe::CASE_INSENSITIVE, id);
}

// A missing id is an ordinary outcome and gives null, with a log line only at debug level. The
// returned pointer keeps the object alive even if the folder is dropped from the map right
// afterwards.
std::shared_ptr<FolderData> CloudSync::getFolderData(long long folderId) {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    auto found = folderDataMap.find(folderId);
    if (found != folderDataMap.end()) return found->second;
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "getFolderData: Failed to find data of folder %lld\n", folderId);
    return nullptr;
}

// Finds a folder by its own path only; a hit that the name map flags as inside a folder gives
// null. The path is translated before the map's lock is taken, and the untranslated path is used
// if the translation leaves the output alone.
std::shared_ptr<FolderData> CloudSync::getFolderData(const std::string& path) {
    std::string physical = path;
    syncModule->getPhysicalPathToShare(path, physical);
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    long long id = 0;
    bool inside = false;
    if (!folderNames.find(physical, id, &inside) || inside) return nullptr;
    // The name map holds ids and not objects, and fillFoldersNameMapLocked also enters ids that
    // have no folder object, so a name that is found can still end in null here.
    auto found = folderDataMap.find(id);
    return found == folderDataMap.end() ? nullptr : found->second;
}

// The id is written only on success, so the caller's value survives a failed lookup.
bool CloudSync::getFolderID(const std::string& path, long long& id) {
    std::shared_ptr<FolderData> folder = getFolderData(path);
    if (!folder) return false;
    id = folder->getFolderId();
    return true;
}

std::string CloudSync::getFolderName(long long folderId) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    return folder ? folder->getName() : "";
}

std::string CloudSync::getFolderOwner(long long folderId) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    return folder ? folder->getOwner() : "";
}

std::string CloudSync::getFolderLogicalPath(long long folderId) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    return folder ? folder->getLocalPath() : "";
}

// Hands out a copy, so callers can walk the folders without holding the lock and the shared
// pointers keep each object alive meanwhile. The copy is a snapshot: a folder in it may already
// have left the engine's map.
std::map<long long, std::shared_ptr<FolderData>> CloudSync::getFolderDataMap() {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    return folderDataMap;
}

// True means that the folder is known, not that cloudFolder is set. The pointer is a plain one and
// holds no reference to the FolderData it came from; a caller that needs the folder to outlive a
// rebuild should hold the shared pointer from getFolderData.
bool CloudSync::findSyncedFolder(long long folderId, CloudFolder*& cloudFolder) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    cloudFolder = folder ? folder->getCloudFolder() : nullptr;
    return folder != nullptr;
}

std::vector<long long> CloudSync::getSyncedFolderIds() {
    std::vector<long long> ids;
    for (const auto& entry : getFolderDataMap()) ids.push_back(entry.first);
    return ids;
}

std::shared_ptr<TransferFolder> CloudSync::getTransferFolder(long long folderId) {
    return getFolderData(folderId);
}

std::map<long long, std::shared_ptr<TransferFolder>> CloudSync::getTransferFolders() {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    return {folderDataMap.begin(), folderDataMap.end()};
}

std::map<long long, std::shared_ptr<FolderData>> CloudSync::getNewFolders() {
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    return newFolders;
}

// Builds a folder object from a list entry without entering it in any map. It returns null only
// when the path is refused. It takes no map lock itself, because making the folder reads the
// cache; createFolderData and createEnableFoldersMap lock only afterwards.
std::shared_ptr<FolderData> CloudSync::makeFolderData(DataSet entry) {
    const long long id = DataSet::memberOrNull(entry, "id").intValue(0LL);
    const std::string name = text(entry, "name");
    const FolderScope scope{text(entry, "scope", "private"), text(entry, "scopeName"), text(entry, "owner")};
    const std::string local = getLocalFolder(entry);
    if (!isConfinedToSyncRoot(entry, local)) return nullptr;
    const std::string share = changePathToSharePath(local);
    // Two paths are carried on: keyPath, which becomes the folder's local path and its key in the
    // name map, and real, the place on disk. Only an agent replaces keyPath with the translated
    // physical path.
    std::string keyPath = local;
    std::string real = getFolderRealPath(share);
    if (!real.empty() && syncModule->isAgent())
        syncModule->getPhysicalPathToShare(real, keyPath);
    else if (real.empty())
        DlogFunc(DLOG_WARNING, "Failed resolving folder path for folder id %lld\n", id);
    // An unresolved path is no reason to give up: the folder is still made, with an empty real
    // path, and enterFolderLocked then leaves it without a name. A root that exists is replaced by
    // its resolved path, while one that does not exist yet keeps the path as computed.
    if (!real.empty()) {
        struct stat st;
        if (::stat(real.c_str(), &st) == 0)
            real = FSUtils::getRealPath(real.c_str());
        else if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Create sync path %s and start re-sync data\n", real.c_str());
    }
    // The folder makes a missing root itself, only where it may lie and
    // only while the cache holds no rows of it.
    auto folder = std::make_shared<FolderData>(this, id, name, keyPath, real, scope, isTrue(entry, "fromTemplate"),
                                               isTrue(entry, "isDefaultPath"));
    if (entry.isExist("excludeFolders")) folder->setExcludeFoldersList(DataSet::memberOrNull(entry, "excludeFolders"));
    return folder;
}

// Makes the folder first and locks second, in the same order as createEnableFoldersMap. A null
// result means that the entry was refused and no map changed.
std::shared_ptr<FolderData> CloudSync::createFolderData(DataSet entry) {
    std::shared_ptr<FolderData> folder = makeFolderData(entry);
    if (!folder) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    enterFolderLocked(folder);
    return folder;
}

// The caller holds folderMapMutex. emplace leaves an object already held under the id in place, so
// a replaced folder has to be erased before its successor is entered, and of two new folders with
// one id the first stays.
void CloudSync::enterFolderLocked(const std::shared_ptr<FolderData>& folder) {
    folderDataMap.emplace(folder->getFolderId(), folder);
    if (folder->getRealPath().empty()) return;
    std::string key = folder->getLocalPath();
    // Outside an agent, a key without a leading slash gets the cloud separator in front, the same
    // form that fillFoldersNameMapLocked gives its keys, so both writers of the name map agree on
    // one spelling.
    if (!syncModule->isAgent() && (key.empty() || key[0] != '/')) key = CLOUD_DIR_SEP + key;
    folderNames.insert(key, folder->getCaseAnswer() == CaseProbe::CASE_INSENSITIVE, folder->getFolderId());
}

// The cache's record is written after the map's lock is released, because cache writers look
// folders up while holding their own lock and taking the two in the opposite order could deadlock.
void CloudSync::deleteFromMaps(const std::shared_ptr<FolderData>& folder) {
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        forgetFolderLocked(folder);
    }
    recordFoldersDeleted({folder});
}

// The caller holds folderMapMutex. This clears the name and the newFolders entry but not the id
// entry, which createEnableFoldersMap erases itself because it needs the iterator. The search in
// newFolders goes by object and not by id, so a successor with the same id is not removed by
// mistake.
void CloudSync::forgetFolderLocked(const std::shared_ptr<FolderData>& folder) {
    folderNames.erase(folder->getLocalPath());
    for (auto it = newFolders.begin(); it != newFolders.end(); ++it) {
        if (it->second == folder) {
            newFolders.erase(it);
            break;
        }
    }
}

// Without a cache writer nothing is recorded. Call it without folderMapMutex held, for the sake of
// the lock order.
void CloudSync::recordFoldersDeleted(const std::vector<std::shared_ptr<FolderData>>& folders) {
    if (!cacheWriter) return;
    for (const auto& folder : folders) cacheWriter->insertToFoldersToDeleteTable(folder->getFolderId());
}

// For callers that do not need to know which folders are new; the collected map is thrown away.
void CloudSync::createEnableFoldersMap(DataSet list) {
    std::map<long long, std::shared_ptr<FolderData>> scratch;
    createEnableFoldersMap(list, scratch);
}

void CloudSync::stopListenersOf(const std::vector<std::shared_ptr<FolderData>>& folders) {
    for (const auto& folder : folders) folder->stopFileChangeListener();
}

// Brings the folder objects into line with the list in three steps: sort the entries into kept and
// wanted under the lock, make the wanted ones without it, then swap everything under the lock
// again. A null list changes nothing, whereas a list that is present but has no enabled entries
// drops every folder. New folders are also reported through fresh.
void CloudSync::createEnableFoldersMap(DataSet list, std::map<long long, std::shared_ptr<FolderData>>& fresh) {
    if (!isPresent(list)) return;
    // A new folder reads the cache as it is made, and the cache's writers
    // look folders up while they hold the writer lock: new folders are made
    // first, without the map's lock, and the maps then change in one step,
    // so that no other thread finds a kept folder's name missing or a
    // replaced folder gone before its successor is in.
    std::vector<DataSet> wanted;
    std::set<long long> seen;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
            DataSet entry = *it;
            DataSet idValue = DataSet::memberOrNull(entry, "id");
            if (!isTrue(entry, "isEnabled") || !isPresent(idValue)) continue;
            const long long id = idValue.intValue(0LL);
            auto found = folderDataMap.find(id);
            // A folder object is kept only if no restart was asked for it and its path is still
            // the same. Otherwise the entry goes to wanted, and a new object takes the old one's
            // place.
            if (found != folderDataMap.end() && !found->second->isRestartRequested() &&
                isSameSharePath(found->second->getLocalPath(), getLocalFolder(entry))) {
                std::set<std::string> excluded;
                FolderData::createExcludeFoldersList(excluded, DataSet::memberOrNull(entry, "excludeFolders"));
                // A kept folder takes over a changed exclusion list in place. An entry without the
                // excludeFolders member says nothing about exclusions, so the folder's present
                // list stays.
                if (excluded != found->second->getExcludeFoldersList() && entry.isExist("excludeFolders"))
                    found->second->setExcludeFoldersList(DataSet::memberOrNull(entry, "excludeFolders"));
                seen.insert(id);
                continue;
            }
            wanted.push_back(entry);
        }
    }
    std::vector<std::shared_ptr<FolderData>> made;
    for (DataSet& entry : wanted)
        if (std::shared_ptr<FolderData> folder = makeFolderData(entry)) made.push_back(folder);
    // Read before the lock is taken again, so that the locked step below has the list at hand.
    const DataSet configured = getCloudSyncFoldersList();
    std::vector<std::shared_ptr<FolderData>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        // Clearing also removes the names of kept folders. They come back through
        // fillFoldersNameMapLocked before the lock is released, so no lookup sees the map half
        // filled.
        folderNames.clear();
        // The old object of each wanted id goes first, even when its successor was refused by
        // makeFolderData. In that case the id is left without a folder.
        for (DataSet& entry : wanted) {
            auto found = folderDataMap.find(DataSet::memberOrNull(entry, "id").intValue(0LL));
            if (found == folderDataMap.end()) continue;
            forgetFolderLocked(found->second);
            dropped.push_back(found->second);
            folderDataMap.erase(found);
        }
        for (const std::shared_ptr<FolderData>& folder : made) {
            enterFolderLocked(folder);
            fresh.emplace(folder->getFolderId(), folder);
            seen.insert(folder->getFolderId());
        }
        fillFoldersNameMapLocked(configured);
        // What is still not in seen was neither kept nor made anew: entries removed from the list
        // or disabled. erase returns the next iterator, so the walk goes on without touching the
        // erased one.
        for (auto it = folderDataMap.begin(); it != folderDataMap.end();) {
            if (seen.count(it->first)) {
                ++it;
                continue;
            }
            forgetFolderLocked(it->second);
            dropped.push_back(it->second);
            it = folderDataMap.erase(it);
        }
    }
    // Both calls run after the lock is released: the first writes to the cache, and the second
    // stops listeners, which would otherwise hold up every folder lookup for as long as it takes.
    recordFoldersDeleted(dropped);
    stopListenersOf(dropped);
    if (!sessionConnected) return;
    // Fresh names, links and sharing of the folders; the rebuild stands
    // without them.
    try {
        updatedFoldersRequest->getUpdatedFoldersList();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_INFO, "createEnableFoldersMap: %s\n", e.what());
    }
}

// Adds the names of the configured folders to the map without clearing it first, so names already
// entered stay.
void CloudSync::createFoldersNameMap() {
    const DataSet list = getCloudSyncFoldersList();
    std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
    fillFoldersNameMapLocked(list);
}

// The caller holds folderMapMutex. Names are worked out from the configured entries and not from
// the folder objects, so an enabled entry gets its name even while no object exists for it.
// Entries whose real path cannot be resolved are left out.
void CloudSync::fillFoldersNameMapLocked(DataSet list) {
    if (!isPresent(list)) return;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        DataSet idValue = DataSet::memberOrNull(entry, "id");
        if (!isTrue(entry, "isEnabled") || !isPresent(idValue)) continue;
        const long long id = idValue.intValue(0LL);
        const std::string local = getLocalFolder(entry);
        const std::string real = getFolderRealPath(changePathToSharePath(local));
        if (real.empty()) continue;
        std::string key = local;
        if (syncModule->isAgent())
            syncModule->getPhysicalPathToShare(real, key);
        else if (key.empty() || key[0] != '/')
            key = CLOUD_DIR_SEP + key;
        // Whether a name ignores case is known only to the folder object, which probed it. Without
        // an object the name is entered as case-sensitive.
        auto folder = folderDataMap.find(id);
        const bool folded =
            folder != folderDataMap.end() && folder->second->getCaseAnswer() == CaseProbe::CASE_INSENSITIVE;
        folderNames.insert(key, folded, id);
    }
}

// Takes in a new picture of volumes and shares. A running engine checks whether its folders can
// still be resolved; an idle one may use the news to start.
void CloudSync::updateLogicalFileSystem(const VolumeMap& newVolumes, const ShareMap& newShares, DataSet&) {
    volumes = newVolumes;
    shares = newShares;
    logicalFSKnown = true;
    if (running) {
        if (stopWhenSyncRootUnusable()) return;
        bool lost = false;
        for (const auto& entry : getFolderDataMap()) {
            FolderData& folder = *entry.second;
            // Folders with this status are passed over and do not cause a restart.
            if (folder.getStatus().getStatus() == 6) continue;
            if (getFolderRealPath(changePathToSharePath(folder.getLocalPath())).empty()) {
                folder.addSyncStatus(FOLDER_LOCAL_PATH_NOT_FOUND);
                lost = true;
            }
        }
        // One restart is requested after the walk, however many folders were lost, so that each of
        // them has its status set first. IdleHandler carries out restarts, not this call.
        if (lost) setRestartSync();
        return;
    }
    // If sync cannot start because the session or the service is missing, the database is still
    // opened.
    if (syncStatus == 9 && getModeFromDbXML() == 1) {
        if (sessionConnected && managementModule && managementModule->isSyncServiceEnabled())
            startCloudSync();
        else
            openCloudSyncDataBase();
    }
}

void CloudSync::insertToChangedFoldersForScan(long long folderId, const std::string& path, bool pinning,
                                              bool userRequest) {
    changedFoldersForScan.push({folderId, path, pinning, userRequest}, 0);
}

// Ends the queue that threadScanOnChange waits on. termSync calls it before waiting for the
// threads, since the worker could otherwise sit in pop.
void CloudSync::stopScanOnChange() { changedFoldersForScan.stop(); }

// Worker for the queue filled by insertToChangedFoldersForScan. One scanner is made for the life
// of the thread and used for each item in turn. A failed item is logged and the loop goes on; only
// a stop, an interruption or a missing scanner ends the thread's work.
void CloudSync::threadScanOnChange(SyncCacheWriter* writer) {
    std::unique_ptr<SyncCacheFileSystemScanner> scanner;
    try {
        scanner = SyncCacheFileSystemScanner::createSyncCacheFileSystemScanner(syncCacheInfo.get(), false, writer);
    } catch (const Exception& e) {
        // A stop interrupts the cache's statements, this one's too.
        DlogFunc(DLOG_ERROR, "threadScanOnChange: no scanner: %s\n", e.getFullText().c_str());
        return;
    }
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "threadScanOnChange: start running thread\n");
    while (!shouldTerminate && !shouldTermFullScanFlag) {
        ChangedFolderForScan item;
        // A true result means that there is no item to work on and the thread should finish.
        if (changedFoldersForScan.pop(item)) break;
        try {
            // Looked up per item, since the folder may have been dropped while the item waited.
            // The shared pointer then keeps it alive for the whole scan.
            std::shared_ptr<FolderData> folder = getFolderData(item.folderId);
            if (!folder) {
                DlogFunc(DLOG_ERROR, "threadScanOnChange: folder %lld not found\n", item.folderId);
                continue;
            }
            const char* reason = item.pinning ? "pinning" : item.userRequest ? "user request" : "change";
            if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "threadScanOnChange: scanning folder %s after %s\n", item.path.c_str(), reason);
            bool scanned = false;
            try {
                scanned = folder->scanChangedFolder(scanner.get(), item);
            } catch (...) {
                // A pinning request is taken off the pinned list after a failed scan as well as
                // after a finished one. The exception then goes on to the outer handler, which
                // logs it.
                if (item.pinning) writer->deleteFromPinnedFolders(item.folderId, item.path);
                throw;
            }
            if (!scanned)
                DlogFunc(DLOG_ERROR, "threadScanOnChange: failed scanning files in %s after %s\n", item.path.c_str(),
                         reason);
            else if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "threadScanOnChange: completed scanning files in %s after %s\n",
                         item.path.c_str(), reason);
            if (item.pinning) writer->deleteFromPinnedFolders(item.folderId, item.path);
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            // An interruption must leave the function, so it is passed on and the closing log line
            // is not reached. Other failures end only the current item.
            if (failure.kind() == CaughtFailure::Kind::Interrupted) failure.rethrow();
            // Failures during a stop are expected and logged as information; the same failure in
            // normal running is an error.
            if (failure.isException() && shouldTerminate)
                DlogFunc(DLOG_INFO, "threadScanOnChange: Scan folder on change thread stopped, sync terminated. exception %s\n",
                         failure.fullText().c_str());
            else if (failure.isException())
                DlogFunc(DLOG_ERROR, "threadScanOnChange: Uncaught exception %s\n", failure.fullText().c_str());
            else if (shouldTerminate)
                DlogFunc(DLOG_INFO, "threadScanOnChange: Scan folder on change thread stopped, sync terminated\n");
            else
                DlogFunc(DLOG_ERROR, "threadScanOnChange: Uncaught exception of unknown type\n");
        }
    }
    DlogFunc(DLOG_INFO, "Closing threadScanOnChange mShouldTerm %d mShouldTermFullScan %d\n",
             static_cast<int>(shouldTerminate), static_cast<int>(shouldTermFullScanFlag));
}
