// The sync state of one path (the overlay icon with its attributes) and the
// entries of a synced folder with their states, for the user interfaces.
#include "common/AuthZAccess.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <dirent.h>

#include <algorithm>

namespace {

// Answers what state synced files are in, either as one icon with attributes for a single path or
// as a list of entries for a folder. A single path is matched to its synced folder under
// folderMapMutex, then checked against the stub test, the exclusions and the cache reader, roughly
// in that order. A list request is registered by its path, filled in by performRequest and taken
// off by clearRequest, which wakes a close that waits for it. The registered paths and the static
// reader pointer are guarded by fileSyncedListMutex; a registered path is what keeps the reader
// alive while it is used outside the mutex.
enum FileOverlayIcon {
    ICON_NONE = 0,
    ICON_SYNCED = 3,
    ICON_SYNCING = 4,
    ICON_CONTAINS_SYNCED = 5,
    ICON_EXCLUDED = 6,
    ICON_INSIDE_EXCLUDED = 7,
    ICON_FOLDER_MISSING = 8,
    ICON_SYNC_ERROR = 9,
    ICON_STUB = 10,
};

// The state of a list entry, separate from the icon numbers above. setSynced turns the number into
// text through enumString, so the values have to agree with the enumeration of that name.
enum SyncStatusID { STATUS_SYNCED = 0, STATUS_IN_PROGRESS = 1, STATUS_ERROR = 2, STATUS_STUB = 3 };

// The folder's status code when its attach said it does not exist.
constexpr int FOLDER_DOES_NOT_EXIST = 8;
// Counts the registered requests of the whole process, as their set is static: with ten
// registered, the next is refused.
constexpr size_t MAX_LIST_REQUESTS = 10;

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Lets a prefix comparison stop at a folder's boundary: /a/b/ is no prefix of /a/bc/, while /a/b
// would be one of /a/bc. An empty path becomes a single slash.
std::string withSep(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// An empty side yields the other unchanged. The second part is expected without a leading slash,
// since none is taken off.
std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a.back() == '/' ? a + b : a + "/" + b;
}

void setSynced(bool synced, int status, DataSet& entry) {
    entry.setAttribute("synced", DataSet(synced));
    entry.setAttribute("syncStatus", DataSet(enumString("SyncStatusID", status).c_str()));
}

// Gives the position within SyncFileErrorID. Any status without a case of its own, -1 included,
// becomes 3.
int errorOrdinal(int status) {
    switch (status) {
        case FILE_SYNC_OUT_OF_QUOTA: return 0;
        case FILE_SYNC_REJECTED_BY_POLICY: return 1;
        case FILE_SYNC_FOLDER_READ_ONLY: return 2;
        default: return 3;
    }
}

void setCloudSyncError(DataSet& entry, int status) {
    entry.setAttribute("errorID", DataSet(enumString("SyncFileErrorID", errorOrdinal(status)).c_str()));
}

// The first present of read-only, policy, quota decides.
void setCloudSyncError(DataSet& entry, const std::set<eFileSyncStatus>& statuses) {
    // -1 means that none was found and ends as the general error. With both policy and quota
    // present, policy is met first and the result is ordinal 1.
    int status = -1;
    for (eFileSyncStatus candidate : {FILE_SYNC_FOLDER_READ_ONLY, FILE_SYNC_REJECTED_BY_POLICY, FILE_SYNC_OUT_OF_QUOTA})
        if (status < 0 && statuses.count(candidate)) status = candidate;
    setCloudSyncError(entry, status);
}

// The empty path is answered here, without a look at the file system.
bool isStubPath(const std::string& path) { return !path.empty() && FSUtils::isStub(path.c_str()); }

}  // namespace

// ------------------------------------------------------------- getFileSynced

std::string CloudSync::normalizeExcluded(const std::string& path) {
    // Brings excluded paths and keys to one form before they are compared: \Docs\Old becomes
    // Docs/Old. Leading slashes go, a trailing one stays, and a path of nothing but slashes
    // becomes empty.
    std::string result = path;
    for (char& c : result)
        if (c == '\\') c = '/';
    const size_t start = result.find_first_not_of('/');
    return start == std::string::npos ? std::string() : result.substr(start);
}

