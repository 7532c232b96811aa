// The status and maintenance commands: the engine's and a folder's status,
// failed files, a folder's files from the sync cache, conflict-copy
// removal and the counters' trace.
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libcloudBackup/syncCache/FilesIterator.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

namespace {

// Answers status queries and runs maintenance work over the sync cache and the folder map. Quick
// answers are built on the calling thread, while listing a folder's files and removing conflict
// copies run on threads of their own. A flag keeps file listings to one at a time, and a new
// conflict removal first stops the one before it. Missing parameters are logged, and commands with
// a response also answer with an error.
bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// Gives 0 for a missing parameter, which the conflict removal below rejects together with negative
// ids.
long long folderIdOf(DataSet* params) {
    DataSet value = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
    return isPresent(value) ? value.intValue(0LL) : 0;
}

}  // namespace

// A folder's files as the sync cache holds them, read on a thread and a
// reader connection of its own.
class CloudSync::RequestGetFilesFromDB : public RequestInTask {
public:
    RequestGetFilesFromDB(long long folderId, const std::string& path, CmdResponseIface* response, CloudSync* engine)
        : RequestInTask(response, "getFilesFromDB"), folderId(folderId), path(path), engine(engine) {}

    // Exceptions are caught here and turned into a failure text for the response, so control
    // always reaches the line that clears the running flag.
    void performRequest() override {
        try {
            // Checked when the thread runs and not when the command arrives, as the cache may be
            // closed in between.
            SyncCacheInfo* info = engine->getSyncCacheInfo();
            if (!info) throw Exception("the sync cache is not open");
            std::unique_ptr<SyncCacheReader> reader = SyncCacheReader::createSyncCacheReader(info, false);
            // An empty path lists the whole folder; a given path lists that directory without its
            // subdirectories.
            mResult = path.empty() ? reader->getAllFilesInFolder(folderId)
                                   : reader->getNonRecursiveFilesByPath(folderId, path);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "threadGetFilesFromDB: failed to get files list from DB %s\n", e.what());
            setFailure(std::string("threadGetFilesFromDB: failed to get files list from DB ") + e.what());
        } catch (...) {
            DlogFunc(DLOG_ERROR, "threadGetFilesFromDB: Uncaught exception of unknown type\n");
            setFailure("Failed to get files list from DB");
        }
        // Cleared on success and failure alike; otherwise each later request would be refused as
        // already running.
        engine->getFilesFromDBRunning = false;
    }

private:
    long long folderId;
    std::string path;
    CloudSync* engine;
};

// Checks the parameters and hands the work to a request object. The returned pointer is null when
// the request was refused or could not be started.
OngoingCommandIface* CloudSync::handleRequestGetFilesFromDB(DataSet* params, CmdResponseIface* response) {
    DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
    if (!isPresent(idValue)) {
        DlogFunc(DLOG_ERROR, "Failed to get files from DB: folderID is missing\n");
        response->cmdError(1, "Failed to get files from DB: folderID is missing");
        return nullptr;
    }
    if (getFilesFromDBRunning) {
        DlogFunc(DLOG_ERROR, "Failed to get files from DB: thread already running\n");
        response->cmdError(1, "Failed to get files from DB: thread already running");
        return nullptr;
    }
    DataSet pathValue = DataSet::memberOrNull(*params, "path");
    const std::string path = isPresent(pathValue) ? pathValue.value("") : "";
    // Set before the thread starts, because a fast request may clear it before startRequest
    // returns. Setting it afterwards could leave it on for good.
    getFilesFromDBRunning = true;
    auto* request = new RequestGetFilesFromDB(idValue.intValue(0LL), path, response, this);
    RequestInTask* started = request->startRequest();
    // performRequest never ran in this case, so the flag has to be cleared here.
    if (!started) getFilesFromDBRunning = false;
    return started;
}

void CloudSync::handleRequestGetCloudSyncStatus(CmdResponseIface* response) {
    DataSet answer(DataSet::OBJ);
    answer.setAttribute("status", DataSet(enumString("SyncGlobalStatusID", syncStatus).c_str()));
    response->cmdComplete(answer);
}

// Compares paths in lower case, so "/Docs" finds "/docs". A path that matches no folder is not an
// error: the answer is then an object without a status.
void CloudSync::handleRequestGetCloudSyncFolderStatus(DataSet* params, CmdResponseIface* response) {
    DataSet pathValue = params ? DataSet::memberOrNull(*params, "folderPath") : DataSet::NullDataSet;
    if (!isPresent(pathValue)) {
        DlogFunc(DLOG_ERROR, "Failed to get folder status: folderPath is missing\n");
        response->cmdError(1, "Failed to get folder status: folderPath is missing");
        return;
    }
    const std::string wanted = StringUtils::toLower(pathValue.value(""));
    DataSet answer(DataSet::OBJ);
    for (const auto& entry : getFolderDataMap()) {
        if (StringUtils::toLower(entry.second->getRealPath()) != wanted) continue;
        answer.setAttribute("status",
                            DataSet(enumString("SyncFolderStatusID", entry.second->getStatus().getStatus()).c_str()));
        // The first match in folder id order wins.
        break;
    }
    response->cmdComplete(answer);
}