// Without a request, a path or an enabled sync service, the answer still carries an icon, namely
// the one for no state.
DataSet CloudSync::GetFileSynced(DataSet* request, SyncCacheReader* reader) {
    DataSet answer(DataSet::OBJ);
    int icon = ICON_NONE;
    DataSet pathValue = request ? DataSet::memberOrNull(*request, "path") : DataSet::NullDataSet;
    if (isPresent(pathValue) && managementModule && managementModule->isSyncServiceEnabled()) {
        std::string path = pathValue.value("");
        if (!path.empty()) {
            // Links are resolved first; if that fails or gives nothing, the path stays as it was
            // asked.
            std::string real;
            if (FSUtils::getRealPath(path.c_str(), real) && !real.empty()) path = real;
        }
        bool isDirectory = false;
        request->getOptionalBoolVal("isDirectory", isDirectory);
        // Starts as the path itself, in case the share lookup does not change it. The helper gets
        // both forms: the physical one to find the synced folder, the other for the stub test.
        std::string physical = path;
        syncModule->getPhysicalPathToShare(path, physical);
        icon = GetFileSyncedHelper(isDirectory, physical, answer, reader, path);
    }
    answer.setAttribute("FileOverlayIcon", DataSet(enumString("FileOverlayIcon", icon).c_str()));
    return answer;
}

// Returns the icon and adds attributes to answer on the way. Since it returns early at several
// points, the order decides which attributes a path gets: those set before a return are kept with
// that icon.
int CloudSync::GetFileSyncedHelper(bool isDirectory, const std::string& sharePath, DataSet& answer,
                                   SyncCacheReader* reader, const std::string& path) {
    const std::string p = withSep(sharePath);
    const bool stub = isStubPath(path);
    // The icon for the case where the cache cannot be asked: a stub is recognised from the file
    // alone.
    const int defaultIcon = stub ? ICON_STUB : ICON_NONE;
    long long folderId = 0;
    bool haveFolder = false;
    std::string relative;
    {
        // Held for the lookup only, not during the cache queries. The folder may leave the map
        // afterwards, which is why folder is fetched again and tested below.
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        bool inside = false;
        if (folderNames.find(p, folderId, &inside)) {
            // The path is not in a synced folder but above one, so there is no row in the cache to
            // ask for.
            if (inside) return stub ? ICON_STUB : ICON_CONTAINS_SYNCED;
            auto found = folderDataMap.find(folderId);
            if (found != folderDataMap.end()) {
                // The path within the folder: with root /v/Docs/ of 8 characters, /v/Docs/a/b
                // gives a/b. The folder itself, with or without its last slash, gives the empty
                // string, which stands for the root from here on.
                const std::string root = withSep(found->second->getLocalPath());
                relative = p.size() > root.size() ? sharePath.substr(std::min(root.size(), sharePath.size())) : "";
                while (!relative.empty() && relative.back() == '/') relative.pop_back();
                haveFolder = true;
            }
        }
    }
    DataSet rootValue = readConfig("/config/cloudsync/path");
    const std::string configured = isPresent(rootValue) ? rootValue.value("") : "";
    const std::string configuredRoot = withSep(configured);
    // Set before the return below, so that paths under the configured root carry it even when they
    // belong to no synced folder.
    if (!configured.empty() && p.compare(0, configuredRoot.size(), configuredRoot) == 0)
        answer.setAttribute("underCumulo", DataSet("true"));
    if (!reader || !haveFolder) return defaultIcon;

    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (relative.empty()) answer.setAttribute("rootFolder", DataSet(true));
    if (folder) {
        // With stubs disabled, each path counts as pinned and the caching module is not asked.
        answer.setAttribute("isPinned", DataSet(isStubsEnabled() ? isPinnedByCachingModule(folderId, relative) : true));
        if (folder->getIsReadOnly()) answer.setAttribute("readOnly", DataSet(true));
        if (folder->getScope() == "projects") answer.setAttribute("isProject", DataSet(true));
        if (folder->collaborationAllowed) answer.setAttribute("collaborationAllowed", DataSet(true));
        // A folder reported as nonexistent is answered without a look at its cached rows.
        if (folder->getStatus().getStatus() == FOLDER_DOES_NOT_EXIST) {
            answer.setAttribute("folderDoesNotExist", DataSet(true));
            return stub ? ICON_STUB : ICON_FOLDER_MISSING;
        }
    }
    if (invitationsAllowed) answer.setAttribute("invitationsAllowed", DataSet(true));
    // Comes after the attributes, so a stub carries them too, but before the cache queries, which
    // it does not need.
    if (stub) return ICON_STUB;

    // Split into the parent and the last part: a/b/c gives a/b and c. A name directly under the
    // folder has an empty parent.
    std::string dir;
    std::string name = relative;
    const size_t slash = relative.find_last_of('/');
    if (slash != std::string::npos) {
        dir = relative.substr(0, slash);
        name = relative.substr(slash + 1);
    }
    // The excluded sub-folder itself; what lies inside one is told apart
    // below (7), so the whole-subtree test of the scans does not serve here.
    bool excluded = false;
    if (folder) {
        // The folder's root has an empty key and so is not taken as excluded.
        const std::string key = normalizeExcluded(relative);
        for (const std::string& item : folder->getExcludeFoldersList())
            if (!key.empty() && normalizeExcluded(item) == key) excluded = true;
    }
    int icon = ICON_EXCLUDED;
    if (!excluded) {
        // Filled in by the reader and used only when the icon reports an error.
        eFileSyncStatus status = FILE_SYNC_PENDING;
        icon = reader->getFileSynced(folderId, dir, name, status);
        if (icon == ICON_SYNC_ERROR) setCloudSyncError(answer, status);
    }
    // For a directory the row above tells of the directory alone, so its contents are summed up
    // here. The folder's root gets this without a known icon of its own; other directories need
    // one.
    if (relative.empty() || (icon != ICON_NONE && isDirectory)) {
        bool aggregate = true;
        if (!isDirectory || !relative.empty()) {
            if (excluded) aggregate = false;
        } else {
            // While the whole folder is still downloading, the root shows as syncing and its
            // contents are not summed up.
            const bool downloading = reader->isCloudFolderDownloading(folderId);
            if (excluded || downloading) {
                icon = downloading ? ICON_SYNCING : ICON_EXCLUDED;
                aggregate = false;
            }
        }
        // Syncing or an error on the directory's own row is kept, so that the state of its
        // contents cannot hide it.
        if (aggregate && icon != ICON_SYNCING && icon != ICON_SYNC_ERROR) {
            std::set<eFileSyncStatus> statuses;
            icon = reader->getFolderSynced(folderId, relative, statuses);
            if (icon == ICON_SYNC_ERROR) setCloudSyncError(answer, statuses);
        }
    }
    if (icon == ICON_NONE) {
        // Tests the other direction from underCumulo: whether the configured root lies at or below
        // this path. With the root /v/cloud/, the path /v/ qualifies.
        icon = !configured.empty() && configuredRoot.compare(0, p.size(), p) == 0 ? ICON_CONTAINS_SYNCED : ICON_NONE;
        if (folder && !relative.empty()) {
            const std::string key = normalizeExcluded(relative);
            for (const std::string& item : folder->getExcludeFoldersList()) {
                // The comparison takes in the slash after the excluded path, so a/b covers a/b/c
                // but not a/bc: the first four characters of a/bc differ from a/b/.
                const std::string excludedPath = normalizeExcluded(item);
                if (excludedPath.empty()) continue;
                if (key == excludedPath)
                    icon = ICON_EXCLUDED;
                else if (key.compare(0, excludedPath.size() + 1, excludedPath + "/") == 0)
                    icon = ICON_INSIDE_EXCLUDED;
            }
        }
    }
    // The cache may already call an item synced while its download is still in progress, so the
    // current downloads have the last word.
    if (icon == ICON_SYNCED && fileObjectContainsCurrentDownlodedFile(isDirectory, sharePath)) icon = ICON_SYNCING;
    return icon;
}

// --------------------------------------------------------- getFileSyncedList