// Filters a copy of the folder map, so erasing entries here does not touch the engine's own
// folders.
std::map<long long, std::shared_ptr<FolderData>> CloudSync::getReadableFolders(NASSession* session) {
    std::map<long long, std::shared_ptr<FolderData>> folders = getFolderDataMap();
    for (auto it = folders.begin(); it != folders.end();) {
        if (sessionMayAccess(session, it->second->getRealPath(), false))
            ++it;
        else
            it = folders.erase(it);
    }
    return folders;
}

// Lists failed files from folders the session may read, so a user does not see names from others'
// folders. Without an open cache reader the list is empty.
DataSet CloudSync::getSyncFailedFiles(NASSession* session) {
    DataSet list(DataSet::LIST);
    if (!cacheReader) return list;
    for (const auto& entry : getReadableFolders(session)) {
        std::unique_ptr<FilesIterator> cursor = cacheReader->getFailedFilesList(entry.first);
        // A missing cursor is treated like an empty one, and the loop goes on to the next folder.
        while (cursor && cursor->nextImpl()) {
            const CloudFile* file = cursor->getCloudFile();
            DataSet row(DataSet::OBJ);
            row.setAttribute("folder", DataSet(entry.first));
            row.setAttribute("path", DataSet(file->mPath.c_str()));
            row.setAttribute("name", DataSet(file->mName.c_str()));
            // The stored sync status is turned into error text here, so the caller needs no
            // knowledge of the codes.
            row.setAttribute("error", DataSet(SyncCacheBase::getFailedFileSyncError(file->mSyncStatus).c_str()));
            row.setAttribute("deleted", DataSet(file->mDeleted));
            list.add(row);
        }
    }
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "getSyncFailedFiles: %s\n", DataSet::toXML(list).c_str());
    return list;
}

// Replaces a removal still under way with a new one over the given folders. The map is moved into
// the thread's function, and its shared pointers keep the folder objects alive while the thread
// works.
void CloudSync::restartConflictFilesRemoval(std::map<long long, std::shared_ptr<FolderData>> folders) {
    stopThread(conflictRemovalThread, shouldTermConflictFilesRemovalFlag);
    // Reset after the old thread has been stopped and before the new one starts. Earlier, the old
    // thread could miss its signal; later, the new one could see a stale stop request.
    shouldTermConflictFilesRemovalFlag = false;
    conflictRemovalThread = startThread([this, copy = std::move(folders)]() mutable {
        threadDeleteConflictFilesFromLocalFileSystem(copy);
    });
}

// Validates the folder id in three steps before restarting the removal, so a bad request does not
// interrupt one already running.
void CloudSync::deleteConflictFilesFromFileSystem(DataSet* params) {
    DataSet idValue = params ? DataSet::memberOrNull(*params, "folderID") : DataSet::NullDataSet;
    if (!isPresent(idValue)) {
        DlogFunc(DLOG_ERROR, "deleteConflictFilesFromFileSystem:  'folderID' parameter is missing , exiting...\n");
        return;
    }
    const long long id = folderIdOf(params);
    if (id <= 0) {
        DlogFunc(DLOG_ERROR, "deleteConflictFilesFromFileSystem:  bad folderID parameter given , exiting...\n");
        return;
    }
    std::shared_ptr<FolderData> folder = getFolderData(id);
    if (!folder) {
        DlogFunc(DLOG_ERROR,
                 "deleteConflictFilesFromFileSystem:  the folder id given does not exist in the system , exiting...\n");
        return;
    }
    restartConflictFilesRemoval({{id, folder}});
}

void CloudSync::deleteAllConflictFilesFromFileSystem() { restartConflictFilesRemoval(getFolderDataMap()); }

// Compares counter values given by the caller with those in the trace. Omitted values are passed
// as 0 and an omitted type as an empty string.
void CloudSync::verifyCountersFromTrace(DataSet* params, DataSet& answer) {
    std::string type;
    int start = 0;
    int top = 0;
    int end = 0;
    if (params && isPresent(*params)) {
        params->getOptionalStringVal("type", type);
        DataSet value = DataSet::memberOrNull(*params, "startCounter");
        if (isPresent(value)) start = value.intValue(0);
        value = DataSet::memberOrNull(*params, "topCounter");
        if (isPresent(value)) top = value.intValue(0);
        value = DataSet::memberOrNull(*params, "endCounter");
        if (isPresent(value)) end = value.intValue(0);
    }
    const CloudSyncCounters::TraceVerification found = counters->verifyCounterFromTrace(type, start, top, end);
    answer.setAttribute("verified", DataSet(found.success != 0));
    if (found.success != 0) return;
    // Reports just the first value that is not -1. With startValue -1, increases 7 and finalValue
    // 9, the answer holds topCounter 7 and no endCounter.
    if (found.startValue != -1)
        answer.setAttribute("startCounter", DataSet(found.startValue));
    else if (found.increases != -1)
        answer.setAttribute("topCounter", DataSet(found.increases));
    else if (found.finalValue != -1)
        answer.setAttribute("endCounter", DataSet(found.finalValue));
}