std::multiset<std::string> CloudSync::RequestGetFileSyncedList::sActiveRequestsPaths;
// Owned through a raw pointer and made on demand by BuildRequest or by the opening of the cache.
// It is deleted either by the close or by the last request during termination.
SyncCacheReader* CloudSync::RequestGetFileSyncedList::sSyncCacheReader = nullptr;

// Registers the path itself and takes the mutex for it, which is not recursive: a caller that
// holds it must use the other constructor.
CloudSync::RequestGetFileSyncedList::RequestGetFileSyncedList(CloudSync& owner, std::string requestPath,
                                                              CmdResponseIface* response)
    : RequestGetFileSyncedList(Registered{}, owner, std::move(requestPath), response) {
    std::lock_guard<std::mutex> lock(*engine.fileSyncedListMutex);
    sActiveRequestsPaths.insert(path);
}

// For a caller that has already put the path in the set under the mutex. The tag argument merely
// selects this form.
CloudSync::RequestGetFileSyncedList::RequestGetFileSyncedList(Registered, CloudSync& owner, std::string requestPath,
                                                              CmdResponseIface* response)
    : RequestInTask(response, "getFileSyncedList"), engine(owner), path(std::move(requestPath)) {
    mResult = DataSet(DataSet::LIST);
}

// Covers a request that is destroyed without having run; its path would otherwise block later
// requests and hold up a close for good.
CloudSync::RequestGetFileSyncedList::~RequestGetFileSyncedList() { clearRequest(); }

// Returns null when the request is refused: an empty path, too many requests, the same path
// already in progress, an unknown folder, or a cache that is closing. The set is keyed by
// requestPath, while the folder is looked up by path.
CloudSync::RequestGetFileSyncedList* CloudSync::RequestGetFileSyncedList::BuildRequest(
    CmdResponseIface* response, CloudSync* engine, const std::string& requestPath, const std::string& path,
    const std::map<std::string, std::string>& entries) {
    if (path.empty()) return nullptr;
    {
        // An early refusal that spares the lookup below. The mutex is let go before that lookup,
        // which takes folderMapMutex and calls into the sync module.
        std::lock_guard<std::mutex> lock(*engine->fileSyncedListMutex);
        if (sActiveRequestsPaths.size() >= MAX_LIST_REQUESTS || sActiveRequestsPaths.count(requestPath))
            return nullptr;
    }
    long long folderId = 0;
    std::string sharePath;
    std::string folderRoot;
    // Given entries need no lookup; folderId and the two paths then stay unset, and performRequest
    // handles entries before it looks at them.
    if (entries.empty() && !engine->GetFileSyncedListParams(path, folderId, sharePath, folderRoot)) return nullptr;
    std::lock_guard<std::mutex> lock(*engine->fileSyncedListMutex);
    if (engine->shouldTerminate || !engine->syncCacheInfo || engine->syncCacheInfo->getShouldClose()) return nullptr;
    // Checked again: another request may have come meanwhile.
    if (sActiveRequestsPaths.size() >= MAX_LIST_REQUESTS || sActiveRequestsPaths.count(requestPath)) return nullptr;
    if (!sSyncCacheReader)
        sSyncCacheReader = SyncCacheReader::createSyncCacheReader(engine->syncCacheInfo.get(), false).release();
    // In the same locked section as the check, so two requests for one path cannot both pass. From
    // here a close waits until clearRequest has removed the path.
    sActiveRequestsPaths.insert(requestPath);
    auto* request = new RequestGetFileSyncedList(Registered{}, *engine, requestPath, response);
    request->folderId = folderId;
    request->sharePath = sharePath;
    request->folderRoot = folderRoot;
    request->entries = entries;
    return request;
}

// Chooses among three lists: the given entries, the folders below the cloud root, or the contents
// of one folder. Termination is looked at between items, so a long list ends early with what it
// has.
void CloudSync::RequestGetFileSyncedList::performRequest() {
    try {
        if (!engine.shouldTerminate) {
            if (!entries.empty()) {
                for (const auto& entry : entries) {
                    if (engine.shouldTerminate) break;
                    engine.addSyncedDirectoryFromPath(entry.first, entry.second, mResult, sSyncCacheReader);
                }
            } else if (sharePath.size() < folderRoot.size()) {
                // A shorter path than the folder's root is a level above it.
                // GetFileSyncedListParams lets through only paths that begin with the root's
                // parent: for /v/c/Docs the request was for /v/c.
                engine.getCloudRootSyncList(path, sharePath, mResult, sSyncCacheReader);
            } else {
                engine.GetFileSyncedList(sharePath, folderRoot, folderId, mResult, sSyncCacheReader);
            }
        }
    } catch (const std::exception& e) {
        // The failure goes into the request and the path is still taken off below, so a close does
        // not wait for a request that failed.
        setFailure(e.what());
        DlogFunc(DLOG_ERROR, "getFileSyncedList request failed with exception: %s\n", e.what());
    }
    clearRequest();
}

// On the request's thread: a close waiting on the main loop must not wait
// for the answer, which only the main loop delivers.
void CloudSync::RequestGetFileSyncedList::clearRequest() {
    std::lock_guard<std::mutex> lock(*engine.fileSyncedListMutex);
    // Called at the end of the run and again by the destructor; the second call must not remove
    // the path of a newer request for the same folder.
    if (cleared) return;
    cleared = true;
    // Erases through the iterator to remove one occurrence. Erasing by value would take out each
    // equal path, those of other requests included.
    auto found = sActiveRequestsPaths.find(path);
    if (found != sActiveRequestsPaths.end()) sActiveRequestsPaths.erase(found);
    // During termination the last request deletes the shared reader. The pointer is cleared as
    // well, so a later close deletes nothing.
    if (sActiveRequestsPaths.empty() && engine.shouldTerminate) {
        delete sSyncCacheReader;
        sSyncCacheReader = nullptr;
    }
    engine.fileSyncedListDone->notify_all();
}

// Finds the folder behind a path, with its root and the physical form of the path. False means the
// path maps to no usable folder, lies elsewhere, or the engine is terminating.
bool CloudSync::GetFileSyncedListParams(const std::string& path, long long& folderId, std::string& sharePath,
                                        std::string& folderRoot) {
    if (shouldTerminate) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        if (!folderNames.find(path, folderId)) return false;
        auto found = folderDataMap.find(folderId);
        if (found == folderDataMap.end() || !found->second->getLocalFS()) return false;
        folderRoot = found->second->getLocalFS()->getLocalFSPath();
    }
    std::string volume;
    // Set first because the result of the lookup is not tested: the path then serves as it is.
    sharePath = path;
    syncModule->getShareFullPathAndVol(path, sharePath, volume);
    // Takes the parent of the folder's root, so that the cloud root itself can be listed:
    // /v/c/Docs/ gives /v/c, which admits /v/c and /v/c/Docs/a but refuses /v/x.
    std::string parent = folderRoot;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
    return sharePath.compare(0, parent.size(), parent) == 0;
}

// Lists the synced folders directly below sharePath. A folder that cannot be opened gives an empty
// list, and directories that map to no synced folder are left out by addSyncedDirectoryFromPath.
void CloudSync::getCloudRootSyncList(const std::string& requestPath, const std::string& sharePath, DataSet& list,
                                     SyncCacheReader* reader) {
    if (!reader || shouldTerminate) return;
    DIR* dir = ::opendir(sharePath.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        if (FSUtils::getFileType(joinPath(sharePath, name).c_str()) == FSUtils::DIR_TYPE) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no set order; sorting keeps the list the same from one request to the next.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (shouldTerminate) break;
        addSyncedDirectoryFromPath(requestPath + "/" + name, name, list, reader);
    }
}

// The map's mutex is let go before the directory is summed up, so the cache queries do not hold up
// other users of the map. The empty relative path stands for the folder's root.
void CloudSync::addSyncedDirectoryFromPath(const std::string& path, const std::string& name, DataSet& list,
                                           SyncCacheReader* reader) {
    long long folderId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(*folderMapMutex);
        if (!folderNames.find(path, folderId)) return;
    }
    addSyncedDirectory(folderId, "", name, list, reader);
}

void CloudSync::GetFileSyncedList(const std::string& sharePath, const std::string& folderRoot, long long folderId,
                                  DataSet& list, SyncCacheReader* reader) {
    if (!reader || shouldTerminate) return;
    std::string relative;
    // Compared with separators, so a trailing slash makes no difference. With the root /v/c/Docs,
    // the path /v/c/Docs/a/ is cut to /a/ and trimmed to a, and directory becomes a/.
    if (withSep(sharePath) != withSep(folderRoot)) {
        relative = sharePath.substr(std::min(folderRoot.size(), sharePath.size()));
        const size_t start = relative.find_first_not_of('/');
        relative = start == std::string::npos ? std::string() : relative.substr(start);
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
    }
    const std::string directory = relative.empty() ? std::string() : relative + "/";
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    const std::string folderPath = folder ? folder->getLocalPath() : folderRoot;
    struct Row {
        std::string name;
        bool isDirectory;
        int status;
    };
    // The rows are read out and the cursor is closed before any state is worked out, because
    // addSyncedDirectory queries the same reader again.
    std::vector<Row> rows;
    {
        std::unique_ptr<FilesIterator> cursor = reader->getFileSyncedList(folderId, relative);
        while (!shouldTerminate && cursor && cursor->nextImpl()) {
            const CloudFile* file = cursor->getCloudFile();
            rows.push_back({file->mName, file->mFileInfo.type == FSUtils::DIR_TYPE, file->mSyncStatus});
        }
    }
    for (const Row& row : rows) {
        if (shouldTerminate) break;
        if (isInExcludeFolders(folderId, directory, row.name)) continue;
        // An in-sync row speaks for the directory alone, so its contents are summed up. A
        // directory in another state is reported by its own row.
        if (row.isDirectory && row.status == FILE_SYNC_IN_SYNC) {
            addSyncedDirectory(folderId, directory + row.name, row.name, list, reader);
            continue;
        }
        int status = row.status;
        // A file whose download is still in progress is turned back to pending, which
        // addSyncedFile reports as in progress.
        if (!row.isDirectory && status == FILE_SYNC_IN_SYNC &&
            fileObjectContainsCurrentDownlodedFile(false, joinPath(joinPath(folderPath, relative), row.name)))
            status = FILE_SYNC_PENDING;
        addSyncedFile(status, row.name, list, joinPath(sharePath, row.name));
    }
}

// Starts from in progress, and only a synced or an error result changes that, so a directory
// without a known state shows as in progress. A stub is told from the file system and skips the
// cache.
void CloudSync::addSyncedDirectory(long long folderId, const std::string& relativePath, const std::string& name,
                                   DataSet& list, SyncCacheReader* reader) {
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("name", DataSet(name.c_str()));
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    const std::string localPath = joinPath(folder ? folder->getLocalPath() : std::string(), relativePath);
    int status = STATUS_IN_PROGRESS;
    bool synced = false;
    if (isStubPath(localPath)) {
        status = STATUS_STUB;
    } else {
        std::set<eFileSyncStatus> statuses;
        int icon = reader->getFolderSynced(folderId, relativePath, statuses);
        if (icon == ICON_SYNCED && fileObjectContainsCurrentDownlodedFile(true, localPath)) icon = ICON_SYNCING;
        if (icon == ICON_SYNC_ERROR) {
            setCloudSyncError(entry, statuses);
            status = STATUS_ERROR;
        } else if (icon == ICON_SYNCED) {
            status = STATUS_SYNCED;
            synced = true;
        }
    }
    setSynced(synced, status, entry);
    list.add(entry);
}

void CloudSync::addSyncedFile(int status, const std::string& name, DataSet& list, const std::string& localPath) {
    DataSet entry(DataSet::OBJ);
    entry.setAttribute("name", DataSet(name.c_str()));
    if (status > FILE_SYNC_IN_SYNC) setCloudSyncError(entry, status);
    // In sync comes first; of the rest, zero and below count as in progress and positive codes as
    // errors.
    int syncStatus = status == FILE_SYNC_IN_SYNC ? STATUS_SYNCED : status <= 0 ? STATUS_IN_PROGRESS : STATUS_ERROR;
    // A stub overrides the row's state, and synced then becomes false even if the row was in sync.
    if (isStubPath(localPath)) syncStatus = STATUS_STUB;
    setSynced(syncStatus == STATUS_SYNCED, syncStatus, entry);
    list.add(entry);
}
